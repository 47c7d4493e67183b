#include "boards/modbus/modbusname.h"

#include <array>
#include <vector>

namespace velmora {

namespace {

std::optional<BoardName> refuse(std::string* why, std::string text)
{
    if (why)
        *why = std::move(text);
    return std::nullopt;
}

// A decimal number in [low, high] with one spelling (no sign, no leading zeros).
std::optional<int> number(std::string_view text, int low, int high)
{
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string_view::npos
        || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    int value = 0;
    for (const char c : text)
        value = value * 10 + (c - '0');
    if (value < low || value > high)
        return std::nullopt;
    return value;
}

std::vector<std::string_view> split(std::string_view text)
{
    std::vector<std::string_view> fields;
    for (;;) {
        const std::size_t colon = text.find(':');
        fields.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos)
            return fields;
        text.remove_prefix(colon + 1);
    }
}

constexpr std::array<int, 9> Bauds{1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

const char* const UnitRange = "a Modbus unit is the board's address on its bus, a whole number from 1 to 247";

// UNIT[:FIRST] into `target`; empty on success, else the sentence.
std::string readUnitAndFirst(std::string_view unit, const std::string_view* first, ModbusTarget& target)
{
    if (unit == "0")
        return "unit 0 is Modbus's broadcast, which every board on the bus obeys and none answers, so nothing "
               "could be read back; give the board's own unit (1 to 247, often 1; the board's manual or DIP "
               "switches tell it)";
    const auto value = number(unit, 1, 255);
    if (!value || (*value > 247 && !(target.tcp && *value == 255)))
        return std::string(UnitRange) + (target.tcp ? " (or 255 for a TCP board that is no gateway)" : "") + ", not '"
            + std::string(unit) + "'";
    target.unit = *value;
    if (first) {
        const auto address = number(*first, 0, 65535);
        if (!address)
            return "FIRST is the address of the board's first coil, a whole number from 0 to 65535 (0 unless the "
                   "board's manual says otherwise), not '" + std::string(*first) + "'";
        target.first = *address;
    }
    return {};
}

// BAUD[,FRAME]
bool readLine(std::string_view text, ModbusTarget& target)
{
    const std::size_t comma = text.find(',');
    const auto baud = number(text.substr(0, comma), 1, 1000000);
    bool standard = false;
    for (const int b : Bauds)
        standard = standard || (baud && b == *baud);
    if (!standard)
        return false;
    target.baud = *baud;
    if (comma == std::string_view::npos)
        return true;
    const std::string_view frame = text.substr(comma + 1);
    if (frame.size() != 3 || frame[0] < '5' || frame[0] > '8' || (frame[2] != '1' && frame[2] != '2'))
        return false;
    const char parity = static_cast<char>(frame[1] & ~0x20);  // 8e1 as 8E1
    if (parity != 'N' && parity != 'E' && parity != 'O')
        return false;
    target.dataBits = frame[0] - '0';
    target.parity = parity;
    target.stopBits = frame[2] - '0';
    return true;
}

std::optional<BoardName> parseRtu(std::string_view rest, std::string* why)
{
    const std::string form = "modbus: takes DEVICE:UNIT or DEVICE:UNIT:FIRST, with the line's settings after the device "
                             "where they are not 9600 8N1 (modbus:/dev/ttyUSB0:1, modbus:/dev/ttyUSB0@19200,8E1:1:8)";
    BoardName name;
    name.kind = BoardKind::Modbus;
    ModbusTarget& target = name.modbus;
    std::vector<std::string_view> fields = split(rest);
    if (fields.size() < 2)
        return refuse(why, form + ", not 'modbus:" + std::string(rest) + "'");
    // Two numbers at the end are UNIT:FIRST; a device field is never a bare number (it starts with '/').
    std::string_view unit = fields.back(), first;
    const bool hasFirst = fields.size() >= 3 && number(fields[fields.size() - 2], 0, 65535).has_value();
    if (hasFirst) {
        first = unit;
        unit = fields[fields.size() - 2];
    }
    const std::size_t deviceEnd = rest.size() - unit.size() - 1 - (hasFirst ? first.size() + 1 : 0);
    std::string_view device = rest.substr(0, deviceEnd);
    if (const std::size_t at = device.rfind('@'); at != std::string_view::npos) {
        if (!readLine(device.substr(at + 1), target))
            return refuse(why, "a Modbus line's settings are @BAUD or @BAUD,FRAME after the device: a baud rate of "
                               "1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200 or 230400 and data bits, parity "
                               "(N, E, O) and stop bits such as 8N1 or 8E1, not '" + std::string(device.substr(at + 1)) + "'");
        device = device.substr(0, at);
    }
    if (device.size() < 2 || device[0] != '/')
        return refuse(why, form + "; the device is the path of the RS-485 adapter's serial port, not '" + std::string(device) + "'");
    for (const unsigned char c : device)
        if (c < ' ' || c == 0x7f)
            return refuse(why, "a serial port's path holds no control characters");
    target.device = std::string(device);
    if (std::string problem = readUnitAndFirst(unit, hasFirst ? &first : nullptr, target); !problem.empty())
        return refuse(why, problem);
    return name;
}

bool isHostName(std::string_view host)
{
    if (host.empty() || host.size() > 253 || host[0] == '-' || host[0] == '.')
        return false;
    for (const unsigned char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_'))
            return false;
    return true;
}

bool isIpv6Text(std::string_view host)
{
    if (host.find(':') == std::string_view::npos || host.size() > 45)
        return false;
    for (const unsigned char c : host)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
            return false;
    return true;
}

std::optional<BoardName> parseTcp(std::string_view rest, std::string* why)
{
    const std::string form = "modbus-tcp: takes HOST:UNIT (port 502), HOST:PORT:UNIT or HOST:PORT:UNIT:FIRST, an IPv6 "
                             "address in brackets (modbus-tcp:192.0.2.7:1, modbus-tcp:[2001:db8::7]:502:1:8)";
    BoardName name;
    name.kind = BoardKind::Modbus;
    ModbusTarget& target = name.modbus;
    target.tcp = true;
    std::string_view fieldsText;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos || !isIpv6Text(rest.substr(1, close - 1)))
            return refuse(why, "an IPv6 address in brackets is hexadecimal groups and colons, such as [2001:db8::7], not '"
                               + std::string(rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1)) + "'");
        target.host = std::string(rest.substr(1, close - 1));
        if (close + 1 >= rest.size() || rest[close + 1] != ':')
            return refuse(why, form + ", not 'modbus-tcp:" + std::string(rest) + "'");
        fieldsText = rest.substr(close + 2);
    } else {
        const std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos)
            return refuse(why, form + ", not 'modbus-tcp:" + std::string(rest) + "'");
        target.host = std::string(rest.substr(0, colon));
        fieldsText = rest.substr(colon + 1);
        if (!isHostName(target.host))
            return refuse(why, "a Modbus TCP board's host is a name or an IPv4 address (an IPv6 one in brackets), not '"
                               + target.host + "'");
    }
    const std::vector<std::string_view> fields = split(fieldsText);
    if (fields.size() > 3)
        return refuse(why, form + ", not 'modbus-tcp:" + std::string(rest) + "'" +
                               (target.host.find(':') == std::string::npos && fields.size() > 3
                                    ? "; an IPv6 address goes in brackets" : ""));
    if (fields.size() >= 2) {
        const auto port = number(fields[0], 1, 65535);
        if (!port)
            return refuse(why, "a Modbus TCP port is a whole number from 1 to 65535 (502 unless the board's manual says "
                               "otherwise), not '" + std::string(fields[0]) + "'");
        target.port = *port;
    }
    const std::string_view unit = fields.size() >= 2 ? fields[1] : fields[0];
    if (std::string problem = readUnitAndFirst(unit, fields.size() == 3 ? &fields[2] : nullptr, target); !problem.empty())
        return refuse(why, problem);
    return name;
}

}  // namespace

std::optional<BoardName> parseModbusName(std::string_view text, std::string* why)
{
    if (text.rfind("modbus-tcp:", 0) == 0)
        return parseTcp(text.substr(11), why);
    return parseRtu(text.substr(7), why);
}

std::string modbusLineText(const ModbusTarget& target)
{
    return std::to_string(target.baud) + " " + std::to_string(target.dataBits) + target.parity
        + std::to_string(target.stopBits);
}

std::string modbusHostPort(const ModbusTarget& target)
{
    const std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    return host + ":" + std::to_string(target.port);
}

std::string modbusNameText(const ModbusTarget& target)
{
    const std::string tail = std::to_string(target.unit) + (target.first ? ":" + std::to_string(target.first) : "");
    if (target.tcp) {
        const std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
        return "modbus-tcp:" + host + (target.port != 502 || target.first ? ":" + std::to_string(target.port) : "") + ":" + tail;
    }
    std::string line;
    if (target.dataBits != 8 || target.parity != 'N' || target.stopBits != 1)
        line = "@" + std::to_string(target.baud) + "," + std::to_string(target.dataBits) + target.parity
            + std::to_string(target.stopBits);
    else if (target.baud != 9600)
        line = "@" + std::to_string(target.baud);
    return "modbus:" + target.device + line + ":" + tail;
}

std::string modbusTitle(const ModbusTarget& target)
{
    if (target.tcp)
        return "Modbus TCP board unit " + std::to_string(target.unit) + " at " + modbusHostPort(target);
    return "Modbus board unit " + std::to_string(target.unit) + " on " + target.device;
}

}  // namespace velmora
