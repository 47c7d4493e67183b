#include "boards/modbus/modbusboard.h"

#include "boards/claimtimer.h"
#include "boards/lockfile.h"
#include "boards/modbus/modbusname.h"

#include <modbus.h>

#include <netdb.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <filesystem>
#include <map>

namespace velmora {

// One RS-485 line or one TCP connection, shared by every board of this program that names it.
class ModbusBus {
public:
    explicit ModbusBus(PortSyscalls& sys, std::string lockPath) : sys(sys), lockPath(std::move(lockPath)) {}
    ~ModbusBus()
    {
        disconnect();
        if (lockFd >= 0)
            sys.close(lockFd);
    }
    ModbusBus(const ModbusBus&) = delete;
    ModbusBus& operator=(const ModbusBus&) = delete;

    void disconnect()
    {
        if (ctx) {
            modbus_close(ctx);
            modbus_free(ctx);
        }
        ctx = nullptr;
    }

    PortSyscalls& sys;
    const std::string lockPath;
    std::timed_mutex turn;   // this program's boards on the bus, one at a time
    int lockFd = -1;         // our programs, one at a time
    modbus_t* ctx = nullptr; // connected, or null
    ModbusTarget madeFor;    // the line's settings the connection was made with
};

namespace {

// The device a path leads to, as one word for a file name: /dev/serial/by-id/x -> ttyUSB0,
// /dev/pts/3 -> pts-3. Empty with `err` when the path leads nowhere.
std::string deviceWord(const std::string& device, int& err)
{
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(device, ec);
    if (ec) {
        err = ec.value();
        return {};
    }
    const std::string text = real.string();
    return text.rfind("/dev/", 0) == 0 ? text.substr(5) : real.filename().string();
}

// Any text as one word of a file name: letters, digits, '.', '-' and '_'; '/' and ':' become '-'.
std::string fileWord(std::string text)
{
    for (char& c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_'
            || c == '-';
        if (c == '/' || c == ':')
            c = '-';
        else if (!plain)
            c = '_';
    }
    return text;
}

std::shared_ptr<ModbusBus> busFor(PortSyscalls& sys, const std::string& lockPath)
{
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<ModbusBus>> buses;
    const std::lock_guard guard(mutex);
    std::weak_ptr<ModbusBus>& slot = buses[lockPath];
    if (auto bus = slot.lock())
        return bus;
    // Drop the entries of buses nobody uses any more.
    for (auto it = buses.begin(); it != buses.end();)
        it = it->second.expired() && it->first != lockPath ? buses.erase(it) : std::next(it);
    auto bus = std::make_shared<ModbusBus>(sys, lockPath);
    slot = bus;
    return bus;
}

bool sameLine(const ModbusTarget& a, const ModbusTarget& b)
{
    return a.tcp == b.tcp && a.device == b.device && a.baud == b.baud && a.parity == b.parity && a.dataBits == b.dataBits
        && a.stopBits == b.stopBits && a.host == b.host && a.port == b.port;
}

// Terminals that are no serial port of an adapter: /dev/tty, /dev/console, /dev/ptmx (5) and the
// virtual consoles (4, below 64). A pseudo-terminal is allowed: socat and ser2net bring boards on
// the network there.
bool isConsole(dev_t device)
{
    return major(device) == 5 || (major(device) == 4 && minor(device) < 64);
}

}  // namespace

struct ModbusRelayBoard::Session {
    modbus_t* ctx;
    ModbusBus& bus;
};

ModbusRelayBoard::ModbusRelayBoard(ModbusTarget target, int channels, ModbusConfig config, PortSyscalls& sys)
    : m_target(std::move(target)), m_channels(channels), m_config(std::move(config)), m_sys(sys)
{
    if (m_config.lockDir.empty())
        m_config.lockDir = defaultLockDir();
    m_info.kind = BoardKind::Modbus;
    m_info.name = modbusNameText(m_target);
    m_info.title = modbusTitle(m_target);
    m_info.model = m_target.tcp ? "Modbus TCP relay board" : "Modbus RTU relay board (" + modbusLineText(m_target) + ")";
    m_info.serial = "unit " + std::to_string(m_target.unit);
    m_info.device = m_target.tcp ? modbusHostPort(m_target) : m_target.device;
    m_info.channels = m_channels;
    m_info.readsBack = true;
}

ModbusRelayBoard::~ModbusRelayBoard() = default;

BoardInfo ModbusRelayBoard::info() const { return m_info; }

namespace {

std::string coilRange(const ModbusTarget& target, int channels)
{
    return channels == 1 ? "coil " + std::to_string(target.first)
                         : "coils " + std::to_string(target.first) + " to " + std::to_string(target.first + channels - 1);
}

}  // namespace

// A failure of libmodbus or the system, as a sentence that says what to check.
static PortError modbusFailure(int err, PortOperation op, const ModbusTarget& target, const std::string& title,
                               int channels, std::chrono::milliseconds timeout, bool connecting)
{
    PortError e = boardError(err < MODBUS_ENOBASE ? err : EIO, op, title, {});
    const std::string unit = "unit " + std::to_string(target.unit);
    const std::string line = target.tcp ? std::string() : " (" + modbusLineText(target) + " here)";
    e.reason = modbus_strerror(err);
    switch (err) {
    case ETIMEDOUT:
        e.kind = PortErrorKind::IoError;
        if (connecting) {
            e.kind = PortErrorKind::DeviceGone;
            e.reason = "no connection to " + modbusHostPort(target) + " within " + std::to_string(timeout.count()) + " ms";
            e.hint = "Check the board's power and network cable and its address; the next command tries again.";
        } else if (target.tcp) {
            e.reason = unit + " did not answer within " + std::to_string(timeout.count()) + " ms";
            e.hint = "Check the unit id (the board's manual; most Ethernet boards answer 1 or 255) and, where the board "
                     "is a gateway to RS-485, its line and the unit's wiring.";
        } else {
            e.reason = unit + " did not answer within " + std::to_string(timeout.count()) + " ms";
            e.hint = "Check the wiring (A to A, B to B, a common ground), the unit id (the board's DIP switches or manual), "
                     "the baud rate and parity (" + modbusLineText(target) + " here; other settings are written "
                     "modbus:" + target.device + "@19200,8E1:" + std::to_string(target.unit) + ") and the line's "
                     "termination (120 ohm at both ends of a long line).";
        }
        break;
    case ECONNREFUSED:
        e.kind = PortErrorKind::DeviceGone;
        e.reason = "nothing accepts Modbus TCP connections at " + modbusHostPort(target);
        e.hint = "Check that the board is powered and on the network and its address and port (502 unless its manual "
                 "says otherwise); the next command tries again.";
        break;
    case ECONNRESET:
    case EPIPE:
    case ENOTCONN:
        e.kind = PortErrorKind::DeviceGone;
        e.reason = "the board closed the connection";
        e.hint = "Check the board's power and network; the next command connects again.";
        break;
    case EHOSTUNREACH:
    case ENETUNREACH:
        e.kind = PortErrorKind::DeviceGone;
        e.hint = "Check the board's address and this machine's network; the next command tries again.";
        break;
    case EMBBADCRC:
        e.reason = "the answer of " + unit + " failed its CRC check (bytes garbled on the line)";
        e.hint = "Check the baud rate and parity" + line + ", the line's termination (120 ohm at both ends) and the "
                 "wiring (A/B, a common ground, away from mains cables).";
        break;
    case EMBXILADD:
        e.reason = unit + " has no " + coilRange(target, channels) + " (Modbus exception 2, illegal data address)";
        e.hint = "Check FIRST, the first coil's address (0 unless the board's manual says otherwise; some count from 1), "
                 "and the board's channel count (" + std::to_string(channels) + " here).";
        break;
    case EMBXILFUN:
        e.reason = unit + " does not take the coil functions 0x01, 0x05 and 0x0F (Modbus exception 1, illegal function)";
        e.hint = "Check the unit id: it may be another device on the bus, not the relay board.";
        break;
    case EMBXILVAL:
        e.reason = unit + " refused the value (Modbus exception 3, illegal data value)";
        e.hint = "Check FIRST and the board's channel count (" + std::to_string(channels) + " here) against its manual.";
        break;
    case EMBXSBUSY:
    case EMBXACK:
        e.kind = PortErrorKind::Busy;
        e.reason = unit + " is busy with a long command (Modbus exception " + std::string(err == EMBXACK ? "5" : "6") + ")";
        e.hint = "Try again; the next command asks again.";
        break;
    case EMBXSFAIL:
        e.reason = unit + " failed to carry out the request (Modbus exception 4, device failure)";
        e.hint = "Check the board's power supply; the next command tries again.";
        break;
    case EMBXGPATH:
    case EMBXGTAR:
        e.reason = err == EMBXGPATH ? "the gateway has no path to " + unit + " (Modbus exception 10)"
                                    : unit + " did not answer the gateway (Modbus exception 11)";
        e.hint = "Check the unit id and, on the gateway's RS-485 side, the wiring, the baud rate and parity set in the "
                 "gateway and the line's termination.";
        break;
    case EMBBADSLAVE:
        e.reason = "an answer came from another unit than " + std::to_string(target.unit);
        e.hint = "Check that no two boards on the line have one unit id.";
        break;
    case EMBBADDATA:
    case EMBMDATA:
    case EMBBADEXC:
    case EMBUNKEXC:
        e.reason = "the answer of " + unit + " is no Modbus reply to the request (" + std::string(modbus_strerror(err)) + ")";
        e.hint = target.tcp ? "Check that the board at " + modbusHostPort(target) + " speaks Modbus TCP, and its unit id."
                            : "Check the baud rate and parity" + line + ", the wiring and that no two boards share the unit id.";
        break;
    default:
        switch (e.kind) {
        case PortErrorKind::PermissionDenied:
            e.hint = "Add your user to the group dialout (Debian's group for serial ports) and log in again.";
            break;
        case PortErrorKind::DeviceGone:
            e.hint = target.tcp ? "Check the board's power and network; the next command tries again."
                                : "Plug the RS-485 adapter in; the next command opens it again.";
            break;
        case PortErrorKind::Busy:
            e.hint = "Close the other program that uses the port (see 'fuser -v " + target.device + "') and try again.";
            break;
        default:
            e.hint = target.tcp ? "Check the board's network; the next command tries again."
                                : "Check the RS-485 adapter's USB cable; the next command tries again.";
            break;
        }
        if (!target.tcp && err < MODBUS_ENOBASE)
            e.object = target.device;
        break;
    }
    return e;
}

PortResult ModbusRelayBoard::transact(PortOperation op, const std::function<PortResult(Session&)>& body)
{
    const std::lock_guard guard(m_mutex);
    auto fail = [&](int err, bool connecting = false) {
        return modbusFailure(err, op, m_target, m_info.title, m_channels, m_config.timeout, connecting);
    };
    if (m_target.first + m_channels > 65536) {
        PortError e = fail(EINVAL);
        e.kind = PortErrorKind::NoPort;
        e.reason = coilRange(m_target, m_channels) + " run past the last coil address, 65535";
        e.hint = "Check FIRST and the board's channel count.";
        return e;
    }
    // A line is known by the device its path leads to, so that a by-id link and /dev/ttyUSB0 are one.
    if (!m_bus) {
        std::string word;
        if (m_target.tcp) {
            word = "tcp-" + fileWord(m_target.host) + "-" + std::to_string(m_target.port);
        } else {
            int err = 0;
            word = deviceWord(m_target.device, err);
            if (word.empty()) {
                PortError e = fail(err);
                e.object = m_target.device;
                return e;
            }
            word = fileWord(word);
        }
        m_bus = busFor(m_sys, m_config.lockDir + "/velmora-modbus-" + word + ".lock");
    }
    const std::shared_ptr<ModbusBus> bus = m_bus;
    // Another board of ours on the bus holds it for at most one update (three requests).
    std::unique_lock turn(bus->turn, std::defer_lock);
    if (!turn.try_lock_for(m_config.timeout * 4)) {
        PortError e = fail(EBUSY);
        e.reason = "another board on the same bus did not finish its command in time";
        e.hint = "Try again; the boards of one line or connection take turns.";
        return e;
    }
    if (bus->lockFd < 0) {
        bus->lockFd = openLockFile(m_sys, bus->lockPath);
        if (bus->lockFd < 0) {
            PortError e = boardError(errno, op, m_info.title, bus->lockPath);
            e.hint = e.kind == PortErrorKind::PermissionDenied
                ? "Add your user to the group lp and log in again."
                : "Our programs take turns at the bus through this lock file; check that " + m_config.lockDir
                    + " is a directory where you may create files.";
            return e;
        }
    }
    {
        ClaimTimer timer(m_sys, m_config.timeout);
        if (const int err = lockWithin(m_sys, bus->lockFd, timer)) {
            PortError e = fail(err == EINTR ? EBUSY : err);
            if (err == EINTR) {
                e.reason = "the bus is in use by another program";
                e.hint = "Try again; our programs take turns at it.";
            }
            return e;
        }
    }
    // A serial port is closed before the lock is given back: libmodbus puts the port's old settings
    // back at close, which must not land in another program's transaction.
    struct Unlock {
        ModbusBus& bus;
        bool rtu;
        ~Unlock()
        {
            if (rtu)
                bus.disconnect();
            bus.sys.flock(bus.lockFd, LOCK_UN);
        }
    } unlock{*bus, !m_target.tcp};

    if (bus->ctx && !sameLine(bus->madeFor, m_target))
        bus->disconnect();  // another unit of this line asks for other settings: the line follows
    if (!bus->ctx) {
        if (!m_target.tcp) {
            struct stat st {};
            if (::stat(m_target.device.c_str(), &st) == 0 && (!S_ISCHR(st.st_mode) || isConsole(st.st_rdev))) {
                PortError e = fail(ENOTTY);
                e.kind = PortErrorKind::NoPort;
                e.object = m_target.device;
                e.reason = S_ISCHR(st.st_mode) ? "a console, not a serial port" : "not a serial port";
                e.hint = "Name the RS-485 adapter's serial port, such as modbus:/dev/ttyUSB0:1 or modbus:/dev/serial/by-id/...:1";
                return e;
            }
        }
        // libmodbus takes a name that does not resolve for a refused connection: said apart here.
        if (m_target.tcp) {
            addrinfo hints {};
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            const int rc = ::getaddrinfo(m_target.host.c_str(), std::to_string(m_target.port).c_str(), &hints, &found);
            if (found)
                ::freeaddrinfo(found);
            if (rc != 0) {
                PortError e = fail(EHOSTUNREACH, true);
                e.kind = PortErrorKind::NoPort;
                e.reason = "the name " + m_target.host + " does not resolve (" + ::gai_strerror(rc) + ")";
                e.hint = "Check the board's name, or give its address (modbus-tcp:192.0.2.7:" + std::to_string(m_target.unit) + ").";
                return e;
            }
        }
        modbus_t* ctx = m_target.tcp
            ? modbus_new_tcp_pi(m_target.host.c_str(), std::to_string(m_target.port).c_str())
            : modbus_new_rtu(m_target.device.c_str(), m_target.baud, m_target.parity, m_target.dataBits, m_target.stopBits);
        if (!ctx)
            return fail(errno);
        const auto ms = m_config.timeout.count();
        modbus_set_response_timeout(ctx, static_cast<uint32_t>(ms / 1000), static_cast<uint32_t>(ms % 1000 * 1000));
        modbus_set_byte_timeout(ctx, 0, 200000);
        modbus_set_error_recovery(ctx, MODBUS_ERROR_RECOVERY_NONE);
        if (modbus_connect(ctx) != 0) {
            const int err = errno;
            modbus_free(ctx);
            PortError e = fail(err, m_target.tcp);
            if (!m_target.tcp)
                e.object = m_target.device;
            if (!m_target.tcp && err == EINVAL) {
                e.kind = PortErrorKind::NoPort;
                e.reason = "the serial port does not take the line's settings, " + modbusLineText(m_target);
                e.hint = "Check the baud rate and frame in the name against what the adapter supports.";
            }
            if (e.kind == PortErrorKind::DeviceGone && !m_target.tcp)
                m_bus.reset();  // plugged in again, a link may lead to another device
            return e;
        }
        bus->ctx = ctx;
        bus->madeFor = m_target;
    }
    modbus_set_slave(bus->ctx, m_target.unit);
    // What a request that timed out got late is no answer to the next one.
    modbus_flush(bus->ctx);
    Session session{bus->ctx, *bus};
    errno = 0;
    PortResult result = body(session);
    if (result) {
        const int err = errno;
        // A connection that failed is made afresh; a unit that did not answer leaves the line as it
        // is for the others on it, but a TCP connection that saw no answer may be dead.
        const bool lineFailed = err < MODBUS_ENOBASE && err != EINVAL && (m_target.tcp || err != ETIMEDOUT);
        if (lineFailed || result->kind == PortErrorKind::DeviceGone) {
            bus->disconnect();
            if (!m_target.tcp && result->kind == PortErrorKind::DeviceGone)
                m_bus.reset();
        }
    }
    return result;
}

namespace {

// The failure the last libmodbus call left in errno; errno stays as it was for transact().
PortResult lastFailure(const std::function<PortError(int)>& fail)
{
    const int err = errno ? errno : EIO;
    PortError e = fail(err);
    errno = err;
    return e;
}

}  // namespace

PortResult ModbusRelayBoard::open()
{
    return transact(PortOperation::Read, [](Session&) { return PortResult(); });
}

PortResult ModbusRelayBoard::read(std::uint8_t& state, StateOrigin& origin)
{
    return transact(PortOperation::Read, [&](Session& s) -> PortResult {
        std::uint8_t bits[8] {};
        if (modbus_read_bits(s.ctx, m_target.first, m_channels, bits) != m_channels)
            return lastFailure([&](int err) {
                return modbusFailure(err, PortOperation::Read, m_target, m_info.title, m_channels, m_config.timeout, false);
            });
        state = 0;
        for (int n = 0; n < m_channels; ++n)
            state |= static_cast<std::uint8_t>((bits[n] ? 1u : 0u) << n);
        origin = StateOrigin::Board;
        return {};
    });
}

namespace {

// Writes the coils of `state` from channel `from` to channel `to` (0-based, inclusive): one with
// function 0x05, several with 0x0F.
int writeCoils(modbus_t* ctx, int first, std::uint8_t state, int from, int to)
{
    if (from == to)
        return modbus_write_bit(ctx, first + from, (state >> from) & 1) == 1 ? 0 : -1;
    std::uint8_t bits[8] {};
    for (int n = from; n <= to; ++n)
        bits[n - from] = (state >> n) & 1;
    return modbus_write_bits(ctx, first + from, to - from + 1, bits) == to - from + 1 ? 0 : -1;
}

}  // namespace

PortResult ModbusRelayBoard::write(std::uint8_t state)
{
    return transact(PortOperation::Write, [&](Session& s) -> PortResult {
        if (writeCoils(s.ctx, m_target.first, state, 0, m_channels - 1) != 0)
            return lastFailure([&](int err) {
                return modbusFailure(err, PortOperation::Write, m_target, m_info.title, m_channels, m_config.timeout, false);
            });
        return {};
    });
}

PortResult ModbusRelayBoard::update(const ByteChange& change, std::uint8_t& readBack)
{
    return transact(PortOperation::Write, [&](Session& s) -> PortResult {
        auto fail = [&](PortOperation op) {
            return lastFailure([&](int err) {
                return modbusFailure(err, op, m_target, m_info.title, m_channels, m_config.timeout, false);
            });
        };
        auto readCoils = [&](std::uint8_t& state) {
            std::uint8_t bits[8] {};
            if (modbus_read_bits(s.ctx, m_target.first, m_channels, bits) != m_channels)
                return false;
            state = 0;
            for (int n = 0; n < m_channels; ++n)
                state |= static_cast<std::uint8_t>((bits[n] ? 1u : 0u) << n);
            return true;
        };
        const std::uint8_t mask = channelMask(m_channels);
        std::uint8_t current = 0;
        if (!readCoils(current))
            return fail(PortOperation::Read);
        const std::uint8_t target = change(current) & mask;
        // Only the coils that change are written, and one alone with 0x05: a board that another
        // master switches between our read and our write loses as little as can be.
        if (const std::uint8_t changed = target ^ current) {
            int from = 0, to = m_channels - 1;
            while (!(changed & (1u << from)))
                ++from;
            while (!(changed & (1u << to)))
                --to;
            if (writeCoils(s.ctx, m_target.first, target, from, to) != 0)
                return fail(PortOperation::Write);
        }
        if (!readCoils(readBack))
            return fail(PortOperation::Read);
        return {};
    });
}

PortResult ModbusRelayBoard::readInputs(std::uint8_t&) { return noInputs(info()); }

std::unique_ptr<RelayBoard> makeModbusBoard(const ModbusTarget& target, int channels, const ModbusConfig& config,
                                            PortSyscalls& sys)
{
    return std::make_unique<ModbusRelayBoard>(target, channels, config, sys);
}

}  // namespace velmora
