#include "boards/hid/hidboard.h"

#include "boards/lockfile.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

namespace velmora {

namespace {

constexpr std::size_t ReportSize = 8;
// hidraw wants the report id in front: 0, as these boards number no reports.
using Buffer = std::array<std::uint8_t, ReportSize + 1>;

const char* const AccessHint =
    "Install velmora-common (its udev rule gives USB relay boards to the group lp), add your user to the group lp "
    "and log in again.";

// The count in "USBRelayN" in the kernel's name for the device, or 0.
int relayChannels(const std::string& hidName)
{
    const std::size_t at = hidName.rfind("USBRelay");
    if (at == std::string::npos || at + 9 > hidName.size())
        return 0;
    const char n = hidName[at + 8];
    if (n < '1' || n > '8' || (at + 9 < hidName.size() && std::isdigit(static_cast<unsigned char>(hidName[at + 9]))))
        return 0;
    return n - '0';
}

struct Candidate {
    long number = 0;
    std::string node;
    std::string hidName;
    std::string place;  // where it is plugged in: the kernel's HID_PHYS (usb-0000:00:14.0-2/input0), or its node
    std::string usbPort;  // the USB device it is part of, as sysfs names it (1-2); empty for none (uhid)
    int channels = 0;
};

// The USB port of the device a hidraw node belongs to: its sysfs path runs through the USB
// interface (1-2:1.0) of the USB device (1-2) it is part of. Boards made with uhid have none.
std::string usbPortOf(const std::filesystem::path& hidDevice)
{
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(hidDevice, ec);
    if (ec)
        return {};
    std::string port;
    for (const auto& part : real) {
        const std::string name = part.string();
        const std::size_t colon = name.find(':');
        if (colon != std::string::npos && isUsbPort(std::string_view(name).substr(0, colon)))
            port = name.substr(0, colon);  // the innermost interface is the HID device's own
    }
    return port;
}

// The hidraw devices whose HID device has our USB id and a relay board's name, from sysfs alone.
std::vector<Candidate> candidates(const HidConfig& config)
{
    namespace fs = std::filesystem;
    std::vector<Candidate> found;
    std::error_code ec;
    for (fs::directory_iterator it(config.sysRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto number = name.rfind("hidraw", 0) == 0 ? parseNumber(std::string_view(name).substr(6), false) : std::nullopt;
        if (!number)
            continue;
        std::ifstream uevent(it->path() / "device" / "uevent");
        unsigned bus = 0, vendor = 0, product = 0;
        bool idSeen = false;
        Candidate c;
        for (std::string line; std::getline(uevent, line);) {
            if (line.rfind("HID_ID=", 0) == 0)
                idSeen = std::sscanf(line.c_str() + 7, "%x:%x:%x", &bus, &vendor, &product) == 3;
            else if (line.rfind("HID_NAME=", 0) == 0)
                c.hidName = line.substr(9);
            else if (line.rfind("HID_PHYS=", 0) == 0)
                c.place = line.substr(9);
        }
        c.channels = relayChannels(c.hidName);
        if (!idSeen || vendor != HidRelayVendor || product != HidRelayProduct || c.channels == 0)
            continue;
        c.number = *number;
        c.usbPort = usbPortOf(it->path() / "device");
        c.node = config.devDir + "/" + name;
        if (c.place.empty())
            c.place = c.node;
        found.push_back(std::move(c));
    }
    std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.number < b.number; });
    return found;
}

// 0 and the feature report, or the errno; EMSGSIZE for an answer shorter than a report, with
// `got` its length. An interruption before the deadline (another signal) asks again.
int getFeature(PortSyscalls& sys, int fd, std::array<std::uint8_t, ReportSize>& report, ClaimTimer& timer, int& got)
{
    for (;;) {
        Buffer buf{};
        const int n = sys.ioctl(fd, HIDIOCGFEATURE(sizeof(Buffer)), buf.data());
        if (n < 0 && errno == EINTR && !timer.passed())
            continue;
        if (n < 0)
            return errno;
        if (n < static_cast<int>(buf.size())) {
            got = n;
            return EMSGSIZE;
        }
        std::copy(buf.begin() + 1, buf.end(), report.begin());
        return 0;
    }
}

// The serial's bytes: the first five of the report, up to a zero byte.
std::string serialOf(const std::array<std::uint8_t, ReportSize>& report)
{
    const auto end = std::find(report.begin(), report.begin() + 5, 0);
    return std::string(report.begin(), end);
}

std::string shortAnswer(int got)
{
    return "the board answered with " + std::to_string(std::max(0, got - 1)) + " bytes instead of a report of 8";
}

}  // namespace

std::vector<std::array<std::uint8_t, 2>> hidCommands(std::uint8_t current, std::uint8_t target, int channels)
{
    const std::uint8_t mask = channelMask(channels);
    current &= mask;
    target &= mask;
    if (target == mask)
        return {{HidAllOn, 0}};
    if (target == 0)
        return {{HidAllOff, 0}};
    std::vector<std::array<std::uint8_t, 2>> commands;
    for (int n = 1; n <= channels; ++n) {
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << (n - 1));
        if ((current ^ target) & bit)
            commands.push_back({(target & bit) ? HidOn : HidOff, static_cast<std::uint8_t>(n)});
    }
    return commands;
}

std::set<int> hidRelayChannelCounts(const HidConfig& config)
{
    std::set<int> counts;
    for (const Candidate& c : candidates(config))
        counts.insert(c.channels);
    return counts;
}

std::vector<HidBoardFound> listHidBoards(const HidConfig& config, PortSyscalls& sys)
{
    std::vector<HidBoardFound> boards;
    std::vector<bool> answered;
    for (const Candidate& c : candidates(config)) {
        HidBoardFound board{c.node, c.hidName, c.channels, {}, {}, c.usbPort, {}, {}};
        bool asked = false;
        const int fd = sys.open(c.node, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            board.problem = c.node + ": " + std::strerror(errno);
        } else {
            ClaimTimer timer(sys, config.timeout);
            std::array<std::uint8_t, ReportSize> report{};
            int got = 0;
            int err = timer.arm();
            if (!err)
                err = getFeature(sys, fd, report, timer, got);
            timer.disarm();
            sys.close(fd);
            if (err == EMSGSIZE)
                board.problem = c.node + ": " + shortAnswer(got);
            else if (err == EINTR)
                board.problem = c.node + ": the board did not answer in time";
            else if (err)
                board.problem = c.node + ": " + std::strerror(err);
            else {
                asked = true;
                board.serial = hidSerialText(serialOf(report));
            }
        }
        boards.push_back(std::move(board));
        answered.push_back(asked);
    }
    // The name for each: its serial where no other board here answers to it, else its USB port,
    // else "hid" for the only board.
    for (std::size_t i = 0; i < boards.size(); ++i) {
        HidBoardFound& b = boards[i];
        const auto same = std::count_if(boards.begin(), boards.end(), [&](const HidBoardFound& o) {
            return o.problem.empty() && o.serial == b.serial;
        });
        if (answered[i] && !b.serial.empty() && same == 1) {
            b.name = "hid:" + b.serial;
            continue;
        }
        if (answered[i])
            b.note = b.serial.empty() ? "it has no serial (its five serial bytes are zero)"
                                      : "its serial " + b.serial + " is another board's here too";
        if (!b.usbPort.empty())
            b.name = "hid:usb-" + b.usbPort;
        else if (boards.size() == 1)
            b.name = "hid";
        else if (answered[i])
            b.note += "; it is on no USB port to be named by: unplug the others and use hid";
    }
    return boards;
}

HidRelayBoard::HidRelayBoard(std::string serial, HidConfig config, PortSyscalls& sys)
    : m_config(std::move(config)), m_sys(sys), m_serial(hidSerialBytes(serial).value_or(std::string()))
{
    if (m_config.lockDir.empty())
        m_config.lockDir = defaultLockDir();
    m_info.kind = BoardKind::Hid;
    m_info.name = serial.empty() ? "hid" : "hid:" + serial;
    m_info.title = title();
    m_info.model = "USB HID relay board";
    m_info.serial = serial;
    m_info.channels = 0;
    m_info.found = false;
}

HidRelayBoard::HidRelayBoard(const HidUsbPort& port, HidConfig config, PortSyscalls& sys)
    : HidRelayBoard(std::string(), std::move(config), sys)
{
    m_usbPort = port.port;
    m_info.name = "hid:usb-" + m_usbPort;
    m_info.title = title();
}

HidRelayBoard::~HidRelayBoard()
{
    close();
    if (m_lockFd >= 0)
        m_sys.close(m_lockFd);
}

BoardInfo HidRelayBoard::info() const
{
    const std::lock_guard guard(m_infoMutex);
    return m_info;
}

std::string HidRelayBoard::title() const
{
    if (!m_usbPort.empty())
        return "USB relay board in USB port " + m_usbPort;
    return m_serial.empty() ? "USB relay board" : "USB relay board " + hidSerialText(m_serial);
}

std::uint8_t HidRelayBoard::mask() const { return channelMask(m_channels); }

void HidRelayBoard::close()
{
    if (m_fd >= 0)
        m_sys.close(m_fd);
    m_fd = -1;
}

void HidRelayBoard::adopt(int fd, const std::string& node, const std::string& place, int channels, const std::string& serial)
{
    const bool rebound = m_serial != serial;
    m_bound = true;
    m_place = place;
    m_fd = fd;
    m_node = node;
    m_channels = channels;
    m_serial = serial;
    if (rebound && m_lockFd >= 0) {
        m_sys.close(m_lockFd);
        m_lockFd = -1;
    }
    const std::lock_guard guard(m_infoMutex);
    m_info.title = title();
    m_info.serial = hidSerialText(serial);
    m_info.device = node;
    m_info.channels = channels;
    m_info.model = "USB HID relay board (USBRelay" + std::to_string(channels) + ")";
    m_info.found = true;
}

PortError HidRelayBoard::gone(PortOperation op) const
{
    PortError e;
    e.kind = PortErrorKind::DeviceGone;
    e.operation = op;
    e.board = title();
    e.reason = "it is not plugged in";
    e.hint = "Plug it in; the next command finds it again by its serial ('velmoractl list' shows the boards found).";
    if (!m_usbPort.empty()) {
        e.reason = "no relay board is plugged into USB port " + m_usbPort;
        e.hint = "Plug it in there; 'velmoractl list' shows the boards found and the ports they are in.";
    } else if (m_bound && m_serial.empty()) {
        // A board without a serial is known only by where it was found.
        e.reason = "it is not plugged in at " + m_place + ", where it was found (it has no serial to be found by elsewhere)";
        e.hint = "Plug it in there again; another board is never switched in its place.";
    }
    return e;
}

PortError HidRelayBoard::failure(int err, PortOperation op, const std::string& object) const
{
    if (err == ENODEV || err == ENOENT || err == ENXIO || err == ESHUTDOWN)
        return gone(op);
    PortError e = boardError(err, op, title(), object);
    if (err == EINTR) {
        e.kind = PortErrorKind::IoError;
        e.reason = "the board did not answer within " + std::to_string(m_config.timeout.count()) + " ms";
        e.hint = "Check its USB cable; the next command tries again.";
    } else if (e.kind == PortErrorKind::PermissionDenied) {
        e.hint = AccessHint;
    } else {
        e.hint = "Check the board's USB cable; the next command tries again.";
    }
    return e;
}

PortResult HidRelayBoard::find(PortOperation op, ClaimTimer& timer)
{
    struct Match {
        int fd;
        const Candidate* c;
        std::string serial;
    };
    const std::vector<Candidate> found = candidates(m_config);
    std::vector<Match> matches;
    std::optional<PortError> problem;  // the first board that could not be asked, and why
    int unasked = 0;
    std::vector<std::string> others;  // the serials of the boards that are not the one looked for
    // Once found, a board is looked for as it was found: by its serial, and one without a serial
    // by where it is plugged in.
    const bool named = !m_serial.empty() || m_bound;
    const bool byPort = !m_usbPort.empty();
    for (const Candidate& c : found) {
        if (byPort && c.usbPort != m_usbPort)
            continue;  // not asked: the port alone says which board is meant
        const int fd = m_sys.open(c.node, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        int err = fd < 0 ? errno : 0;
        std::array<std::uint8_t, ReportSize> report{};
        int got = 0;
        if (!err && (err = getFeature(m_sys, fd, report, timer, got)) != 0)
            m_sys.close(fd);
        if (err) {
            ++unasked;
            if (!problem) {
                problem = failure(err == EMSGSIZE ? EIO : err, op, c.node);
                if (err == EMSGSIZE)
                    problem->reason = shortAnswer(got);
            }
            continue;
        }
        const std::string serial = serialOf(report);
        if (!byPort && named && (serial != m_serial || (m_serial.empty() && c.place != m_place))) {
            m_sys.close(fd);
            others.push_back(serial.empty() ? c.node + " (no serial)" : hidSerialText(serial));
            continue;
        }
        matches.push_back({fd, &c, serial});
    }
    if (byPort && matches.empty())
        return problem && problem->kind != PortErrorKind::DeviceGone ? *problem : gone(op);
    // Cheap boards are sold with one serial for all: which of two is meant cannot be told.
    if (named && matches.size() > 1) {
        std::string nodes;
        for (const Match& m : matches) {
            nodes += (nodes.empty() ? "" : ", ") + m.c->node;
            m_sys.close(m.fd);
        }
        PortError e;
        e.kind = PortErrorKind::NoPort;
        e.operation = op;
        e.board = title();
        e.reason = std::to_string(matches.size()) + " boards answer to this serial (" + nodes + ")";
        e.hint = "Unplug all but one of them; nothing is switched while it cannot be told which is meant.";
        return e;
    }
    // With no serial given, a board that could not be asked counts: it may be the one meant.
    if (matches.size() == 1 && (named || unasked == 0)) {
        adopt(matches[0].fd, matches[0].c->node, matches[0].c->place, matches[0].c->channels, matches[0].serial);
        return {};
    }
    for (const Match& m : matches)
        m_sys.close(m.fd);
    // A board that cannot be asked may be the one meant, unless others answered and only they
    // (by their serials) are known not to be: then its failure is not this board's.
    if (matches.empty() && problem && problem->kind != PortErrorKind::DeviceGone
        && (!named || others.empty() || problem->kind == PortErrorKind::PermissionDenied))
        return problem;
    if (named) {
        PortError e = gone(op);
        // Another board's failure is not this one's: say that none has its serial, and what is there.
        if (problem && problem->kind != PortErrorKind::DeviceGone) {
            std::string there;
            for (const std::string& serial : others)
                there += (there.empty() ? "" : ", ") + serial;
            there += (there.empty() ? "" : "; ") + problem->object + " could not be asked (" + problem->reason + ")";
            e.reason += ": no board plugged in answers to its serial (there: " + there + ")";
        }
        return e;
    }
    PortError e;
    e.kind = PortErrorKind::NoPort;
    e.operation = op;
    e.board = title();
    if (matches.empty()) {
        e.reason = "none is plugged in (USB id 16c0:05df, named USBRelay1 to USBRelay8)";
        e.hint = "Plug one in; 'velmoractl list' shows the boards found.";
        return e;
    }
    std::string serials;
    for (const Match& m : matches)
        serials += (serials.empty() ? "" : ", ") + hidSerialText(m.serial);
    if (unasked)
        serials += ", and " + std::to_string(unasked) + " that cannot be asked ("
            + (problem->object.empty() ? "" : problem->object + ": ") + problem->reason + ")";
    e.reason = std::to_string(matches.size() + static_cast<std::size_t>(unasked)) + " are plugged in (" + serials + ")";
    // Only a serial that one board alone has can name it.
    const auto alone = std::find_if(matches.begin(), matches.end(), [&](const Match& m) {
        return !m.serial.empty()
            && std::count_if(matches.begin(), matches.end(), [&](const Match& o) { return o.serial == m.serial; }) == 1;
    });
    if (alone != matches.end())
        e.hint = "Name one, e.g. hid:" + hidSerialText(alone->serial) + ".";
    else
        e.hint = "None of them can be named: they share " + (matches[0].serial.empty() ? std::string("an empty serial") : "the serial " + hidSerialText(matches[0].serial))
            + ". Unplug all but the one to switch and use hid; it then stays bound to that board.";
    return e;
}

PortResult HidRelayBoard::getReport(PortOperation op, Report& report, ClaimTimer& timer)
{
    int got = 0;
    const int err = getFeature(m_sys, m_fd, report, timer, got);
    if (err == EMSGSIZE) {
        PortError e = failure(EIO, op, m_node);
        e.reason = shortAnswer(got);
        return e;
    }
    if (err)
        return failure(err, op, m_node);
    // Another board in the node's place is not ours.
    if (serialOf(report) != m_serial)
        return gone(op);
    return {};
}

PortResult HidRelayBoard::setTo(PortOperation op, std::uint8_t target, Report& report, ClaimTimer& timer)
{
    for (const auto& command : hidCommands(report[7], target, m_channels)) {
        Buffer buf{0, command[0], command[1]};
        for (;;) {
            if (m_sys.ioctl(m_fd, HIDIOCSFEATURE(sizeof(Buffer)), buf.data()) >= 0)
                break;
            // Each command sets rather than flips, so asking again after an interruption is safe.
            if (errno == EINTR && !timer.passed())
                continue;
            return failure(errno, op, m_node);
        }
    }
    return getReport(op, report, timer);
}

PortResult HidRelayBoard::transact(PortOperation op, const Body& body)
{
    const std::lock_guard guard(m_mutex);
    ClaimTimer timer(m_sys, m_config.timeout);
    if (const int err = timer.arm()) {
        PortError e = boardError(err, op, title(), {});
        e.reason = std::string("cannot set up the time limit (") + std::strerror(err) + ")";
        return e;
    }
    if (m_fd < 0)
        if (auto error = find(op, timer))
            return error;
    if (m_lockFd < 0) {
        const std::string path = m_config.lockDir + "/velmora-hid-" + hidSerialText(m_serial) + ".lock";
        m_lockFd = openLockFile(m_sys, path);
        if (m_lockFd < 0) {
            PortError e = boardError(errno, op, title(), path);
            e.hint = e.kind == PortErrorKind::PermissionDenied
                ? "Add your user to the group lp and log in again."
                : "Our programs take turns at the board through this lock file; check that " + m_config.lockDir
                    + " is a directory where you may create files.";
            return e;
        }
    }
    if (const int err = lockWithin(m_sys, m_lockFd, timer)) {
        PortError e = boardError(err == EINTR ? EBUSY : err, op, title(), {});
        if (err == EINTR)
            e.reason = "the board is in use by another program";
        e.hint = "Try again; our programs take turns at it.";
        return e;
    }
    Report report{};
    PortResult result = getReport(op, report, timer);
    if (!result)
        result = body(report, timer);
    m_sys.flock(m_lockFd, LOCK_UN);
    // After a failure the node is opened afresh, or the board looked for again, by the next call.
    if (result)
        close();
    return result;
}

PortResult HidRelayBoard::open()
{
    const std::lock_guard guard(m_mutex);
    if (m_fd >= 0)
        return {};
    ClaimTimer timer(m_sys, m_config.timeout);
    if (const int err = timer.arm())
        return boardError(err, PortOperation::Read, title(), {});
    return find(PortOperation::Read, timer);
}

PortResult HidRelayBoard::read(std::uint8_t& state, StateOrigin& origin)
{
    return transact(PortOperation::Read, [&](Report& report, ClaimTimer&) -> PortResult {
        state = report[7] & mask();
        origin = StateOrigin::Board;
        return {};
    });
}

PortResult HidRelayBoard::write(std::uint8_t state)
{
    return transact(PortOperation::Write,
                    [&](Report& report, ClaimTimer& timer) { return setTo(PortOperation::Write, state, report, timer); });
}

PortResult HidRelayBoard::update(const ByteChange& change, std::uint8_t& readBack)
{
    return transact(PortOperation::Write, [&](Report& report, ClaimTimer& timer) -> PortResult {
        const std::uint8_t target = change(report[7] & mask());
        if (auto error = setTo(PortOperation::Write, target, report, timer))
            return error;
        readBack = report[7] & mask();
        return {};
    });
}

PortResult HidRelayBoard::readInputs(std::uint8_t&) { return noInputs(info()); }

}  // namespace velmora
