#include "boards/serial/serialboard.h"

#include "boards/lockfile.h"
#include "boards/staterecord.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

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

}  // namespace

std::vector<std::uint8_t> serialFrames(std::uint8_t state, int channels)
{
    std::vector<std::uint8_t> frames;
    for (int n = 1; n <= channels; ++n) {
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
    return m_key.empty() ? std::string() : m_config.lockDir + "/velmora-serial-" + m_key + ".state";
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

PortResult SerialRelayBoard::readRecord(PortOperation op, std::uint8_t& state, StateOrigin& origin)
{
    const std::string path = m_config.lockDir + "/velmora-serial-" + m_key + ".state";
    StateRecord record;
    if (const int err = readStateRecord(m_sys, path, record))
        return failure(err, op, path);
    state = record.state.value_or(0) & channelMask(m_channels);
    origin = record.state ? StateOrigin::LastWritten : StateOrigin::Unknown;
    return {};
}

PortResult SerialRelayBoard::send(std::uint8_t state, ClaimTimer& timer)
{
    const std::string path = m_config.lockDir + "/velmora-serial-" + m_key + ".state";
    const std::vector<std::uint8_t> frames = serialFrames(state, m_channels);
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
    // Nothing, some or all frames may have reached a board whose write failed: its state is unknown.
    const std::optional<std::uint8_t> record = result ? std::nullopt : std::optional<std::uint8_t>(state);
    if (const int err = writeStateRecord(m_sys, path, record, stateRecordMode(m_sys, path)); err && !result)
        result = failure(err, PortOperation::Write, path);
    return result;
}

PortResult SerialRelayBoard::open()
{
    const std::lock_guard guard(m_mutex);
    return m_fd >= 0 ? PortResult() : openPort(PortOperation::Read);
}

PortResult SerialRelayBoard::read(std::uint8_t& state, StateOrigin& origin)
{
    return transact(PortOperation::Read, [&](ClaimTimer&) { return readRecord(PortOperation::Read, state, origin); });
}

PortResult SerialRelayBoard::write(std::uint8_t state)
{
    return transact(PortOperation::Write,
                    [&](ClaimTimer& timer) { return send(state & channelMask(m_channels), timer); });
}

PortResult SerialRelayBoard::update(const ByteChange& change, std::uint8_t& readBack)
{
    return transact(PortOperation::Write, [&](ClaimTimer& timer) -> PortResult {
        std::uint8_t current = 0;
        StateOrigin origin{};
        if (auto error = readRecord(PortOperation::Write, current, origin))
            return error;
        const std::uint8_t target = change(current) & channelMask(m_channels);
        if (auto error = send(target, timer))
            return error;
        readBack = target;
        return {};
    });
}

PortResult SerialRelayBoard::readInputs(std::uint8_t&) { return noInputs(info()); }

}  // namespace velmora
