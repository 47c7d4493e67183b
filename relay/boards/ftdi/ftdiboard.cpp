#include "boards/ftdi/ftdiboard.h"

#include "boards/boardname.h"
#include "boards/lockfile.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace velmora {

namespace {

const char* const AccessHint =
    "Install velmora-common: its udev rule gives FT245R relay boards to the group lp (add your user to it and log in "
    "again); an FT232R board needs a rule with its serial, see 'FTDI boards' in doc/using.md.";

std::string chipsText(const std::vector<FtdiChip>& chips)
{
    std::string text;
    for (const FtdiChip& c : chips)
        text += (text.empty() ? "" : ", ")
            + (!c.problem.empty() ? "one that cannot be asked (" + c.problem + ")"
                                  : (c.serial.empty() ? "a chip without serial" : c.serial) + (c.description.empty() ? "" : " (" + c.description + ")"));
    return text;
}

// A USB device's strings are the device's to say: nothing in them may move a terminal's cursor or
// start a line of a log.
void cleanStrings(std::vector<FtdiChip>& chips)
{
    for (FtdiChip& c : chips)
        for (std::string* text : {&c.serial, &c.description, &c.manufacturer})
            for (char& ch : *text)
                if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
                    ch = '?';
}

std::string usbPlace(const FtdiChip& chip) { return "USB bus " + std::to_string(chip.bus) + " address " + std::to_string(chip.address); }

}  // namespace

std::string ftdiBoardTitle(const std::string& serial)
{
    return serial.empty() ? "FTDI relay board" : "FTDI relay board " + serial;
}

std::vector<FtdiChip> listFtdiChips(const FtdiConfig& config, std::string* problem)
{
    const std::unique_ptr<FtdiUsb> usb = config.usb ? config.usb() : systemFtdiUsb();
    std::vector<FtdiChip> chips;
    std::string why;
    if (const int err = usb->find(chips, why); err && problem)
        *problem = why.empty() ? std::strerror(err) : why;
    cleanStrings(chips);
    return chips;
}

FtdiRelayBoard::FtdiRelayBoard(std::string serial, int channels, FtdiConfig config, PortSyscalls& sys)
    : m_config(std::move(config)), m_sys(sys), m_serial(std::move(serial)), m_bound(!m_serial.empty()), m_channels(channels)
{
    if (m_config.lockDir.empty())
        m_config.lockDir = defaultLockDir();
    m_usb = m_config.usb ? m_config.usb() : systemFtdiUsb();
    m_info.kind = BoardKind::Ftdi;
    m_info.name = m_serial.empty() ? "ftdi" : "ftdi:" + m_serial;
    m_info.title = title();
    m_info.model = "FTDI bit-bang relay board";
    m_info.serial = m_serial;
    m_info.channels = m_channels;
    m_info.readsBack = true;
    m_info.found = false;
}

FtdiRelayBoard::~FtdiRelayBoard()
{
    m_usb->giveBack();
    if (m_lockFd >= 0)
        m_sys.close(m_lockFd);
}

BoardInfo FtdiRelayBoard::info() const
{
    const std::lock_guard guard(m_infoMutex);
    return m_info;
}

std::string FtdiRelayBoard::title() const { return ftdiBoardTitle(m_serial); }

// A chip without a serial that can be a file name's part (the serial is the device's to say) has
// its lock by where it is plugged in.
std::string FtdiRelayBoard::key() const
{
    return isFtdiSerial(m_chip.serial) ? m_chip.serial : "usb-" + std::to_string(m_chip.bus) + "-" + std::to_string(m_chip.address);
}

PortError FtdiRelayBoard::gone(PortOperation op) const
{
    PortError e;
    e.kind = PortErrorKind::DeviceGone;
    e.operation = op;
    e.board = title();
    e.reason = "it is not plugged in";
    e.hint = "Plug it in; the next command finds it again by its serial ('velmoractl list' shows the FTDI chips found).";
    return e;
}

PortError FtdiRelayBoard::failure(int err, PortOperation op, const std::string& why) const
{
    if (err == ENODEV || err == ENOENT || err == ENXIO || err == ESHUTDOWN) {
        PortError e = gone(op);
        if (!why.empty())
            e.reason += " (" + why + ")";
        return e;
    }
    PortError e = boardError(err, op, title(), m_chip.bus ? usbPlace(m_chip) : std::string());
    if (!why.empty())
        e.reason = why;
    switch (err) {
    case EACCES:
    case EPERM: e.hint = AccessHint; break;
    case EBUSY: e.hint = "Close the program that holds it (its serial port too), then try again."; break;
    case ENOSYS:
        e.kind = PortErrorKind::NoPort;
        e.hint = "Use velmoractl, velmorad or velmora from the Debian packages, which drive FTDI boards through libftdi1.";
        break;
    default: e.hint = "Check the board's USB cable; the next command tries again."; break;
    }
    return e;
}

PortResult FtdiRelayBoard::find(PortOperation op, FtdiChip& chip)
{
    std::vector<FtdiChip> chips;
    std::string why;
    if (const int err = m_usb->find(chips, why))
        return failure(err, op, why);
    cleanStrings(chips);
    std::vector<FtdiChip> matches, unreadable;
    for (const FtdiChip& c : chips) {
        if (!c.problem.empty())
            unreadable.push_back(c);
        else if (!m_bound || c.serial == m_serial)
            matches.push_back(c);
    }
    if (m_bound) {
        if (matches.size() == 1) {
            chip = matches.front();
            return {};
        }
        if (matches.size() > 1) {
            PortError e = failure(EIO, op, {});
            e.kind = PortErrorKind::NoPort;
            e.reason = std::to_string(matches.size()) + " FTDI chips answer to this serial";
            e.hint = "Unplug all but one of them; nothing is switched while it cannot be told which is meant.";
            return e;
        }
        // A chip whose serial cannot be read may be the one meant: its reason is this board's.
        if (!unreadable.empty()) {
            PortError e = failure(unreadable.front().problemErrno ? unreadable.front().problemErrno : EIO, op, {});
            e.object = usbPlace(unreadable.front());
            e.reason = "its serial cannot be read: " + unreadable.front().problem;
            return e;
        }
        PortError e = gone(op);
        if (!chips.empty())
            e.reason += " (FTDI chips plugged in: " + chipsText(chips) + ")";
        return e;
    }
    if (matches.size() == 1 && unreadable.empty()) {
        chip = matches.front();
        return {};
    }
    PortError e;
    e.kind = PortErrorKind::NoPort;
    e.operation = op;
    e.board = title();
    if (matches.empty() && !unreadable.empty()) {
        e = failure(unreadable.front().problemErrno ? unreadable.front().problemErrno : EIO, op, {});
        e.object = usbPlace(unreadable.front());
        e.reason = "its serial cannot be read: " + unreadable.front().problem;
        return e;
    }
    if (matches.empty()) {
        e.reason = "none is plugged in (USB id 0403:6001, an FT245R or FT232R)";
        e.hint = "Plug one in; 'velmoractl list' shows the FTDI chips found.";
        return e;
    }
    e.reason = std::to_string(chips.size()) + " FTDI chips are plugged in (" + chipsText(chips) + ")";
    const auto named = std::find_if(matches.begin(), matches.end(), [](const FtdiChip& c) { return !c.serial.empty(); });
    e.hint = named != matches.end() ? "Name one, e.g. ftdi:" + named->serial + "; a serial adapter among them is never taken for a board."
                                    : "Unplug all but the board.";
    return e;
}

void FtdiRelayBoard::adopt(const FtdiChip& chip)
{
    m_chip = chip;
    // `ftdi` with one chip keeps that chip's serial from now on: another chip plugged in later is
    // never taken for it.
    if (!m_bound && isFtdiSerial(chip.serial)) {
        m_serial = chip.serial;
        m_bound = true;
    }
    char device[32];
    std::snprintf(device, sizeof device, "/dev/bus/usb/%03d/%03d", chip.bus, chip.address);
    const std::lock_guard infoGuard(m_infoMutex);
    m_info.title = title();
    m_info.serial = chip.serial;
    m_info.device = device;
    m_info.model = "FTDI bit-bang relay board" + (chip.description.empty() ? std::string() : " (" + chip.description + ")");
    m_info.found = true;
}

PortResult FtdiRelayBoard::transact(PortOperation op, const Body& body)
{
    const std::lock_guard guard(m_mutex);
    FtdiChip chip;
    if (auto error = find(op, chip))
        return error;
    adopt(chip);
    if (m_lockFd < 0 || m_lockKey != key()) {
        if (m_lockFd >= 0)
            m_sys.close(m_lockFd);
        m_lockKey = key();
        const std::string path = m_config.lockDir + "/velmora-ftdi-" + m_lockKey + ".lock";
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
    ClaimTimer timer(m_sys, m_config.timeout);
    if (const int err = timer.arm()) {
        PortError e = boardError(err, op, title(), {});
        e.reason = std::string("cannot set up the time limit (") + std::strerror(err) + ")";
        return e;
    }
    if (const int err = lockWithin(m_sys, m_lockFd, timer)) {
        PortError e = boardError(err == EINTR ? EBUSY : err, op, title(), {});
        if (err == EINTR)
            e.reason = "the board is in use by another of our programs";
        e.hint = "Try again; our programs take turns at it.";
        return e;
    }
    timer.disarm();
    std::string why;
    PortResult result;
    if (const int err = m_usb->open(chip.bus, chip.address, why)) {
        result = failure(err, op, why);
    } else {
        std::uint8_t pins = 0;
        if (const int readErr = m_usb->readPins(pins, why))
            result = failure(readErr, op, why);
        else
            result = body(pins & mask());
        m_usb->close();
    }
    m_sys.flock(m_lockFd, LOCK_UN);
    return result;
}

PortResult FtdiRelayBoard::drive(PortOperation op, std::uint8_t target, std::uint8_t& readBack)
{
    namespace fs = std::filesystem;
    const std::string prefix = "velmora-ftdi-" + key() + ".bitbang-";
    const std::string marker = m_config.lockDir + "/" + prefix + std::to_string(m_chip.bus) + "-" + std::to_string(m_chip.address);
    struct stat st {};
    const bool driven = m_sys.lstat(marker, &st) == 0 && S_ISREG(st.st_mode);
    std::string why;
    int err = 0;
    target &= mask();
    if (driven) {
        err = m_usb->setBitmode(mask(), FtdiModeBitbang, why);
        if (!err)
            err = m_usb->write(target, why);
    } else {
        err = m_usb->setBitmode(0x00, FtdiModeBitbang, why);
        if (!err)
            err = m_usb->write(target, why);
        if (!err)
            err = m_usb->setBitmode(mask(), FtdiModeBitbang, why);
        if (!err) {
            // The markers of the chip's earlier addresses are of no use any more.
            std::error_code ec;
            for (fs::directory_iterator it(m_config.lockDir, ec), end; !ec && it != end; it.increment(ec))
                if (it->path().filename().string().rfind(prefix, 0) == 0)
                    fs::remove(it->path(), ec);
            // Without the marker the next call goes the way of a chip not driven yet: correct,
            // with a moment of inputs.
            if (const int fd = openLockFile(m_sys, marker); fd >= 0)
                m_sys.close(fd);
        }
    }
    if (err)
        return failure(err, op, why);
    std::uint8_t pins = 0;
    if ((err = m_usb->readPins(pins, why)))
        return failure(err, op, why);
    readBack = pins & mask();
    if (readBack != target) {
        PortError e = failure(EIO, op, {});
        char text[96];
        std::snprintf(text, sizeof text, "its pins read 0x%02x after 0x%02x was written", readBack, target);
        e.reason = text;
        e.hint = "Something on the board holds a pin; check that no other program drives the chip.";
        return e;
    }
    return {};
}

PortResult FtdiRelayBoard::open()
{
    const std::lock_guard guard(m_mutex);
    FtdiChip chip;
    if (auto error = find(PortOperation::Read, chip))
        return error;
    adopt(chip);
    return {};
}

PortResult FtdiRelayBoard::read(std::uint8_t& state, StateOrigin& origin)
{
    return transact(PortOperation::Read, [&](std::uint8_t pins) -> PortResult {
        state = pins;
        origin = StateOrigin::Board;
        return {};
    });
}

PortResult FtdiRelayBoard::write(std::uint8_t state)
{
    return transact(PortOperation::Write, [&](std::uint8_t) {
        std::uint8_t back = 0;
        return drive(PortOperation::Write, state, back);
    });
}

PortResult FtdiRelayBoard::update(const ByteChange& change, std::uint8_t& readBack)
{
    return transact(PortOperation::Write, [&](std::uint8_t pins) { return drive(PortOperation::Write, change(pins), readBack); });
}

PortResult FtdiRelayBoard::readInputs(std::uint8_t&) { return noInputs(info()); }

}  // namespace velmora

namespace velmora {

namespace {

// What a program built without libftdi1 (the static ones of the emulated PC) has in its place.
class NoFtdiUsb : public FtdiUsb {
public:
    int find(std::vector<FtdiChip>&, std::string& why) override { return none(why); }
    int open(int, int, std::string& why) override { return none(why); }
    int readPins(std::uint8_t&, std::string& why) override { return none(why); }
    int setBitmode(std::uint8_t, std::uint8_t, std::string& why) override { return none(why); }
    int write(std::uint8_t, std::string& why) override { return none(why); }
    void close() override {}
    void giveBack() override {}

private:
    static int none(std::string& why)
    {
        why = "this program was built without libftdi1";
        return ENOSYS;
    }
};

}  // namespace

// libftdiusb.cpp has the real one; a program that links it gets that instead.
__attribute__((weak)) std::unique_ptr<FtdiUsb> systemFtdiUsb() { return std::make_unique<NoFtdiUsb>(); }

}  // namespace velmora
