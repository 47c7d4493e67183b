#include "boards/serial/serialboard.h"

#include "boards/lockfile.h"
#include "boards/staterecord.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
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
// follow them). Frames sent there would show on a screen and the raw mode set for them would be
// left on someone's terminal.
bool isConsole(dev_t device)
{
    const unsigned int kind = major(device);
    return kind == 5 || (kind == 4 && minor(device) < 64);
}

// A pseudo-terminal's end (/dev/pts/N: 136-143).
bool isPty(dev_t device) { return major(device) >= 136 && major(device) <= 143; }

// The terminals this program runs on: its controlling terminal (the kernel's tty_nr in
// /proc/self/stat) and those of its standard input, output and error.
bool isOwnTerminal(dev_t device)
{
    std::ifstream in("/proc/self/stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t end = stat.rfind(')');
    if (end != std::string::npos) {
        std::istringstream fields(stat.substr(end + 1));
        std::string field;
        unsigned long ttyNr = 0;
        // state, ppid, pgrp, session, tty_nr
        for (int i = 0; i < 5 && fields >> field; ++i)
            if (i == 4)
                ttyNr = std::strtoul(field.c_str(), nullptr, 10);
        const dev_t own = makedev((ttyNr >> 8) & 0xfff, (ttyNr & 0xff) | ((ttyNr >> 12) & 0xfff00));
        if (ttyNr != 0 && own == device)
            return true;
    }
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st {};
        if (::isatty(fd) && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device)
            return true;
    }
    return false;
}

// Who may open the device, as the system has it: Debian gives USB serial adapters to the group
// dialout, but a pseudo-terminal belongs to the user who ran socat, and its group tty may only
// write to it; the fix named is the one that opens it.
std::string accessHint(PortSyscalls& sys, const std::string& device)
{
    struct stat st {};
    if (sys.stat(device, &st) != 0)
        return "Add your user to the group dialout (Debian's group for serial ports) and log in again.";
    if (st.st_gid != 0 && (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP))
        if (const group* g = ::getgrgid(st.st_gid)) {
            const std::string name = g->gr_name;
            return "Add your user to the group " + name + (name == "dialout" ? " (Debian's group for serial ports)" : "")
                + " and log in again.";
        }
    const passwd* owner = ::getpwuid(st.st_uid);
    const std::string who = owner ? owner->pw_name : "uid " + std::to_string(st.st_uid);
    return "Only " + who + (st.st_uid == 0 ? "" : " and root")
        + " may open it, no group may: run this as " + who
        + ", or let a udev rule give it to a group of yours (GROUP=\"dialout\", MODE=\"0660\"); a pseudo-terminal "
          "belongs to whoever ran socat.";
}

}  // namespace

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

// Nothing written is discarded here: a frame sent left (a UART's tcdrain waited for it) or was
// handed to the peer (a pty, where tcdrain does not wait and a flush would throw away what the
// peer has not read yet). Only a write that failed on a UART discards what it left behind, where
// it fails (see sendBytes), so that close() does not wait for it and it never reaches the board
// after the command was said to have failed.
void SerialRelayBoard::close()
{
    if (m_fd >= 0)
        m_sys.close(m_fd);
    m_fd = -1;
}

PortError SerialRelayBoard::failure(int err, PortOperation op, const std::string& object) const
{
    PortError e = boardError(err, op, m_title, object);
    switch (e.kind) {
    case PortErrorKind::PermissionDenied:
        e.hint = object.rfind(m_config.lockDir, 0) == 0
            ? "Add your user to the group lp and log in again."
            : accessHint(m_sys, object);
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
    if (isDevice && (isConsole(st.st_rdev) || isPty(st.st_rdev))) {
        // A pty reached through a link is one that socat (link=) or a like tool made for a board;
        // one named as /dev/pts/N, or the terminal we run on, is taken for someone's terminal.
        struct stat named {};
        const bool viaLink = m_sys.lstat(m_device, &named) == 0 && S_ISLNK(named.st_mode);
        const bool own = isOwnTerminal(st.st_rdev);
        if (isConsole(st.st_rdev) || own || !viaLink) {
            m_sys.close(fd);
            PortError e = failure(ENOTTY, op, m_device);
            e.kind = PortErrorKind::NoPort;
            e.reason = own ? "the terminal this program runs on, not a serial adapter"
                           : "a terminal (a console or a pseudo-terminal), not a serial adapter";
            e.hint = "Name the board's serial port, such as serial:/dev/ttyUSB0 or serial:/dev/serial/by-id/...";
            if (isPty(st.st_rdev) && !own)
                e.hint += "; a pseudo-terminal that socat made for a board is named by its link (socat's link=)";
            return e;
        }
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
    m_pty = isPty(st.st_rdev);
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

// Waits until what was written has left (a UART; a pty hands it over at once), bounded by the
// transaction's deadline. `what`: "the frames", "the question".
PortResult SerialRelayBoard::drain(ClaimTimer& timer, const char* what)
{
    if (!timer.armed() && timer.arm() != 0) {
        PortError e = failure(timer.failure(), PortOperation::Write, m_device);
        e.reason = std::string("cannot set up the time limit (") + std::strerror(timer.failure()) + ")";
        return e;
    }
    for (;;) {
        if (m_sys.tcdrain(m_fd) == 0)
            return {};
        const int err = errno;
        if (err == EINTR && !timer.passed())
            continue;
        PortError e = failure(err, PortOperation::Write, m_device);
        if (err == EINTR) {
            e.kind = PortErrorKind::IoError;
            e.reason = std::string(what) + " did not leave within " + std::to_string(m_config.timeout.count()) + " ms";
        }
        return e;
    }
}

// Writes the frames, each followed by the frame gap (all in one write without one), every byte
// gone before the lock is given back. A UART whose write failed keeps nothing of it for later.
PortResult SerialRelayBoard::sendBytes(const std::vector<std::uint8_t>& frames, ClaimTimer& timer)
{
    const std::size_t chunk = m_config.frameGap.count() > 0 ? 4 : frames.size();
    // Our own pauses lengthen the transaction by what they take, not shorten the drain's bound.
    if (m_config.frameGap.count() > 0)
        timer.extend(m_config.frameGap * static_cast<int>((frames.size() + chunk - 1) / chunk));
    PortResult result;
    std::size_t taken = 0;
    for (std::size_t at = 0; at < frames.size() && !result; at += chunk) {
        const std::size_t size = std::min(chunk, frames.size() - at);
        const ssize_t n = m_sys.write(m_fd, frames.data() + at, size);
        if (n < 0) {
            const int err = errno;
            result = failure(err, PortOperation::Write, m_device);
            if (err == EAGAIN)
                result->reason = "the serial port takes no more bytes (its buffer is full)";
            break;
        }
        taken += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) != size) {
            result = failure(EIO, PortOperation::Write, m_device);
            result->reason = "the serial port took " + std::to_string(taken) + " of the frames' " + std::to_string(frames.size()) + " bytes";
            break;
        }
        if ((result = drain(timer, "the frames")))
            break;
        if (m_config.frameGap.count() > 0)
            m_sys.pause(m_config.frameGap);
    }
    if (result && !m_pty)
        m_sys.tcflush(m_fd, TCOFLUSH);
    return result;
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

    const PortResult result = sendBytes(serialFrames(target, m_channels, touched), timer);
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

// Asks the board its state: what waited in the input is thrown away first (no answer to this
// question), then 0xFF, then whatever comes until a silence of answerQuiet (or, once the answer
// names every channel in complete lines, at once), within the transaction's deadline. `answer`
// is empty when nothing usable came; `heard` is what came.
PortResult SerialRelayBoard::askBoard(ClaimTimer& timer, std::optional<SerialStateAnswer>& answer, std::string& heard)
{
    m_sys.tcflush(m_fd, TCIFLUSH);
    timer.extend(m_config.answerQuiet);  // the silence that ends the answer is ours to wait for
    if (auto error = sendBytes({SerialStateQuery}, timer))
        return error;
    const std::uint8_t mask = channelMask(m_channels);
    for (;;) {
        if (const auto sofar = parseSerialAnswer(heard);
            sofar && (sofar->named & mask) == mask && (heard.back() == '\n' || heard.back() == '\r'))
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timer.left());
        const int wait = static_cast<int>(std::min(left, m_config.answerQuiet).count());
        if (wait <= 0)
            break;
        pollfd p{m_fd, POLLIN, 0};
        const int ready = m_sys.poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;  // the deadline's signal: the next turn sees no time left
        if (ready <= 0)
            break;
        char buf[64];
        const ssize_t n = m_sys.read(m_fd, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n < 0)
            return failure(errno, PortOperation::Read, m_device);
        if (n == 0)
            break;
        heard.append(buf, static_cast<std::size_t>(n));
        if (heard.size() > 256)
            break;  // no answer of ours is this long
    }
    answer = parseSerialAnswer(heard);
    return {};
}

PortResult SerialRelayBoard::readKnown(std::uint8_t& state, std::uint8_t& known, StateOrigin& origin)
{
    return transact(PortOperation::Read, [&](ClaimTimer& timer) -> PortResult {
        if (auto error = readRecord(PortOperation::Read, state, known))
            return error;
        const std::uint8_t mask = channelMask(m_channels);
        std::uint8_t fromBoard = 0;
        m_answerWarning.clear();
        if (m_config.askState) {
            std::optional<SerialStateAnswer> answer;
            std::string heard;
            if (auto error = askBoard(timer, answer, heard))
                return error;
            timer.disarm();
            if (answer) {
                // What the board names is so; a channel it does not name stays as the record has it.
                fromBoard = answer->named & mask;
                const std::uint8_t learnt = static_cast<std::uint8_t>((state & ~fromBoard) | (answer->state & fromBoard));
                if (learnt != state || (known | fromBoard) != known)
                    if (auto error = saveRecord(learnt, known | fromBoard))
                        m_answerWarning = "The board told its state, but " + describe(*error);
                state = learnt;
                known |= fromBoard;
            } else {
                std::string what = "did not answer the question for its state (0xFF) within "
                    + std::to_string(m_config.answerQuiet.count()) + " ms";
                if (!heard.empty()) {
                    char hex[8];
                    what = "answered the question for its state (0xFF) with " + std::to_string(heard.size())
                        + " bytes that tell no state (";
                    for (std::size_t i = 0; i < heard.size() && i < 16; ++i) {
                        std::snprintf(hex, sizeof hex, "%s%02x", i ? " " : "", static_cast<unsigned char>(heard[i]));
                        what += hex;
                    }
                    what += heard.size() > 16 ? " ...)" : ")";
                }
                m_answerWarning = m_title + " " + what + "; what our programs last wrote to it is given instead.";
            }
        }
        origin = fromBoard == mask ? StateOrigin::Board : known == mask ? StateOrigin::LastWritten : StateOrigin::Unknown;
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
    std::string warning = std::exchange(m_warning, {});
    if (!m_answerWarning.empty())
        warning += (warning.empty() ? "" : " ") + std::exchange(m_answerWarning, {});
    return warning;
}

PortResult SerialRelayBoard::readInputs(std::uint8_t&) { return noInputs(info()); }

}  // namespace velmora
