#pragma once

#include "boards/boardname.h"

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// A Modbus board's name, "modbus:..." or "modbus-tcp:..." whole; parseBoardName's part for them.
//   modbus:DEVICE[@BAUD[,FRAME]]:UNIT[:FIRST]   FRAME: data bits, parity, stop bits (8N1, 8E1, 7O2)
//   modbus-tcp:HOST:UNIT, HOST:PORT:UNIT, HOST:PORT:UNIT:FIRST   an IPv6 address in brackets
// A device path may hold ':' (/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0), so UNIT and
// FIRST are the last fields.
std::optional<BoardName> parseModbusName(std::string_view text, std::string* why);
// The shortest form that reads back as `target`: line settings only where they are not 9600 8N1,
// the port only where it is not 502 or FIRST follows.
std::string modbusNameText(const ModbusTarget& target);

// "9600 8N1"
std::string modbusLineText(const ModbusTarget& target);
// For sentences: "Modbus board unit 1 on /dev/ttyUSB0" or "Modbus TCP board unit 1 at 192.0.2.7:502".
std::string modbusTitle(const ModbusTarget& target);
// "192.0.2.7:502", "[2001:db8::7]:502"
std::string modbusHostPort(const ModbusTarget& target);

}  // namespace velmora
