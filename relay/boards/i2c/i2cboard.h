#pragma once

#include "boards/claimtimer.h"
#include "boards/portsyscalls.h"
#include "boards/relayboard.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {

// Relays on an I2C GPIO expander that no kernel driver serves, through i2c-dev (/dev/i2c-N) with
// SMBus transfers, which every adapter can do.
struct I2cConfig {
    std::string devDir = "/dev";
    std::string sysDir = "/sys/class/i2c-dev";    // i2c-N/name: the adapter's name
    std::string busDir = "/sys/bus/i2c/devices";  // N-00AA/driver: the kernel driver bound to a device
    std::string lockDir;                          // empty: defaultLockDir()
    std::chrono::milliseconds timeout{500};
};

// An I2C bus as `velmoractl list` shows it. Its devices are not looked for: probing addresses
// writes to whatever answers, so a board is named with its address.
struct I2cBusFound {
    int number = 0;
    std::string device;   // /dev/i2c-1
    std::string adapter;  // bcm2835 (i2c@7e804000), SMBus stub driver
    std::string problem;  // why this user cannot open it, with what to do
};

std::vector<I2cBusFound> listI2cBuses(const I2cConfig& config = {}, PortSyscalls& sys = PortSyscalls::system());

// One expander (i2c:BUS:ADDRESS:CHIP[:active-low]) with relays on its first `channels` pins,
// channel n on pin n-1. Every call is one transaction under the board's lock file
// (velmora-i2c-BUS-0xAA.lock), so that our programs take turns at the chip.
//
// Chips with registers (MCP23008, MCP23017 port A with IOCON.BANK = 0 as at power-on, PCA9554,
// TCA6408): a pin whose direction bit says input is driven by nothing, so its relay follows the
// board's pull; what it holds is read from the port register. A write reads the direction and the
// output latch, writes the latch with the relays' levels (the other pins' bits as they were) and
// only then makes the relays' pins outputs, once, when they are not yet: every pin goes straight
// to the level it must have. Reading never writes, so a relay held by its pull stays there until
// a command or power_on says otherwise. What the board holds is read back from the chip: the latch
// for output pins, the port register for the others.
//
// PCF8574: no registers. A pin written 1 is a weak pull-up (and an input); written 0, it sinks.
// At power-on all are 1, so a board driving its relays' inputs low to switch them on (nearly every
// PCF8574 relay board: name it active-low) starts with every relay off. What is read is the pins'
// levels. Pins beyond the channels are always written 1 and so left as inputs, since the chip
// cannot tell what another user wrote to them.
//
// With active-low, every value this class takes and gives is still a relay's on (1) or off (0);
// the inversion lies in the one place that turns them into levels.
class I2cRelayBoard : public RelayBoard {
public:
    I2cRelayBoard(I2cExpander expander, int channels = 8, I2cConfig config = {}, PortSyscalls& sys = PortSyscalls::system());
    ~I2cRelayBoard() override;
    I2cRelayBoard(const I2cRelayBoard&) = delete;
    I2cRelayBoard& operator=(const I2cRelayBoard&) = delete;

    BoardInfo info() const override;
    PortResult open() override;
    PortResult read(std::uint8_t& state, StateOrigin& origin) override;
    PortResult write(std::uint8_t state) override;
    PortResult update(const ByteChange& change, std::uint8_t& readBack) override;
    PortResult readInputs(std::uint8_t& status) override;

private:
    using Body = std::function<PortResult()>;

    PortResult transact(PortOperation op, const Body& body);
    PortResult openBus(PortOperation op);
    PortResult readByte(PortOperation op, std::uint8_t reg, std::uint8_t& value);
    PortResult writeByte(PortOperation op, std::uint8_t reg, std::uint8_t value);
    PortResult readState(PortOperation op, std::uint8_t& state);
    PortResult writeState(PortOperation op, std::uint8_t state);
    PortError failure(int err, PortOperation op, const std::string& object) const;
    PortError noAnswer(int err, PortOperation op) const;
    PortError transferFailure(int err, PortOperation op) const;
    std::string adapterName() const;
    std::uint8_t mask() const { return channelMask(m_channels); }
    std::uint8_t levels(std::uint8_t relays) const;
    void close();

    I2cExpander m_expander;
    int m_channels;
    I2cConfig m_config;
    PortSyscalls& m_sys;
    std::string m_title;
    std::string m_device;  // /dev/i2c-N
    std::string m_lockPath;
    int m_fd = -1;
    int m_lockFd = -1;
    std::mutex m_mutex;
};

}  // namespace velmora
