#pragma once

#include "boards/claimtimer.h"
#include "boards/portsyscalls.h"
#include "boards/relayboard.h"

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace velmora {

// USB HID relay boards: USB id 16c0:05df, a name that holds "USBRelayN" (N channels, after the
// maker's name on real boards), an 8-byte feature report without report id that holds the serial
// in bytes 0-4 and the relays in byte 7 (bit n-1 = relay n), and commands sent as feature reports:
// [0xFF, n] relay n on, [0xFD, n] off, [0xFE] all on, [0xFC] all off. Reached through the kernel's
// hidraw (HIDIOCGFEATURE / HIDIOCSFEATURE with the report id 0 in front); no library, no USB
// parent needed in sysfs (boards made with uhid have none).
inline constexpr unsigned HidRelayVendor = 0x16c0;
inline constexpr unsigned HidRelayProduct = 0x05df;
inline constexpr std::uint8_t HidAllOn = 0xFE, HidAllOff = 0xFC, HidOn = 0xFF, HidOff = 0xFD;

struct HidConfig {
    std::string sysRoot = "/sys/class/hidraw";
    std::string devDir = "/dev";
    std::string lockDir;  // empty: defaultLockDir()
    // One transaction's bound: our other programs, then the board's answers.
    std::chrono::milliseconds timeout{500};
};

// A HID relay board that is plugged in.
struct HidBoardFound {
    std::string node;     // /dev/hidraw3
    std::string hidName;  // what the kernel calls it: "www.dcttech.com USBRelay4"
    int channels = 0;
    std::string serial;   // hidSerialText; empty when the board could not be asked or has none
    std::string problem;  // why it could not be asked, e.g. "/dev/hidraw3: Permission denied"
    std::string usbPort;  // the USB port it is in (1-2); empty for a board on no USB port (uhid)
    // The name that selects it ("hid:VLM01", "hid:usb-1-2", "hid"), empty when none can, and why
    // it is not hid:SERIAL when it is not ("it has no serial (...)").
    std::string name;
    std::string note;
};

// A USB port as BoardName::usbPort holds it (1-2).
struct HidUsbPort {
    explicit HidUsbPort(std::string name) : port(std::move(name)) {}
    std::string port;
};

// How many relays the HID relay boards plugged in have, as the kernel's names for them tell (from
// sysfs alone: no board is asked).
std::set<int> hidRelayChannelCounts(const HidConfig& config = {});

// The HID relay boards plugged in, in hidraw number order, each asked for its serial.
std::vector<HidBoardFound> listHidBoards(const HidConfig& config = {}, PortSyscalls& sys = PortSyscalls::system());

// The feature commands that take a board from `current` to `target` (its channels only): all on
// and all off as one command each, otherwise one command per channel that changes.
std::vector<std::array<std::uint8_t, 2>> hidCommands(std::uint8_t current, std::uint8_t target, int channels);

// One HID relay board, found by its serial (or, with none given, the only one plugged in, whose
// serial it then keeps: another board plugged in later is never taken for it; a board without a
// serial is kept by where it is plugged in, the kernel's HID_PHYS such as
// usb-0000:00:14.0-2/input0, or its hidraw node where the kernel names no place). The hidraw node
// stays open between calls; when the board is unplugged a call fails with DeviceGone, the node is
// closed, and a later call looks for the serial again. Lock file: velmora-hid-SERIAL.lock in the
// lock directory. Every call is bounded by config.timeout: the lock and each request to the
// board (a request the kernel passes on to a uhid board is interrupted at the deadline; a real
// USB board's control request cannot be, and the kernel gives up on it after 5 s).
//
// Named by its USB port (hid:usb-1-2, BoardName::usbPort), it is whatever relay board is plugged
// into that port, whatever its serial: for boards without a usable serial (five zero bytes, or
// one serial shared by several). The port is the kernel's name for the USB device, which a
// replug into the same port keeps (a hidraw node's number does not: it is the next one free).
class HidRelayBoard : public RelayBoard {
public:
    explicit HidRelayBoard(std::string serial = {}, HidConfig config = {}, PortSyscalls& sys = PortSyscalls::system());
    // The board in a USB port (hid:usb-PORT).
    HidRelayBoard(const HidUsbPort& port, HidConfig config, PortSyscalls& sys = PortSyscalls::system());
    ~HidRelayBoard() override;
    HidRelayBoard(const HidRelayBoard&) = delete;
    HidRelayBoard& operator=(const HidRelayBoard&) = delete;

    BoardInfo info() const override;
    PortResult open() override;
    PortResult read(std::uint8_t& state, StateOrigin& origin) override;
    PortResult write(std::uint8_t state) override;
    PortResult update(const ByteChange& change, std::uint8_t& readBack) override;
    PortResult readInputs(std::uint8_t& status) override;

private:
    using Report = std::array<std::uint8_t, 8>;
    using Body = std::function<PortResult(Report& report, ClaimTimer& timer)>;

    PortResult transact(PortOperation op, const Body& body);
    PortResult find(PortOperation op, ClaimTimer& timer);
    PortResult getReport(PortOperation op, Report& report, ClaimTimer& timer);
    PortResult setTo(PortOperation op, std::uint8_t target, Report& report, ClaimTimer& timer);
    PortError failure(int err, PortOperation op, const std::string& object) const;
    PortError gone(PortOperation op) const;
    std::string title() const;
    std::uint8_t mask() const;
    void adopt(int fd, const std::string& node, const std::string& place, int channels, const std::string& serial);
    void close();

    HidConfig m_config;
    PortSyscalls& m_sys;
    std::string m_serial;  // the bytes looked for; empty until the only board is found
    std::string m_usbPort; // the USB port looked in (1-2); empty: looked for by serial
    std::string m_node;
    bool m_bound = false;  // found once: looked for by its serial (and, without one, its place) from then on
    std::string m_place;   // where it was found (HID_PHYS, or its node)
    int m_channels = 0;
    int m_fd = -1;
    int m_lockFd = -1;

    std::mutex m_mutex;              // one transaction at a time
    mutable std::mutex m_infoMutex;  // what info() gives; never held during a transaction
    BoardInfo m_info;
};

}  // namespace velmora
