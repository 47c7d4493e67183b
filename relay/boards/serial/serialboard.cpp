#include "boards/serial/serialboard.h"

#include "boards/lockfile.h"
#include "boards/staterecord.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace velmora {

namespace {

// The device a path leads to, as one word for a file name: /dev/serial/by-id/x -> ttyUSB0,
// /dev/pts/3 -> pts-3. Empty with `err` when the path leads nowhere.
std::string deviceKey(const std::string& device, int& err)
{
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(device, ec);
    if (ec) {
        err = ec.value();
        return {};
    }
    std::string key = real.string().rfind("/dev/", 0) == 0 ? real.string().substr(5) : real.filename().string();
    for (char& c : key) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
        if (c == '/')
            c = '-';
        else if (!plain && c != '-')
            c = '_';
    }
    return key;
}

// Terminals that are no serial adapter, by the kernel's device numbers: /dev/tty, /dev/console and
// /dev/ptmx (5), the virtual consoles /dev/tty0../dev/tty63 (4, below 64; the 8250 ports ttyS*
// follow them) and the pseudo-terminals' ends (136-143). Frames sent there would show on a screen
// and the raw mode set for them would be left on someone's terminal.
bool isTerminal(dev_t device)
{
    const unsigned int kind = major(device);
    return kind == 5 || (kind == 4 && minor(device) < 64) || (kind >= 136 && kind <= 143);
}

}  // namespace

std::vector<std::uint8_t> serialFrames(std::uint8_t state, int channels, std::uint8_t which)
{
    std::vector<std::uint8_t> frames;
    for (int n = 1; n <= channels; ++n) {
        if (!(which & (1u << (n - 1))))
            continue;
        const std::uint8_t on = (state >> (n - 1)) & 1;
        frames.insert(frames.end(), {SerialFrameStart, static_cast<std::uint8_t>(n), on,
                                     static_cast<std::uint8_t>((SerialFrameStart + n + on) & 0xFF)});
    }
    return frames;
}

SerialRelayBoard::SerialRelayBoard(std::string device, int channels, SerialConfig config, PortSyscalls& sys)
    : m_device(std::move(device)), m_channels(channels), m_config(std::move(config)), m_sys(sys),
      m_title("serial relay board " + m_device)
{
    if (m_config.lockDir.empty())
        m_config.lockDir = defaultLockDir();
}

SerialRelayBoard::~SerialRelayBoard()
{
    close();
    if (m_lockFd >= 0)
        m_sys.close(m_lockFd);
}

BoardInfo SerialRelayBoard::info() const
{
    BoardInfo info;
    info.kind = BoardKind::Serial;
    info.name = "serial:" + m_device;
    info.title = m_title;
    info.model = "USB serial relay board (4-byte frames, 9600 baud)";
    info.device = m_device;
    info.channels = m_channels;
    info.readsBack = false;
    return info;
}

std::string SerialRelayBoard::recordPath() const
{
    const std::lock_guard guard(m_keyMutex);
    return m_key.empty() ? std::string() : statePath();
}

void SerialRelayBoard::close()
{
    if (m_fd >= 0) {
        m_sys.tcflush(m_fd, TCOFLUSH);  // nothing left for close() to wait for
        m_sys.close(m_fd);
    }
    m_fd = -1;
}

PortError SerialRelayBoard::failure(int err, PortOperation op, const std::string& object) const
{
    PortError e = boardError(err, op, m_title, object);
    switch (e.kind) {
    case PortErrorKind::PermissionDenied:
        e.hint = object.rfind(m_config.lockDir, 0) == 0
            ? "Add your user to the group lp and log in again."
            : "Add your user to the group dialout (Debian's group for serial ports) and log in again.";
        break;
    case PortErrorKind::DeviceGone: e.hint = "Plug the board in; the next command opens it again."; break;
    case PortErrorKind::Busy:
        e.hint = "Close the other program that uses the port (see 'fuser -v " + m_device + "') and try again.";
        break;
    default: e.hint = "Check the board's USB cable; the next command tries again."; break;
    }
    return e;
}

PortResult SerialRelayBoard::openPort(PortOperation op)
{
    int err = 0;
    const std::string key = deviceKey(m_device, err);
    if (key.empty())
        return failure(err, op, m_device);
    const int fd = m_sys.open(m_device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return failure(errno, op, m_device);
    struct stat st {};
    termios t {};
    const bool isDevice = m_sys.fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
    if (isDevice && isTerminal(st.st_rdev)) {
        m_sys.close(fd);
        PortError e = failure(ENOTTY, op, m_device);
        e.kind = PortErrorKind::NoPort;
        e.reason = "a terminal (a console or a pseudo-terminal), not a serial adapter";
        e.hint = "Name the board's serial port, such as serial:/dev/ttyUSB0 or serial:/dev/serial/by-id/...";
        return e;
    }
    if (!isDevice || m_sys.tcgetattr(fd, &t) != 0) {
        m_sys.close(fd);
        PortError e = failure(ENOTTY, op, m_device);
        e.kind = PortErrorKind::NoPort;
        e.reason = "not a serial port";
        e.hint = "Name the board's serial port, such as serial:/dev/ttyUSB0 or serial:/dev/serial/by-id/...";
        return e;
    }
    // 9600 8N1, raw, no flow control; DTR and RTS stay as they are when the port is closed.
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (m_sys.tcsetattr(fd, t) != 0) {
        const int setErr = errno;
        m_sys.close(fd);
        return failure(setErr, op, m_device);
    }
    m_fd = fd;
    const std::lock_guard guard(m_keyMutex);
    if (key != m_key && m_lockFd >= 0) {
        m_sys.close(m_lockFd);
        m_lockFd = -1;
    }
    m_key = key;
    return {};
}

PortResult SerialRelayBoard::transact(PortOperation op, const Body& body)
{
    const std::lock_guard guard(m_mutex);
    ClaimTimer timer(m_sys, m_config.timeout);
    if (m_fd < 0)
        if (auto error = openPort(op))
            return error;
    if (m_lockFd < 0) {
        const std::string path = m_config.lockDir + "/velmora-serial-" + m_key + ".lock";
        m_lockFd = openLockFile(m_sys, path);
        if (m_lockFd < 0) {
            PortError e = failure(errno, op, path);
            if (e.kind != PortErrorKind::PermissionDenied)
                e.hint = "Our programs take turns at the board through this lock file; check that " + m_config.lockDir
                    + " is a directory where you may create files.";
            close();
            return e;
        }
    }
    if (const int err = lockWithin(m_sys, m_lockFd, timer)) {
        PortError e = failure(err == EINTR ? EBUSY : err, op, {});
        if (err == EINTR) {
            e.reason = "the board is in use by another program";
            e.hint = "Try again; our programs take turns at it.";
        }
        return e;
    }
    PortResult result = body(timer);
    m_sys.flock(m_lockFd, LOCK_UN);
    if (result)
        close();
    return result;
}

std::string SerialRelayBoard::statePath() const
{
    // Where every user may write, each user keeps a record of their own: another user's writes
    // neither fail on ours nor pass for ours.
    const std::string stem = m_config.lockDir + "/velmora-serial-" + m_key;
    return inOpenDirectory(m_sys, stem) ? stem + "-uid" + std::to_string(::geteuid()) + ".state" : stem + ".state";
}

namespace {

bool notOlder(const timespec& a, const timespec& b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

}  // namespace

// The time of the newest record of this device that is not `ours` (other users' in a directory
// every user may write to); false when there is none.
bool SerialRelayBoard::newestOtherRecord(const std::string& ours, timespec& newest) const
{
    const std::string prefix = "velmora-serial-" + m_key;
    bool found = false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(m_config.lockDir, ec)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().string() == ours || name.rfind(prefix, 0) != 0 || !name.ends_with(".state"))
            continue;
        const std::string rest = name.substr(prefix.size(), name.size() - prefix.size() - 6);
        if (!rest.empty() && rest.rfind("-uid", 0) != 0)
            continue;  // another device whose name begins like this one's
        struct stat theirs {};
        if (m_sys.lstat(entry.path().string(), &theirs) == 0 && (!found || notOlder(theirs.st_mtim, newest))) {
            newest = theirs.st_mtim;
            found = true;
        }
    }
    return found;
}

// In a directory shared by every user, another user's record as new as ours means that their
// programs switched the board since ours last did: what ours says may no longer be so.
bool SerialRelayBoard::anotherWroteSince(const std::string& ours) const
{
    if (!inOpenDirectory(m_sys, ours))
        return false;
    struct stat mine {};
    timespec newest {};
    return m_sys.lstat(ours, &mine) != 0 || (newestOtherRecord(ours, newest) && notOlder(newest, mine.st_mtim));
}

PortResult SerialRelayBoard::readRecord(PortOperation op, std::uint8_t& state, std::uint8_t& known)
{
    const std::string path = statePath();
    StateRecord record;
    if (const int err = readStateRecord(m_sys, path, record))
        return failure(err, op, path);
    if (anotherWroteSince(path))
        record = {};
    // Channels beyond the board's are none of its state.
    known = record.known & channelMask(m_channels);
    state = record.state & known;
    return {};
}

PortResult SerialRelayBoard::saveRecord(std::uint8_t state, std::uint8_t known)
{
    const std::string path = statePath();
    const std::uint8_t beyond = static_cast<std::uint8_t>(~channelMask(m_channels));
    if (const int err = writeStateRecord(m_sys, path, state & known, known | beyond, stateRecordMode(m_sys, path))) {
        PortError e = failure(err, PortOperation::Write, path);
        if (e.kind == PortErrorKind::DeviceGone || e.kind == PortErrorKind::IoError)
            e.hint = "Our programs keep what they last wrote to the board in this file; check that " + m_config.lockDir
                + " is a directory where you may create files.";
        return e;
    }
    // Saved under the lock, ours is the newest record of the board: the clock's coarse ticks must
    // not make it look as old as another user's saved a moment before.
    timespec newest {};
    if (inOpenDirectory(m_sys, path) && newestOtherRecord(path, newest)) {
        struct stat mine {};
        if (m_sys.lstat(path, &mine) == 0 && notOlder(newest, mine.st_mtim)) {
            timespec times[2] = {{0, UTIME_OMIT}, newest};
            if (++times[1].tv_nsec == 1000000000) {
                times[1].tv_nsec = 0;
                ++times[1].tv_sec;
            }
            ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
    }
    return {};
}

PortResult SerialRelayBoard::send(std::uint8_t target, std::uint8_t touched, std::uint8_t state, std::uint8_t known,
                                  ClaimTimer& timer)
{
    // First the record forgets the channels about to be switched: should the frames leave in part,
    // or this program die on the way, no program of ours believes an old state of theirs.
    const std::uint8_t before = known & ~touched;
    if ((known & touched) != 0)
        if (auto error = saveRecord(state, before))
            return error;

    const std::vector<std::uint8_t> frames = serialFrames(target, m_channels, touched);
    PortResult result;
    const ssize_t n = m_sys.write(m_fd, frames.data(), frames.size());
    if (n < 0) {
        const int err = errno;
        result = failure(err, PortOperation::Write, m_device);
        if (err == EAGAIN)
            result->reason = "the serial port takes no more bytes (its buffer is full)";
    } else if (static_cast<std::size_t>(n) != frames.size()) {
        result = failure(EIO, PortOperation::Write, m_device);
        result->reason = "the serial port took " + std::to_string(n) + " of the frames' " + std::to_string(frames.size()) + " bytes";
    } else if (!timer.armed() && timer.arm() != 0) {
        result = failure(timer.failure(), PortOperation::Write, m_device);
        result->reason = std::string("cannot set up the time limit (") + std::strerror(timer.failure()) + ")";
    } else {
        // The frames have left before the lock is given back, and before the record says so.
        for (;;) {
            if (m_sys.tcdrain(m_fd) == 0)
                break;
            const int err = errno;
            if (err == EINTR && !timer.passed())
                continue;
            result = failure(err, PortOperation::Write, m_device);
            if (err == EINTR) {
                m_sys.tcflush(m_fd, TCOFLUSH);
                result->kind = PortErrorKind::IoError;
                result->reason = "the frames did not leave within " + std::to_string(m_config.timeout.count()) + " ms";
            }
            break;
        }
    }
    timer.disarm();
    if (result)
        return result;  // nothing, some or all frames may have reached the board: the record says unknown
    // The relays are switched: a record that cannot be saved now leaves those channels unknown
    // (as the first save made them), which is said, but the write did not fail.
    const std::uint8_t after = before | touched;
    if (auto error = saveRecord((state & ~touched) | (target & touched), after))
        m_warning = "The relays were switched, but " + describe(*error)
            + " Until a later write is saved, our programs take the switched channels as unknown.";
    return {};
}

PortResult SerialRelayBoard::open()
{
    const std::lock_guard guard(m_mutex);
    return m_fd >= 0 ? PortResult() : openPort(PortOperation::Read);
}

PortResult SerialRelayBoard::read(std::uint8_t& state, StateOrigin& origin)
{
    std::uint8_t known = 0;
    return readKnown(state, known, origin);
}

PortResult SerialRelayBoard::readKnown(std::uint8_t& state, std::uint8_t& known, StateOrigin& origin)
{
    return transact(PortOperation::Read, [&](ClaimTimer&) -> PortResult {
        if (auto error = readRecord(PortOperation::Read, state, known))
            return error;
        origin = known == channelMask(m_channels) ? StateOrigin::LastWritten : StateOrigin::Unknown;
        return {};
    });
}

PortResult SerialRelayBoard::write(std::uint8_t state)
{
    return transact(PortOperation::Write, [&](ClaimTimer& timer) -> PortResult {
        std::uint8_t current = 0, known = 0;
        if (auto error = readRecord(PortOperation::Write, current, known))
            return error;
        return send(state & channelMask(m_channels), channelMask(m_channels), current, known, timer);
    });
}

PortResult SerialRelayBoard::update(const ByteChange& change, std::uint8_t& readBack)
{
    return transact(PortOperation::Write, [&](ClaimTimer& timer) -> PortResult {
        std::uint8_t current = 0, known = 0;
        if (auto error = readRecord(PortOperation::Write, current, known))
            return error;
        const std::uint8_t mask = channelMask(m_channels);
        // The channels the change sets (on, off or toggled) are those it does not pass through
        // from 0x00 to 0x00 and 0xff to 0xff; only they get frames, so that a channel nothing is
        // known of is never switched by a guess.
        const std::uint8_t touched = static_cast<std::uint8_t>((change(0x00) | ~change(0xFF)) & mask);
        const std::uint8_t unknown = static_cast<std::uint8_t>(mask & ~known);
        const std::uint8_t low = change(current);
        const std::uint8_t high = change(static_cast<std::uint8_t>(current | unknown));
        if (const std::uint8_t guessed = (low ^ high) & touched) {
            PortError e = failure(EINVAL, PortOperation::Write, {});
            std::string list;
            for (int n = 1; n <= m_channels; ++n)
                if (guessed & (1u << (n - 1)))
                    list += (list.empty() ? "" : " ") + std::to_string(n);
            e.reason = "the state of channel " + list + " is unknown (the board cannot report it), so it cannot be toggled";
            e.hint = "Switch it on or off instead; after that our programs know its state.";
            return e;
        }
        const std::uint8_t target = low & mask;
        if (auto error = send(target, touched, current, known, timer))
            return error;
        readBack = static_cast<std::uint8_t>(((current & ~touched) | (target & touched)) & (known | touched));
        return {};
    });
}

std::string SerialRelayBoard::takeWarning()
{
    const std::lock_guard guard(m_mutex);
    return std::exchange(m_warning, {});
}

PortResult SerialRelayBoard::readInputs(std::uint8_t&) { return noInputs(info()); }

}  // namespace velmora
