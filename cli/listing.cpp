#include "listing.h"

#include <nlohmann/json.hpp>

#include "boards/boardname.h"

#include <cstdio>
#include <ostream>

namespace velmora::ctl {

std::string jsonString(const std::string& text)
{
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

void whyNothing(std::ostream& out, bool parportLoaded, bool gpioLooked, bool i2cLooked, bool ftdiLooked)
{
    out << "No relay board found.\n";
    if (parportLoaded)
        out << "Parallel ports: none; the kernel's drivers are loaded but drive no port. A card at another address "
               "needs 'sudo modprobe parport_pc io=0xADDRESS irq=none'.\n";
    else
        out << "Parallel ports: none; /proc/sys/dev/parport is missing, so the kernel's parallel-port drivers are not "
               "loaded. Load them with 'sudo modprobe parport_pc ppdev'.\n";
    out << "USB HID relay boards (USB id 16c0:05df, USBRelay1 to USBRelay8): none is plugged in.\n"
           "Serial relay boards answer nothing and cannot be looked for: name one with --port serial:/dev/ttyUSB0.\n"
           "To try everything without a board: --port sim, a simulated board.\n";
    if (gpioLooked)
        out << "GPIO chips (/dev/gpiochip*): none; relays on GPIO lines are named gpio:CHIP:LINES.\n";
    if (i2cLooked)
        out << "I2C buses (/dev/i2c-*): none; load i2c-dev ('sudo modprobe i2c-dev') to see them.\n";
    if (ftdiLooked)
        out << "FTDI bit-bang boards (USB id 0403:6001, FT245R or FT232R): none is plugged in.\n";
}

// "ftdi:A50285BI  /dev/bus/usb/001/002  FT245R USB FIFO": a chip, and the name that switches it.
void printFtdiChip(std::ostream& out, bool json, const FtdiChip& chip, bool first)
{
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", chip.bus, chip.address);
    const bool named = chip.problem.empty() && isFtdiSerial(chip.serial);
    if (!json) {
        out << (named ? "ftdi:" + chip.serial : std::string("ftdi")) << "\t" << node << "\t";
        if (!chip.problem.empty())
            out << "cannot be asked for its serial: " << chip.problem << "\n";
        else
            out << (chip.description.empty() ? std::string("FTDI chip") : chip.description)
                << (named ? std::string() : "\tno serial to name it by: 'ftdi' takes it while it is the only one") << "\n";
        return;
    }
    out << (first ? "" : ", ") << "{\"kind\": \"ftdi\", \"board\": " << (named ? jsonString("ftdi:" + chip.serial) : "null")
        << ", \"device\": " << jsonString(node) << ", \"serial\": " << (chip.problem.empty() ? jsonString(chip.serial) : "null")
        << ", \"description\": " << (chip.problem.empty() ? jsonString(chip.description) : "null");
    if (!chip.problem.empty())
        out << ", \"problem\": " << jsonString(chip.problem);
    out << "}";
}

// "17 GPIO17 (velmorad)": a line, and who holds it.
std::string lineText(const GpioLineFound& line)
{
    std::string text = std::to_string(line.offset);
    if (!line.name.empty())
        text += " " + line.name;
    if (line.used)
        text += " (in use by " + (line.consumer.empty() ? std::string("the kernel") : line.consumer) + ")";
    return text;
}

void printGpioChip(std::ostream& out, bool json, const GpioChipFound& chip, bool first)
{
    if (!json) {
        out << chip.name << "\t" << chip.device << "\t";
        if (!chip.problem.empty()) {
            out << "cannot be asked for its lines: " << chip.problem << "\n";
            return;
        }
        out << chip.lines.size() << " lines\t" << chip.label << "\n";
        std::string named;
        for (const GpioLineFound& line : chip.lines) {
            if (!line.name.empty() || line.used)
                named += (named.empty() ? "" : ", ") + lineText(line);
        }
        if (!named.empty())
            out << "  lines: " << named << "\n";
        return;
    }
    out << (first ? "" : ", ") << "{\"kind\": \"gpio\", \"chip\": " << jsonString(chip.name) << ", \"device\": "
        << jsonString(chip.device) << ", \"label\": " << (chip.problem.empty() ? jsonString(chip.label) : "null");
    if (!chip.problem.empty()) {
        out << ", \"problem\": " << jsonString(chip.problem) << "}";
        return;
    }
    out << ", \"line_count\": " << chip.lines.size() << ", \"lines\": [";
    for (std::size_t i = 0; i < chip.lines.size(); ++i) {
        const GpioLineFound& line = chip.lines[i];
        out << (i ? ", " : "") << "{\"offset\": " << line.offset << ", \"name\": "
            << (line.name.empty() ? "null" : jsonString(line.name)) << ", \"used\": " << (line.used ? "true" : "false")
            << ", \"consumer\": " << (line.used && !line.consumer.empty() ? jsonString(line.consumer) : "null") << "}";
    }
    out << "]}";
}

// "i2c-1	/dev/i2c-1	I2C bus	bcm2835 (i2c@7e804000)	boards: i2c:1:ADDRESS:CHIP".
void printI2cBus(std::ostream& out, bool json, const I2cBusFound& bus, bool first)
{
    const std::string name = "i2c:" + std::to_string(bus.number) + ":ADDRESS:CHIP";
    if (!json) {
        out << "i2c-" << bus.number << "\t" << bus.device << "\tI2C bus\t" << (bus.adapter.empty() ? "?" : bus.adapter);
        if (bus.problem.empty())
            out << "\tboards: " << name << "\n";
        else
            out << "\tcannot be opened: " << bus.problem << "\n";
        return;
    }
    out << (first ? "" : ", ") << "{\"kind\": \"i2c\", \"bus\": " << bus.number << ", \"device\": " << jsonString(bus.device)
        << ", \"adapter\": " << (bus.adapter.empty() ? "null" : jsonString(bus.adapter)) << ", \"board\": " << jsonString(name);
    if (!bus.problem.empty())
        out << ", \"problem\": " << jsonString(bus.problem);
    out << "}";
}

}  // namespace

void printList(std::ostream& out, std::ostream& err, bool json, const std::vector<KernelPort>& ports,
               const std::vector<HidBoardFound>& hidBoards, bool parportLoaded,
               const std::optional<std::vector<GpioChipFound>>& gpioChips,
               const std::optional<std::vector<I2cBusFound>>& i2cBuses,
               const std::optional<std::vector<FtdiChip>>& ftdiChips)
{
    const bool nothing = ports.empty() && hidBoards.empty() && (!gpioChips || gpioChips->empty())
        && (!i2cBuses || i2cBuses->empty()) && (!ftdiChips || ftdiChips->empty());
    if (json)
        out << "[";
    std::size_t i = 0;
    for (const KernelPort& p : ports) {
        const bool ours = p.baseAddress == Lpt1Address || p.baseAddress == Lpt2Address;
        if (json) {
            out << (i++ ? ", " : "") << "{\"device\": " << jsonString("/dev/" + p.name) << ", \"address\": " << p.baseAddress
                << ", \"name\": " << (ours ? jsonString(portName(p.baseAddress)) : "null") << "}";
        } else {
            out << "/dev/" << p.name << "\t" << hexAddress(p.baseAddress);
            if (ours)
                out << "\t" << portName(p.baseAddress);
            out << "\n";
        }
    }
    for (const HidBoardFound& b : hidBoards) {
        const bool asked = b.problem.empty();
        // The name that selects it, as the search decided (a list made without one: its serial).
        const std::string name = !b.name.empty() ? b.name : asked && !b.serial.empty() && b.note.empty() ? "hid:" + b.serial : "";
        const std::string title = name.rfind("hid:usb-", 0) == 0 ? "USB relay board in USB port " + b.usbPort
            : b.serial.empty() ? std::string("USB relay board") : "USB relay board " + b.serial;
        if (json) {
            out << (i++ ? ", " : "") << "{\"kind\": \"hid\", \"board\": " << (name.empty() ? "null" : jsonString(name))
                << ", \"device\": " << jsonString(b.node) << ", \"serial\": " << (asked && !b.serial.empty() ? jsonString(b.serial) : "null")
                << ", \"channel_count\": " << b.channels << ", \"name\": " << (asked ? jsonString(title) : "null");
            if (!b.usbPort.empty())
                out << ", \"usb_port\": " << jsonString(b.usbPort);
            if (!asked)
                out << ", \"problem\": " << jsonString(b.problem);
            if (!b.note.empty())
                out << ", \"note\": " << jsonString(b.note);
            out << "}";
        } else if (asked) {
            out << (name.empty() ? "-" : name) << "\t" << b.node << "\t" << b.channels << " channels\t" << title
                << (b.note.empty() ? "" : ": " + b.note) << "\n";
        } else {
            out << (name.empty() ? "hid" : name) << "\t" << b.node << "\t" << b.channels
                << " channels\tcannot be asked for its serial: " << b.problem << "\n";
        }
    }
    if (gpioChips)
        for (const GpioChipFound& chip : *gpioChips)
            printGpioChip(out, json, chip, i++ == 0);
    if (i2cBuses)
        for (const I2cBusFound& bus : *i2cBuses)
            printI2cBus(out, json, bus, i++ == 0);
    if (ftdiChips)
        for (const FtdiChip& chip : *ftdiChips)
            printFtdiChip(out, json, chip, i++ == 0);
    if (json)
        out << "]\n";
    if (nothing)
        whyNothing(json ? err : out, parportLoaded, gpioChips.has_value(), i2cBuses.has_value(), ftdiChips.has_value());
}

}  // namespace velmora::ctl
