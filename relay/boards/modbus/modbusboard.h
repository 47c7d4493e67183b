#pragma once

#include "boards/portsyscalls.h"
#include "boards/relayboard.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace velmora {

struct ModbusConfig {
    std::string lockDir;  // empty: defaultLockDir()
    // Our other programs' turn at the bus, then each request's answer (the board's reply, or the
    // TCP connection being made).
    std::chrono::milliseconds timeout{500};
};

class ModbusBus;

// A Modbus relay board: channel n is coil FIRST + n - 1 of one unit, on an RS-485 line (RTU,
// through the serial port of a USB adapter) or at a TCP address. Coils are read with function
// 0x01, one coil is written with 0x05 and several with 0x0F; what read() gives is what the board
// holds. A bus is one line or one TCP connection, whichever units and ports of it our programs
// name: in one program every board on it shares the connection and takes turns (units on one
// line, or a 16-relay board as two ports, FIRST 0 and 8), and our programs take turns through a
// lock file keyed by the device the path leads to (velmora-modbus-ttyUSB0.lock) or by host and
// port (velmora-modbus-tcp-192.0.2.7-502.lock). The connection stays open between calls; one
// that failed is made afresh on the next call.
class ModbusRelayBoard : public RelayBoard {
public:
    ModbusRelayBoard(ModbusTarget target, int channels = 8, ModbusConfig config = {},
                     PortSyscalls& sys = PortSyscalls::system());
    ~ModbusRelayBoard() override;
    ModbusRelayBoard(const ModbusRelayBoard&) = delete;
    ModbusRelayBoard& operator=(const ModbusRelayBoard&) = delete;

    BoardInfo info() const override;
    PortResult open() override;
    PortResult read(std::uint8_t& state, StateOrigin& origin) override;
    PortResult write(std::uint8_t state) override;
    PortResult update(const ByteChange& change, std::uint8_t& readBack) override;
    PortResult readInputs(std::uint8_t& status) override;

private:
    struct Session;
    PortResult transact(PortOperation op, const std::function<PortResult(Session&)>& body);

    ModbusTarget m_target;
    int m_channels;
    ModbusConfig m_config;
    PortSyscalls& m_sys;
    BoardInfo m_info;
    std::shared_ptr<ModbusBus> m_bus;
    std::mutex m_mutex;
};

// The board a Modbus name stands for; a program built without libmodbus (the emulated PC's static
// ones) gets one whose every call says so.
std::unique_ptr<RelayBoard> makeModbusBoard(const ModbusTarget& target, int channels, const ModbusConfig& config,
                                            PortSyscalls& sys);

}  // namespace velmora
