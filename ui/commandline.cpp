#include "commandline.h"

#include <algorithm>
#include <tuple>
#include <ostream>

namespace velmora {

namespace {

const char* const Usage =
    "Usage: velmora [--lpt1 PORT] [--lpt2 PORT] [--follow]\n"
    "Switches the relays of a relay board, on a parallel port's data lines or on USB, in a window.\n"
    "\n"
    "  --lpt1 PORT     the port behind the menu's \"LPT 1\" (default lpt1, 0x378)\n"
    "  --lpt2 PORT     the port behind the menu's \"LPT 2\" (default lpt2, 0x278)\n"
    "  --follow        share the port with other programs (velmoractl, velmorad): show what the\n"
    "                  port holds, and let a channel's button change that channel alone\n"
    "  -h, --help      show this help and exit\n"
    "  -V, --version   show the version and exit\n"
    "\n"
    "PORT is lpt1, lpt2, a parallel port's I/O address (0xd010) or a ppdev device (/dev/parport1);\n"
    "or a board: hid (the only USB HID relay board), hid:SERIAL (hid:VLM01), hid:usb-PORT (a HID\n"
    "board without a serial, by its USB port: hid:usb-1-2), serial:DEVICE (serial:/dev/ttyUSB0,\n"
    "8 channels), ftdi or ftdi:SERIAL (an FTDI bit-bang board), sim or sim:NAME (a simulated\n"
    "board, to try without one), gpio:CHIP:LINES[:active-low] (relays on GPIO lines,\n"
    "gpio:gpiochip0:17,27; held while it runs), i2c:BUS:ADDRESS:CHIP[:active-low] (an I2C\n"
    "expander's pins, i2c:1:0x20:mcp23008; 8 channels), modbus:DEVICE:UNIT or\n"
    "modbus-tcp:HOST:UNIT (a Modbus RTU or TCP board's coils, 8 channels).\n"
    "'velmoractl list' shows the ports and boards found, such as a PCIe card's. Qt's own options\n"
    "(-platform, -style, ...) are taken too.\n";

// Options Qt's application object takes (QGuiApplication, QApplication, the xcb plugin).
bool isQtFlag(const std::string& name)
{
    return name == "reverse" || name == "widgetcount" || name == "nograb" || name == "dograb" || name == "sync";
}

bool isQtOption(std::string name)
{
    static const char* const known[] = {"platform", "platformpluginpath", "platformtheme", "plugin", "qmljsdebugger",
                                        "qwindowgeometry", "qwindowicon", "qwindowtitle", "reverse", "session",
                                        "style", "stylesheet", "widgetcount", "display", "geometry", "name", "title",
                                        "visual", "ncols", "cmap", "nograb", "dograb", "sync", "fn", "font", "bg",
                                        "background", "fg", "foreground", "btn", "button", "im", "inputstyle"};
    name = name.substr(0, name.find('='));
    return std::any_of(std::begin(known), std::end(known), [&](const char* k) { return name == k; });
}

}  // namespace

std::optional<int> parseWindowOptions(const std::vector<std::string>& args, WindowPorts& ports, std::ostream& out,
                                      std::ostream& err)
{
    auto bad = [&](const std::string& why) {
        err << "velmora: " << why << "\nTry 'velmora --help' for more information.\n";
        return 2;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") {
            out << Usage;
            return 0;
        }
        if (arg == "-V" || arg == "--version") {
            out << "velmora " VELMORA_VERSION "\n";
            return 0;
        }
        if (arg == "--follow") {
            ports.follow = true;
            continue;
        }
        // --lpt1 PORT, --lpt1=PORT, and the same for --lpt2.
        const std::string name = arg.substr(0, arg.find('='));
        if (name == "--lpt1" || name == "--lpt2") {
            std::string value;
            if (arg == name) {
                if (i + 1 >= args.size())
                    return bad("option " + name + " needs a port");
                value = args[++i];
            } else {
                value = arg.substr(name.size() + 1);
            }
            std::string why;
            const auto board = parseBoardName(value, &why);
            if (!board)
                return bad(name + ": " + why);
            auto& slot = name == "--lpt1" ? ports.lpt1Board : ports.lpt2Board;
            if (board->kind == BoardKind::Parallel) {
                (name == "--lpt1" ? ports.lpt1 : ports.lpt2) = board->port;
                slot.reset();
            } else {
                slot = board;
            }
            continue;
        }
        if (const std::string qtName = arg.size() > 1 && arg[0] == '-' ? arg.substr(arg.find_first_not_of('-')) : "";
            isQtOption(qtName)) {
            // Qt's; QApplication takes it and its value.
            if (qtName.find('=') == std::string::npos && !isQtFlag(qtName))
                ++i;
            continue;
        }
        if (!arg.empty() && arg[0] == '-')
            return bad("unknown option '" + arg + "'");
        return bad("unexpected argument '" + arg + "'");
    }
    return std::nullopt;
}

std::optional<int> resolveWindowPorts(WindowPorts& ports, const std::vector<KernelPort>& kernelPorts,
                                      const std::function<std::string(const std::string&)>& checkDevice,
                                      std::ostream& err)
{
    for (auto [target, option, board] : {std::tuple{&ports.lpt1, "--lpt1", &ports.lpt1Board},
                                         std::tuple{&ports.lpt2, "--lpt2", &ports.lpt2Board}}) {
        if (*board)
            continue;  // found by the board itself, at its first use
        std::string why;
        if (!target->device.empty()) {
            why = checkDevice(target->device);
            target->address = kernelAddressOf(target->device, kernelPorts);
            if (why.empty() && target->address == 0)
                why = "the kernel lists no base address for " + target->device + " in /proc/sys/dev/parport";
        } else if (!isParallelPortAddress(target->address, kernelPorts)) {
            why = notAParallelPort(target->address);
        }
        if (!why.empty()) {
            err << "velmora: " << option << ": " << why << "\n";
            return 2;
        }
    }
    if (!ports.lpt1Board && !ports.lpt2Board && ports.lpt1.address == ports.lpt2.address && ports.lpt1 != ports.lpt2) {
        err << "velmora: --lpt1 and --lpt2 name two devices at one address\n";
        return 2;
    }
    return std::nullopt;
}

}  // namespace velmora
