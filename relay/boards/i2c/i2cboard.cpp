#include "boards/i2c/i2cboard.h"

#include "boards/i2c/i2cname.h"
#include "boards/lockfile.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace velmora {

namespace {

// Where a chip keeps what matters to us. Every direction bit is 1 for an input, as at power-on.
struct RegisterMap {
    bool quasi = false;  // PCF8574: no registers, one byte in and out
    std::uint8_t direction = 0;
    std::uint8_t polarity = 0;  // inverts what the port register reads of input pins
    std::uint8_t port = 0;      // the pins' levels
    std::uint8_t latch = 0;     // the levels the output pins drive
};

RegisterMap registers(I2cChip chip)
{
    switch (chip) {
    case I2cChip::Mcp23008: return {false, 0x00, 0x01, 0x09, 0x0a};  // IODIR, IPOL, GPIO, OLAT
    case I2cChip::Mcp23017: return {false, 0x00, 0x02, 0x12, 0x14};  // IODIRA, IPOLA, GPIOA, OLATA (BANK = 0)
    case I2cChip::Pca9554:
    case I2cChip::Tca6408: return {false, 0x03, 0x02, 0x00, 0x01};   // configuration, polarity, input, output
    case I2cChip::Pcf8574: break;
    }
    return {true, 0, 0, 0, 0};
}

// A name a driver chose: control bytes are replaced before it reaches a terminal or a log.
std::string printable(std::string text)
{
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return text;
}

std::string sysText(const std::string& path)
{
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return printable(std::move(text));
}

// The i2c-N entries of a directory, by number.
std::vector<int> busNumbers(const std::string& dir)
{
    std::vector<int> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > 4 && name.size() < 9 && name.rfind("i2c-", 0) == 0
            && name.find_first_not_of("0123456789", 4) == std::string::npos)
            found.push_back(std::stoi(name.substr(4)));
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string accessHint(PortSyscalls& sys, const std::string& device)
{
    struct stat st {};
    if (sys.stat(device, &st) == 0 && st.st_gid != 0) {
        if (const group* g = ::getgrgid(st.st_gid))
            return std::string("Add your user to the group ") + g->gr_name + " ('sudo adduser $USER " + g->gr_name
                + "') and log in again.";
    }
    return "Only root may open it here. Give the I2C buses to a group with a udev rule (SUBSYSTEM==\"i2c-dev\", "
           "GROUP=\"i2c\", MODE=\"0660\" in /etc/udev/rules.d/60-i2c.rules, after 'sudo addgroup --system i2c'), join "
           "that group and log in again; or let velmorad, run as a service, serve the board.";
}

std::string busesText(const I2cConfig& config)
{
    std::string text;
    for (const int n : busNumbers(config.devDir)) {
        const std::string adapter = sysText(config.sysDir + "/i2c-" + std::to_string(n) + "/name");
        text += (text.empty() ? "" : ", ") + config.devDir + "/i2c-" + std::to_string(n)
            + (adapter.empty() ? "" : " (" + adapter + ")");
    }
    return text.empty() ? "there are none" : "there are " + text;
}

bool unanswered(int err) { return err == ENXIO || err == EREMOTEIO || err == ENODEV; }

}  // namespace

std::vector<I2cBusFound> listI2cBuses(const I2cConfig& config, PortSyscalls& sys)
{
    std::vector<I2cBusFound> buses;
    for (const int n : busNumbers(config.devDir)) {
        I2cBusFound bus;
        bus.number = n;
        bus.device = config.devDir + "/i2c-" + std::to_string(n);
        bus.adapter = sysText(config.sysDir + "/i2c-" + std::to_string(n) + "/name");
        // Opening i2c-dev touches no device on the bus: it tells only whether this user may.
        const int fd = sys.open(bus.device, O_RDWR | O_CLOEXEC);
        if (fd >= 0)
            sys.close(fd);
        else if (errno == EACCES || errno == EPERM)
            bus.problem = bus.device + ": " + std::strerror(errno) + ". " + accessHint(sys, bus.device);
        else
            bus.problem = bus.device + ": " + std::strerror(errno);
        buses.push_back(std::move(bus));
    }
    return buses;
}

I2cRelayBoard::I2cRelayBoard(I2cExpander expander, int channels, I2cConfig config, PortSyscalls& sys)
    : m_expander(expander), m_channels(std::clamp(channels, 1, 8)), m_config(std::move(config)), m_sys(sys)
{
    if (m_config.lockDir.empty())
        m_config.lockDir = defaultLockDir();
    const std::string bus = std::to_string(m_expander.bus);
    const std::string at = i2cAddressText(m_expander.address);
    m_title = "I2C relay board " + i2cChipTitle(m_expander.chip) + " at " + at + " on bus " + bus;
    m_device = m_config.devDir + "/i2c-" + bus;
    m_lockPath = m_config.lockDir + "/velmora-i2c-" + bus + "-" + at + ".lock";
}

I2cRelayBoard::~I2cRelayBoard()
{
    close();
    if (m_lockFd >= 0)
        m_sys.close(m_lockFd);
}

BoardInfo I2cRelayBoard::info() const
{
    BoardInfo info;
    info.kind = BoardKind::I2c;
    info.name = i2cNameText(m_expander);
    info.title = m_title;
    info.model = "I2C relay board (" + i2cChipTitle(m_expander.chip) + " at " + i2cAddressText(m_expander.address)
        + " on i2c-" + std::to_string(m_expander.bus) + (m_expander.activeLow ? ", active-low)" : ")");
    info.device = m_device;
    info.channels = m_channels;
    return info;
}

void I2cRelayBoard::close()
{
    if (m_fd >= 0)
        m_sys.close(m_fd);
    m_fd = -1;
}

std::string I2cRelayBoard::adapterName() const
{
    return sysText(m_config.sysDir + "/i2c-" + std::to_string(m_expander.bus) + "/name");
}

std::uint8_t I2cRelayBoard::levels(std::uint8_t relays) const
{
    return m_expander.activeLow ? static_cast<std::uint8_t>(~relays) : relays;
}

PortError I2cRelayBoard::failure(int err, PortOperation op, const std::string& object) const
{
    PortError e = boardError(err, op, m_title, object);
    switch (e.kind) {
    case PortErrorKind::PermissionDenied:
        e.hint = object == m_lockPath ? "Add your user to the group lp and log in again." : accessHint(m_sys, object);
        break;
    case PortErrorKind::DeviceGone:
        e.hint = "'velmoractl list' shows the I2C buses there are; an adapter on USB may have been unplugged.";
        break;
    default: e.hint = "Check the board's wiring and power; the next command tries again."; break;
    }
    return e;
}

// A device that does not acknowledge its address: the adapter says ENXIO or EREMOTEIO (the
// kernel's i2c-stub, ENODEV).
PortError I2cRelayBoard::noAnswer(int err, PortOperation op) const
{
    PortError e = boardError(ENXIO, op, m_title, m_device);
    const std::string adapter = adapterName();
    e.reason = "no device answers at " + i2cAddressText(m_expander.address) + " on I2C bus "
        + std::to_string(m_expander.bus) + (adapter.empty() ? "" : " (" + adapter + ")") + " (" + std::strerror(err) + ")";
    e.hint = "Check the board's wiring and power and its address (its jumpers); 'i2cdetect -y "
        + std::to_string(m_expander.bus) + "' shows the addresses that answer.";
    return e;
}

PortError I2cRelayBoard::transferFailure(int err, PortOperation op) const
{
    struct stat st {};
    if (err == ENODEV && m_sys.stat(m_device, &st) != 0) {
        PortError e = failure(err, op, m_device);
        e.reason = "I2C bus " + std::to_string(m_expander.bus) + " is gone";
        return e;
    }
    return unanswered(err) ? noAnswer(err, op) : failure(err, op, m_device);
}

PortResult I2cRelayBoard::openBus(PortOperation op)
{
    const int fd = m_sys.open(m_device, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        PortError e = failure(err, op, m_device);
        if (err == ENOENT) {
            e.reason = "there is no I2C bus " + std::to_string(m_expander.bus) + " (" + busesText(m_config) + ")";
            e.hint = "Load i2c-dev ('sudo modprobe i2c-dev', and i2c-dev in /etc/modules to keep it); on a Raspberry Pi, "
                     "turn I2C on first (dtparam=i2c_arm=on in config.txt, or raspi-config). Name a bus as 'velmoractl "
                     "list' shows it.";
        }
        return e;
    }
    const RegisterMap map = registers(m_expander.chip);
    unsigned long funcs = 0;
    const unsigned long needed = map.quasi ? (I2C_FUNC_SMBUS_READ_BYTE | I2C_FUNC_SMBUS_WRITE_BYTE)
                                           : (I2C_FUNC_SMBUS_READ_BYTE_DATA | I2C_FUNC_SMBUS_WRITE_BYTE_DATA);
    if (m_sys.ioctl(fd, I2C_FUNCS, &funcs) < 0) {
        const int err = errno;
        m_sys.close(fd);
        PortError e = failure(err, op, m_device);
        if (err == ENOTTY || err == EINVAL) {
            e.kind = PortErrorKind::NoPort;
            e.reason = "not an I2C bus's i2c-dev device";
            e.hint = "Name a bus as 'velmoractl list' shows it.";
        }
        return e;
    }
    if ((funcs & needed) != needed) {
        m_sys.close(fd);
        PortError e = failure(EOPNOTSUPP, op, m_device);
        e.kind = PortErrorKind::NoPort;
        e.reason = "its adapter" + (adapterName().empty() ? std::string() : " (" + adapterName() + ")")
            + " cannot make the SMBus transfers the " + i2cChipTitle(m_expander.chip) + " needs";
        e.hint = "Connect the board to another I2C bus.";
        return e;
    }
    // Never I2C_SLAVE_FORCE: a driver bound to the address owns the chip, and two owners would
    // undo each other's writes.
    if (m_sys.ioctl(fd, I2C_SLAVE, reinterpret_cast<void*>(static_cast<std::uintptr_t>(m_expander.address))) < 0) {
        const int err = errno;
        m_sys.close(fd);
        PortError e = failure(err, op, m_device);
        if (err == EBUSY) {
            char device[16];
            std::snprintf(device, sizeof device, "%d-%04x", m_expander.bus, m_expander.address);
            std::error_code ec;
            const auto driver = std::filesystem::read_symlink(m_config.busDir + "/" + device + "/driver", ec);
            e.reason = "the kernel's driver " + (ec ? std::string() : "'" + printable(driver.filename().string()) + "' ")
                + "holds the device at " + i2cAddressText(m_expander.address) + " on bus " + std::to_string(m_expander.bus);
            e.hint = "A driver that holds an expander (a Raspberry Pi's dtoverlay=mcp23008 or =pcf857x, say) makes it a "
                     "GPIO chip: name the board gpio:CHIP:LINES with the chip 'velmoractl list' shows, or remove the "
                     "overlay.";
        }
        return e;
    }
    m_fd = fd;
    return {};
}

PortResult I2cRelayBoard::transact(PortOperation op, const Body& body)
{
    const std::lock_guard guard(m_mutex);
    ClaimTimer timer(m_sys, m_config.timeout);
    if (m_fd < 0)
        if (auto error = openBus(op))
            return error;
    if (m_lockFd < 0) {
        m_lockFd = openLockFile(m_sys, m_lockPath);
        if (m_lockFd < 0) {
            PortError e = failure(errno, op, m_lockPath);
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
    // The transfers are bounded by the adapter's own timeout; the timer's signal is for the lock.
    timer.disarm();
    PortResult result = body();
    m_sys.flock(m_lockFd, LOCK_UN);
    if (result)
        close();
    return result;
}

PortResult I2cRelayBoard::readByte(PortOperation op, std::uint8_t reg, std::uint8_t& value)
{
    i2c_smbus_data data{};
    i2c_smbus_ioctl_data args{};
    args.read_write = I2C_SMBUS_READ;
    args.command = reg;
    args.size = registers(m_expander.chip).quasi ? I2C_SMBUS_BYTE : I2C_SMBUS_BYTE_DATA;
    args.data = &data;
    if (m_sys.ioctl(m_fd, I2C_SMBUS, &args) < 0)
        return transferFailure(errno, op);
    value = data.byte;
    return {};
}

PortResult I2cRelayBoard::writeByte(PortOperation op, std::uint8_t reg, std::uint8_t value)
{
    i2c_smbus_data data{};
    i2c_smbus_ioctl_data args{};
    args.read_write = I2C_SMBUS_WRITE;
    if (registers(m_expander.chip).quasi) {
        // SMBus "send byte": the byte travels as the command.
        args.command = value;
        args.size = I2C_SMBUS_BYTE;
    } else {
        data.byte = value;
        args.command = reg;
        args.size = I2C_SMBUS_BYTE_DATA;
        args.data = &data;
    }
    if (m_sys.ioctl(m_fd, I2C_SMBUS, &args) < 0)
        return transferFailure(errno, op);
    return {};
}

// The relays as the chip holds them; writes nothing.
PortResult I2cRelayBoard::readState(PortOperation op, std::uint8_t& state)
{
    const RegisterMap map = registers(m_expander.chip);
    std::uint8_t pins = 0;
    if (map.quasi) {
        if (auto error = readByte(op, 0, pins))
            return error;
    } else {
        std::uint8_t direction = 0, latch = 0;
        if (auto error = readByte(op, map.direction, direction))
            return error;
        if (auto error = readByte(op, map.latch, latch))
            return error;
        pins = latch;
        if (direction & mask()) {
            // Pins that are inputs yet: their relays follow the pins, whatever the latch holds.
            std::uint8_t port = 0, polarity = 0;
            if (auto error = readByte(op, map.port, port))
                return error;
            if (auto error = readByte(op, map.polarity, polarity))
                return error;
            pins = static_cast<std::uint8_t>((latch & ~direction) | ((port ^ polarity) & direction));
        }
    }
    state = levels(pins) & mask();
    return {};
}

// One read-modify-write of the latch, then the relays' pins made outputs where they are not yet.
PortResult I2cRelayBoard::writeState(PortOperation op, std::uint8_t state)
{
    const RegisterMap map = registers(m_expander.chip);
    const std::uint8_t wanted = levels(state) & mask();
    if (map.quasi)
        return writeByte(op, 0, static_cast<std::uint8_t>(~mask() | wanted));
    std::uint8_t direction = 0, latch = 0;
    if (auto error = readByte(op, map.direction, direction))
        return error;
    if (auto error = readByte(op, map.latch, latch))
        return error;
    if (auto error = writeByte(op, map.latch, static_cast<std::uint8_t>((latch & ~mask()) | wanted)))
        return error;
    // The direction is set once, and only after the latch holds the levels: a pin becomes an
    // output at the level it must have. A chip that was reset (its board lost power) is set again.
    if (direction & mask())
        return writeByte(op, map.direction, static_cast<std::uint8_t>(direction & ~mask()));
    return {};
}

PortResult I2cRelayBoard::open()
{
    return transact(PortOperation::Read, [this] {
        std::uint8_t state = 0;
        return readState(PortOperation::Read, state);
    });
}

PortResult I2cRelayBoard::read(std::uint8_t& state, StateOrigin& origin)
{
    origin = StateOrigin::Board;
    return transact(PortOperation::Read, [&] { return readState(PortOperation::Read, state); });
}

PortResult I2cRelayBoard::write(std::uint8_t state)
{
    return transact(PortOperation::Write, [&] { return writeState(PortOperation::Write, state); });
}

PortResult I2cRelayBoard::update(const ByteChange& change, std::uint8_t& readBack)
{
    return transact(PortOperation::Write, [&]() -> PortResult {
        std::uint8_t current = 0;
        if (auto error = readState(PortOperation::Write, current))
            return error;
        if (auto error = writeState(PortOperation::Write, change(current) & mask()))
            return error;
        return readState(PortOperation::Write, readBack);
    });
}

PortResult I2cRelayBoard::readInputs(std::uint8_t&) { return noInputs(info()); }

}  // namespace velmora
