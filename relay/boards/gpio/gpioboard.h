#pragma once

#include "boards/portsyscalls.h"
#include "boards/relayboard.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {

// Relays on GPIO lines, through the kernel's GPIO character device (/dev/gpiochipN, uAPI v2): one
// line a channel, requested together as one request. The kernel keeps a line's level only while
// a process holds its request; when the request is let go, the chip's driver decides what the pin
// does (the Raspberry Pi's makes it an input again, so the relay follows whatever pulls at it).
struct GpioConfig {
    std::string devDir = "/dev";
    // The name the kernel shows as the lines' consumer, so that others can tell who holds them;
    // empty: this program's name.
    std::string consumer;
    // true (the window, velmorad): the first call takes the lines and holds them as outputs until
    // the board is destroyed, at the levels they have unless the call writes. false (velmoractl):
    // opening and reading take nothing and leave the lines as they were; a write or update takes
    // them and holds them until the board is destroyed (a pulse's length).
    bool hold = true;
};

struct GpioLineFound {
    unsigned offset = 0;
    std::string name;      // the line's name from the device tree or driver, may be empty
    std::string consumer;  // who holds it, when used
    bool used = false;     // held by a process or by the kernel
    bool output = false;
    bool activeLow = false;
};

// A gpiochip as `velmoractl list` shows it.
struct GpioChipFound {
    std::string device;  // /dev/gpiochip0
    std::string name;    // gpiochip0
    std::string label;   // pinctrl-bcm2835, cp2112_gpio
    std::vector<GpioLineFound> lines;
    std::string problem;  // why it could not be asked, with what to do
};

// The GPIO chips in config.devDir, in number order, each with its lines.
std::vector<GpioChipFound> listGpioChips(const GpioConfig& config = {}, PortSyscalls& sys = PortSyscalls::system());

// One board of 1..8 GPIO lines on one chip (gpio:CHIP:LINES[:active-low]); channel n is the n-th
// line. With active-low, the request carries GPIO_V2_LINE_FLAG_ACTIVE_LOW and the kernel inverts:
// every value this class reads, writes and requests is a relay's on (1) or off (0), so the one
// inversion lies in the one place that drives the pin, and other tools reading the line see it
// as active-low too.
//
// No line is ever requested as an input: an input request on a line that something left driving
// as an output would stop driving it, and the pin would float and take the relay with it. A line
// whose level must be kept is requested "as is" (neither direction flag: the kernel changes
// neither direction nor level), read, and turned into an output at the level read by a change
// of the request's configuration, never let go in between. A write that finds the lines free
// requests them as outputs with the levels written in the same request. Both are one change of
// the pin at most: no relay flickers when a program starts.
//
// The kernel's request is the lock: a line another process holds fails with Busy, naming the
// holder as the kernel tells it.
class GpioRelayBoard : public RelayBoard {
public:
    GpioRelayBoard(GpioLines lines, GpioConfig config = {}, PortSyscalls& sys = PortSyscalls::system());
    ~GpioRelayBoard() override;
    GpioRelayBoard(const GpioRelayBoard&) = delete;
    GpioRelayBoard& operator=(const GpioRelayBoard&) = delete;

    BoardInfo info() const override;
    PortResult open() override;
    PortResult read(std::uint8_t& state, StateOrigin& origin) override;
    PortResult write(std::uint8_t state) override;
    PortResult update(const ByteChange& change, std::uint8_t& readBack) override;
    PortResult readInputs(std::uint8_t& status) override;
    // Input lines of this board's chip, a request of their own (gpioinputs.cpp).
    std::unique_ptr<EventInputs> eventInputs(const EventInputSettings& settings) override;

private:
    friend class GpioInputLines;
    struct Chip {
        int fd = -1;
        std::string device;
        std::string label;
        std::vector<GpioLineFound> lines;
    };

    PortResult findChip(PortOperation op, Chip& chip);
    PortResult resolve(PortOperation op, Chip& chip);
    PortResult offsetsOf(PortOperation op, const Chip& chip, const std::vector<std::string>& lines,
                         std::vector<unsigned>& offsets) const;
    PortResult request(PortOperation op, const std::uint8_t* levels);
    PortResult getValues(PortOperation op, std::uint8_t& state);
    PortResult setValues(PortOperation op, std::uint8_t state);
    PortResult makeOutputs(PortOperation op, std::uint8_t state);
    PortResult keep(PortOperation op, std::uint8_t& state);
    PortError failure(int err, PortOperation op, const std::string& object) const;
    PortError busy(PortOperation op, Chip& chip) const;
    std::uint8_t mask() const { return channelMask(static_cast<int>(m_lines.lines.size())); }
    std::uint64_t flags(bool output) const;
    void release();
    void closeChip(Chip& chip);

    GpioLines m_lines;
    GpioConfig m_config;
    PortSyscalls& m_sys;
    std::string m_title;
    std::vector<unsigned> m_offsets;
    int m_lineFd = -1;
    bool m_output = false;  // the held lines are outputs (else held as they are)

    std::mutex m_mutex;
    mutable std::mutex m_infoMutex;
    BoardInfo m_info;
};

}  // namespace velmora
