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

void whyNothing(std::ostream& out, bool parportLoaded, bool gpioLooked, bool ftdiLooked)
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

}  // namespace

void printList(std::ostream& out, std::ostream& err, bool json, const std::vector<KernelPort>& ports,
               const std::vector<HidBoardFound>& hidBoards, bool parportLoaded,
               const std::optional<std::vector<GpioChipFound>>& gpioChips,
               const std::optional<std::vector<FtdiChip>>& ftdiChips)
{
    const bool nothing = ports.empty() && hidBoards.empty() && (!gpioChips || gpioChips->empty())
        && (!ftdiChips || ftdiChips->empty());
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
        const bool asked = !b.serial.empty();
        if (json) {
            out << (i++ ? ", " : "") << "{\"kind\": \"hid\", \"board\": " << (asked ? jsonString("hid:" + b.serial) : "null")
                << ", \"device\": " << jsonString(b.node) << ", \"serial\": " << (asked ? jsonString(b.serial) : "null")
                << ", \"channel_count\": " << b.channels
                << ", \"name\": " << (asked ? jsonString("USB relay board " + b.serial) : "null");
            if (!asked)
                out << ", \"problem\": " << jsonString(b.problem);
            out << "}";
        } else if (asked) {
            out << "hid:" << b.serial << "\t" << b.node << "\t" << b.channels << " channels\tUSB relay board " << b.serial << "\n";
        } else {
            out << "hid\t" << b.node << "\t" << b.channels << " channels\tcannot be asked for its serial: " << b.problem << "\n";
        }
    }
    if (gpioChips)
        for (const GpioChipFound& chip : *gpioChips)
            printGpioChip(out, json, chip, i++ == 0);
    if (ftdiChips)
        for (const FtdiChip& chip : *ftdiChips)
            printFtdiChip(out, json, chip, i++ == 0);
    if (json)
        out << "]\n";
    if (nothing)
        whyNothing(json ? err : out, parportLoaded, gpioChips.has_value(), ftdiChips.has_value());
}

}  // namespace velmora::ctl
