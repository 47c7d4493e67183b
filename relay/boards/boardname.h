#pragma once

#include "relaycommand.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

enum class BoardKind {
    Parallel,   // the data lines of a parallel port
    Hid,        // a USB HID relay board (16c0:05df, "USBRelayN")
    Serial,     // a relay board behind a USB-serial chip, 4-byte frames
    Simulated,  // a board in a file, to try everything without hardware
    Gpio,       // relays on GPIO lines of a gpiochip (a Raspberry Pi's header, an expander)
    Ftdi,       // the data pins of an FT245R or FT232R in bit-bang mode (0403:6001)
    I2c,        // relays on an I2C GPIO expander that no kernel driver serves, through i2c-dev
    Modbus,     // a Modbus relay board: RTU on a serial line (RS-485) or TCP on the network
};

// Which board a command goes to, as every program names it:
//   lpt1, lpt2, an I/O address (0x378, 888), /dev/parportN   a parallel port
//   hid                                                      the only HID relay board plugged in
//   hid:SERIAL                                               the HID relay board with that serial
//   hid:usb-BUS-PORT[.PORT...]                               the HID relay board in that USB port (hid:usb-1-2)
//   serial:DEVICE                                            a serial relay board (/dev/ttyUSB0)
//   sim, sim:NAME                                            a simulated board
//   gpio:CHIP:LINES, gpio:CHIP:LINES:active-low              relays on GPIO lines
//   ftdi, ftdi:SERIAL                                        an FTDI bit-bang board: the only one, or by USB serial
//   i2c:BUS:ADDRESS:CHIP, i2c:BUS:ADDRESS:CHIP:active-low    relays on an I2C expander's pins
//   modbus:DEVICE[@BAUD[,8N1]]:UNIT[:FIRST]                   a Modbus RTU board (9600 8N1 unless given)
//   modbus-tcp:HOST[:PORT]:UNIT[:FIRST]                      a Modbus TCP board (port 502; [IPv6])
// A GPIO board's chip and lines as written: the chip is gpiochipN, /dev/gpiochipN or the chip's
// label (pinctrl-bcm2835); each line an offset (17) or a line name (GPIO17), 1 to 8 of them,
// channel n on the n-th. They are looked up in the chip when the board is opened.
struct GpioLines {
    std::string chip;
    std::vector<std::string> lines;
    bool activeLow = false;  // a relay is on while its line is low

    bool operator==(const GpioLines&) const = default;
};

// A serial board's pause after each frame, in milliseconds: boards whose controller takes a frame
// at a time lose the next one when it follows at once (public reports: 10 to 20 ms). At most 50,
// so that eight frames and their pauses stay well inside one transaction's half second.
inline constexpr int DefaultSerialFrameGapMs = 20;
inline constexpr int MaxSerialFrameGapMs = 50;

// The I2C expanders an i2c: board may be: their register maps are in relay/boards/i2c/.
enum class I2cChip {
    Mcp23008,  // MCP23008
    Mcp23017,  // MCP23017, its port A (GPA0..GPA7)
    Pca9554,   // PCA9554/PCA9554A
    Tca6408,   // TCA6408(A), PCA9554's register map
    Pcf8574,   // PCF8574/PCF8574A: quasi-bidirectional pins, no registers
};

// An I2C board as written: the bus (i2c-N, written N or /dev/i2c-N), the chip's 7-bit address
// (0x03..0x77) and its kind; channel n on pin n-1. Nothing answers for the chip until it is opened.
struct I2cExpander {
    int bus = 0;
    int address = 0;
    I2cChip chip = I2cChip::Mcp23008;
    bool activeLow = false;  // a relay is on while its pin is low

    bool operator==(const I2cExpander&) const = default;
};

// A Modbus board's bus and place on it. Channel n is coil FIRST + n - 1 of unit UNIT.
struct ModbusTarget {
    bool tcp = false;
    std::string device;  // RTU: the serial port as given
    int baud = 9600;     // RTU: the line's settings
    char parity = 'N';   // 'N', 'E' or 'O'
    int dataBits = 8;
    int stopBits = 1;
    std::string host;    // TCP: a name or an address (IPv6 without its brackets)
    int port = 502;      // TCP
    int unit = 1;        // 1..247 (TCP: 255 too, a board that is no gateway)
    int first = 0;       // the first coil's address, 0..65535

    bool operator==(const ModbusTarget&) const = default;
};

struct BoardName {
    BoardKind kind = BoardKind::Parallel;
    PortTarget port;      // Parallel
    std::string serial;   // Hid: as written (hidSerialText); Ftdi: the USB serial; empty: the only board plugged in
    std::string usbPort;  // Hid: the USB port it is plugged into, as the kernel names it (1-2, 3-1.4); else empty
    std::string device;   // Serial: the path as given, e.g. /dev/serial/by-id/usb-1a86_...-port0
    std::string sim;      // Simulated: its name; "sim" for plain sim
    int channels = 8;     // Serial, I2c, Ftdi, Modbus: the board's count, given by the user (the board cannot tell)
    int frameGapMs = DefaultSerialFrameGapMs;  // Serial: the pause after each frame
    bool askState = false;                     // Serial: ask the board its state (0xFF) on a read
    GpioLines gpio;       // Gpio
    I2cExpander i2c;      // I2c
    ModbusTarget modbus;  // Modbus


    bool operator==(const BoardName&) const = default;
};

std::optional<BoardName> parseBoardName(std::string_view text, std::string* why = nullptr);
// The name as it is written: "lpt1", "0xd010", "/dev/parport1", "hid:VLM01", "serial:/dev/ttyUSB0",
// "sim", "gpio:gpiochip0:17,27:active-low", "i2c:1:0x20:mcp23008". A serial or I2C board's
// channel count is not part of it.
std::string boardNameText(const BoardName& name);

// Whether a board's channel count is the user's to give (velmoractl --channels, velmorad's
// channels): a serial, FTDI or Modbus board cannot tell how many relays it has, nor an I2C one how
// many of its pins drive one.
bool takesChannelCount(BoardKind kind);

// How many channels a board has that cannot tell (velmoractl --channels, velmorad's channels).
std::optional<int> parseChannelCount(std::string_view text, std::string* why = nullptr);
// A serial board's pause after each frame: 0 (none) to MaxSerialFrameGapMs milliseconds
// (velmoractl --frame-gap, velmorad's frame_gap_ms).
std::optional<int> parseFrameGap(std::string_view text, std::string* why = nullptr);
bool isFrameGap(long long ms);

// A USB port as the kernel names the device in it (/sys/bus/usb/devices/1-2): the bus, '-', and
// the port on each hub from the root down, joined by '.' (1-2, 3-1.4.2).
bool isUsbPort(std::string_view text);

// A HID relay board's serial is the five bytes at the start of its feature report, up to the
// first zero byte. Written as text, letters, digits, '-' and '_' stand for themselves and any
// other byte as %XX, so that every serial is one word and a safe part of a file name.
std::string hidSerialText(std::string_view bytes);
// The bytes a written serial stands for, or nothing when it is no serial (empty, longer than five
// bytes, a character that must be escaped, a zero byte, a bad escape).
std::optional<std::string> hidSerialBytes(std::string_view text);

// An FTDI chip's USB serial as a board's name takes it: 1 to 64 letters, digits, '-' or '_' (FTDI's
// own are eight letters and digits, such as A50285BI).
bool isFtdiSerial(std::string_view serial);

// A simulated board's name: 1 to 32 letters, digits, '-' or '_'. Never a path.
bool isSimName(std::string_view name);

}  // namespace velmora
