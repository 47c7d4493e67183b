#include "boards/boardname.h"

#include "boards/gpio/gpioname.h"
#include "boards/i2c/i2cname.h"
#include "boards/modbus/modbusname.h"

#include <algorithm>
#include <cstdio>

namespace velmora {

namespace {

bool isWordChar(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::optional<BoardName> refuse(std::string* why, std::string text)
{
    if (why)
        *why = std::move(text);
    return std::nullopt;
}

}  // namespace

std::string hidSerialText(std::string_view bytes)
{
    std::string text;
    for (const unsigned char c : bytes.substr(0, bytes.find('\0'))) {
        if (isWordChar(c)) {
            text += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            text += buf;
        }
    }
    return text;
}

std::optional<std::string> hidSerialBytes(std::string_view text)
{
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isWordChar(static_cast<unsigned char>(text[i]))) {
            bytes += text[i];
            continue;
        }
        if (text[i] != '%' || i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0)
            return std::nullopt;
        const char c = static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        // One spelling per serial: a byte that stands for itself is never escaped.
        if (c == '\0' || isWordChar(static_cast<unsigned char>(c)))
            return std::nullopt;
        bytes += c;
        i += 2;
    }
    if (bytes.empty() || bytes.size() > 5)
        return std::nullopt;
    return bytes;
}

bool isSimName(std::string_view name)
{
    if (name.empty() || name.size() > 32)
        return false;
    for (const unsigned char c : name)
        if (!isWordChar(c))
            return false;
    return true;
}

bool isFtdiSerial(std::string_view serial)
{
    return !serial.empty() && serial.size() <= 64
        && std::all_of(serial.begin(), serial.end(), [](char c) { return isWordChar(static_cast<unsigned char>(c)); });
}

std::optional<BoardName> parseBoardName(std::string_view text, std::string* why)
{
    BoardName name;
    if (text == "ftdi" || text.rfind("ftdi:", 0) == 0) {
        name.kind = BoardKind::Ftdi;
        name.serial = text == "ftdi" ? std::string() : std::string(text.substr(5));
        if (text != "ftdi" && !isFtdiSerial(name.serial))
            return refuse(why, "an FTDI board's serial is 1 to 64 letters, digits, '-' or '_' as 'velmoractl list' shows it, not '"
                              + name.serial + "'");
        return name;
    }
    if (text == "hid") {
        name.kind = BoardKind::Hid;
        return name;
    }
    // A port's name is seven characters or more, a serial five at most: hid:usb-1 is a serial.
    if (text.rfind("hid:usb-", 0) == 0 && !(text.size() <= 9 && hidSerialBytes(text.substr(4)))) {
        name.kind = BoardKind::Hid;
        name.usbPort = std::string(text.substr(8));
        if (!isUsbPort(name.usbPort))
            return refuse(why, "hid:usb- takes the USB port a board is plugged into as 'velmoractl list' shows it, such as "
                               "hid:usb-1-2 or hid:usb-3-1.4, not '" + std::string(text) + "'");
        return name;
    }
    if (text.rfind("hid:", 0) == 0) {
        name.kind = BoardKind::Hid;
        name.serial = std::string(text.substr(4));
        if (!hidSerialBytes(name.serial))
            return refuse(why, "a HID relay board's serial is 1 to 5 letters or digits as 'velmoractl list' shows it, not '"
                              + name.serial + "'; a board without one is named by its USB port (hid:usb-1-2)");
        return name;
    }
    if (text.rfind("serial:", 0) == 0) {
        name.kind = BoardKind::Serial;
        name.device = std::string(text.substr(7));
        if (name.device.size() < 2 || name.device[0] != '/')
            return refuse(why, "serial: takes the path of the board's serial port, such as serial:/dev/ttyUSB0 or "
                               "serial:/dev/serial/by-id/..., not '" + name.device + "'");
        return name;
    }
    if (text == "sim" || text.rfind("sim:", 0) == 0) {
        name.kind = BoardKind::Simulated;
        name.sim = text == "sim" ? "sim" : std::string(text.substr(4));
        if (!isSimName(name.sim))
            return refuse(why, "a simulated board's name is 1 to 32 letters, digits, '-' or '_', not '" + name.sim + "'");
        return name;
    }
    if (text.rfind("gpio:", 0) == 0)
        return parseGpioName(text.substr(5), why);
    if (text.rfind("i2c:", 0) == 0)
        return parseI2cName(text.substr(4), why);
    if (text.rfind("modbus:", 0) == 0 || text.rfind("modbus-tcp:", 0) == 0)
        return parseModbusName(text, why);
    std::string portWhy;
    if (const auto port = parsePortTarget(text, &portWhy)) {
        name.port = *port;
        return name;
    }
    return refuse(why, "a port is lpt1, lpt2, an I/O address (0x378, 888), a device (/dev/parport0), hid, hid:SERIAL, "
                       "serial:DEVICE, sim or sim:NAME, not '" + std::string(text) + "'; relays on GPIO lines are gpio:CHIP:LINES, on an I2C expander "
                       "i2c:BUS:ADDRESS:CHIP, an FTDI bit-bang board ftdi or ftdi:SERIAL; Modbus boards are "
                       "modbus:DEVICE:UNIT and modbus-tcp:HOST:UNIT");
}

std::string boardNameText(const BoardName& name)
{
    switch (name.kind) {
    case BoardKind::Hid:
        if (!name.usbPort.empty())
            return "hid:usb-" + name.usbPort;
        return name.serial.empty() ? "hid" : "hid:" + name.serial;
    case BoardKind::Serial: return "serial:" + name.device;
    case BoardKind::Simulated: return name.sim == "sim" ? "sim" : "sim:" + name.sim;
    case BoardKind::Ftdi: return name.serial.empty() ? "ftdi" : "ftdi:" + name.serial;
    case BoardKind::Gpio: {
        std::string text = "gpio:" + name.gpio.chip + ":";
        for (std::size_t i = 0; i < name.gpio.lines.size(); ++i)
            text += (i ? "," : "") + name.gpio.lines[i];
        return name.gpio.activeLow ? text + ":active-low" : text;
    }
    case BoardKind::I2c: return i2cNameText(name.i2c);
    case BoardKind::Modbus: return modbusNameText(name.modbus);
    case BoardKind::Parallel: break;
    }
    if (!name.port.device.empty())
        return name.port.device;
    if (name.port.address == Lpt1Address)
        return "lpt1";
    if (name.port.address == Lpt2Address)
        return "lpt2";
    return hexAddress(name.port.address);
}

bool takesChannelCount(BoardKind kind)
{
    return kind == BoardKind::Serial || kind == BoardKind::I2c || kind == BoardKind::Ftdi || kind == BoardKind::Modbus;
}

std::optional<int> parseChannelCount(std::string_view text, std::string* why)
{
    const auto value = parseNumber(text, false);
    if (value && *value >= 1 && *value <= 8 && !(text.size() > 1 && text[0] == '0'))
        return static_cast<int>(*value);
    if (why)
        *why = "a board's channel count must be a whole number from 1 to 8, not '" + std::string(text) + "'";
    return std::nullopt;
}

bool isFrameGap(long long ms) { return ms >= 0 && ms <= MaxSerialFrameGapMs; }

std::optional<int> parseFrameGap(std::string_view text, std::string* why)
{
    const auto value = parseNumber(text, false);
    if (value && isFrameGap(*value) && !(text.size() > 1 && text[0] == '0'))
        return static_cast<int>(*value);
    if (why)
        *why = "a serial board's pause after each frame must be a whole number of milliseconds from 0 (none) to "
            + std::to_string(MaxSerialFrameGapMs) + ", not '" + std::string(text) + "'";
    return std::nullopt;
}

bool isUsbPort(std::string_view text)
{
    // The bus (1 to 3 digits), then 1 to 7 ports of 1 to 2 digits, none of them 0.
    auto number = [&](std::size_t& i, std::size_t most) {
        const std::size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        return i > from && i - from <= most && text[from] != '0';
    };
    std::size_t i = 0;
    if (!number(i, 3) || i >= text.size() || text[i] != '-')
        return false;
    for (int ports = 1;; ++ports) {
        ++i;
        if (ports > 7 || !number(i, 2))
            return false;
        if (i == text.size())
            return true;
        if (text[i] != '.')
            return false;
    }
}

}  // namespace velmora
