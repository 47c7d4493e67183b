#include "velmoractl.h"

#include "relayoutput.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

namespace velmora::ctl {

namespace {

const char* const Usage =
    "Usage: velmoractl [--port PORT] [--format text|json] COMMAND [ARGS]\n"
    "Switches the relays of a relay board wired to a parallel port's data lines.\n"
    "Every write carries all eight channels as one byte; channel N is data line D(N-1).\n"
    "\n"
    "Commands:\n"
    "  get              print the data register (0x81) and the channels that are on (1 8)\n"
    "  set BYTE         write a whole byte, 0..255 (decimal or 0x..)\n"
    "  on N...          switch channels on (1..8), keeping the others as they are\n"
    "  off N...         switch channels off, keeping the others\n"
    "  toggle N...      switch channels over, keeping the others\n"
    "  all-on           switch all eight channels on\n"
    "  all-off          switch all eight channels off\n"
    "  pulse N MS       switch channel N on for MS milliseconds (1..60000), then off\n"
    "  list             list the parallel ports the kernel knows\n"
    "\n"
    "Options:\n"
    "  -p, --port PORT    lpt1 (default, 0x378), lpt2 (0x278), an I/O address (0x3bc, 956)\n"
    "                     or a ppdev device (/dev/parport1)\n"
    "  -f, --format FMT   output of get and list: text (default) or json\n"
    "  -h, --help         show this help and exit\n"
    "  -V, --version      show the version and exit\n"
    "\n"
    "Exit status: 0 done, 1 the port failed, 2 bad usage (nothing was written).\n"
    "Without root, join the group lp and load the drivers: sudo modprobe parport_pc ppdev\n";

struct UsageFailure {
    std::string message;
};

// Whole-string numbers only: "12x", "", "+3" and "0x" are refused.
std::optional<long> parseNumber(const std::string& text, bool allowHex)
{
    int base = 10;
    std::string_view digits = text;
    if (allowHex && digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value < 0)
        return std::nullopt;
    return value;
}

long number(const std::string& text, const char* what, long low, long high, bool allowHex)
{
    const auto value = parseNumber(text, allowHex);
    if (!value || *value < low || *value > high) {
        throw UsageFailure{std::string(what) + " must be " + (allowHex ? "a number " : "a whole number ")
                           + "from " + std::to_string(low) + " to " + std::to_string(high) + ", not '" + text + "'"};
    }
    return *value;
}

int channel(const std::string& text) { return static_cast<int>(number(text, "a channel", 1, 8, false)); }

PortTarget parsePort(const std::string& text)
{
    PortTarget target;
    if (text == "lpt1" || text == "LPT1")
        target.address = Lpt1Address;
    else if (text == "lpt2" || text == "LPT2")
        target.address = Lpt2Address;
    else if (!text.empty() && text[0] == '/') {
        target.address = 0;
        target.device = text;
    } else {
        const auto value = parseNumber(text, true);
        if (!value || *value < 1 || *value > 0xFFFF)
            throw UsageFailure{"--port takes lpt1, lpt2, an I/O address (0x378, 888) or a device (/dev/parport0), not '"
                               + text + "'"};
        target.address = static_cast<int>(*value);
    }
    return target;
}

struct Command {
    std::string name;
    std::vector<int> channels;
    int byte = 0;
    long milliseconds = 0;
    PortTarget port;
    bool json = false;
};

// Reads the options and the command; throws UsageFailure on anything it cannot take.
Command parse(const std::vector<std::string>& args, bool& exitEarly, std::ostream& out)
{
    Command command;
    std::size_t i = 0;
    auto optionValue = [&](const std::string& arg, const std::string& longName) -> std::string {
        if (arg.rfind(longName + "=", 0) == 0)
            return arg.substr(longName.size() + 1);
        if (i + 1 >= args.size())
            throw UsageFailure{"option " + arg + " needs a value"};
        return args[++i];
    };
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") {
            out << Usage;
            exitEarly = true;
            return command;
        }
        if (arg == "-V" || arg == "--version") {
            out << "velmoractl " VELMORA_VERSION "\n";
            exitEarly = true;
            return command;
        }
        if (arg == "-p" || arg == "--port" || arg.rfind("--port=", 0) == 0) {
            command.port = parsePort(optionValue(arg, "--port"));
        } else if (arg == "-f" || arg == "--format" || arg.rfind("--format=", 0) == 0) {
            const std::string format = optionValue(arg, "--format");
            if (format != "text" && format != "json")
                throw UsageFailure{"--format takes text or json, not '" + format + "'"};
            command.json = format == "json";
        } else if (arg == "--") {
            ++i;
            break;
        } else if (!arg.empty() && arg[0] == '-') {
            throw UsageFailure{"unknown option '" + arg + "'"};
        } else {
            break;
        }
    }
    if (i >= args.size())
        throw UsageFailure{"no command given"};
    command.name = args[i++];
    const std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
    auto expect = [&](std::size_t count, const char* form) {
        if (rest.size() != count)
            throw UsageFailure{command.name + " takes " + form + (rest.size() < count ? "; missing argument" : "; too many arguments")};
    };

    if (command.name == "get" || command.name == "all-on" || command.name == "all-off" || command.name == "list") {
        expect(0, "no arguments");
    } else if (command.name == "set") {
        expect(1, "one byte (0..255)");
        command.byte = static_cast<int>(number(rest[0], "a byte", 0, 255, true));
    } else if (command.name == "on" || command.name == "off" || command.name == "toggle") {
        if (rest.empty())
            throw UsageFailure{command.name + " takes one or more channels (1..8); missing argument"};
        for (const auto& text : rest)
            command.channels.push_back(channel(text));
    } else if (command.name == "pulse") {
        expect(2, "a channel (1..8) and a length in milliseconds (1..60000)");
        command.channels.push_back(channel(rest[0]));
        command.milliseconds = number(rest[1], "the pulse length in milliseconds", 1, 60000, false);
    } else {
        throw UsageFailure{"unknown command '" + command.name + "'"};
    }
    return command;
}

std::string hexByte(int value)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", value);
    return buf;
}

void printByte(std::ostream& out, const Command& command, const PortTarget& target, int value)
{
    std::vector<int> on;
    for (int n = 1; n <= ChannelCount; ++n)
        if (value & channelWeight(n))
            on.push_back(n);
    if (command.json) {
        out << "{\"port\": \"" << (target.device.empty() ? portName(target.address) : target.device)
            << "\", \"address\": " << target.address << ", \"byte\": " << value << ", \"channels\": [";
        for (std::size_t i = 0; i < on.size(); ++i)
            out << (i ? ", " : "") << on[i];
        out << "]}\n";
        return;
    }
    out << hexByte(value) << "\n";
    for (std::size_t i = 0; i < on.size(); ++i)
        out << (i ? " " : "") << on[i];
    out << "\n";
}

void printPorts(std::ostream& out, const Command& command, const std::vector<KernelPort>& ports)
{
    if (command.json)
        out << "[";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const KernelPort& p = ports[i];
        const bool ours = p.baseAddress == Lpt1Address || p.baseAddress == Lpt2Address;
        if (command.json) {
            out << (i ? ", " : "") << "{\"device\": \"/dev/" << p.name << "\", \"address\": " << p.baseAddress
                << ", \"name\": " << (ours ? "\"" + portName(p.baseAddress) + "\"" : "null") << "}";
        } else {
            out << "/dev/" << p.name << "\t" << hexAddress(p.baseAddress);
            if (ours)
                out << "\t" << portName(p.baseAddress);
            out << "\n";
        }
    }
    if (command.json)
        out << "]\n";
}

int execute(const Command& command, Environment& env)
{
    if (command.name == "list") {
        printPorts(env.out, command, env.listPorts());
        return Ok;
    }
    PortTarget target = command.port;
    if (!target.device.empty()) {
        // Name the device's port by its address where the kernel tells it.
        const std::string device = std::filesystem::path(target.device).filename().string();
        for (const KernelPort& p : env.listPorts())
            if (p.name == device)
                target.address = p.baseAddress;
    }
    const std::unique_ptr<PortIo> port = env.openPort(target);
    RelayOutput relays(*port);
    relays.SelectPort(target.address);
    auto fail = [&](const PortError& error) {
        env.err << "velmoractl: " << describe(error) << "\n";
        return PortFailure;
    };
    auto write = [&]() -> int {
        if (const PortResult result = relays.WriteOutput())
            return fail(*result);
        return Ok;
    };

    if (command.name == "set" || command.name == "all-on" || command.name == "all-off") {
        relays.SetAllChannels(command.name == "set" ? command.byte : command.name == "all-on" ? 255 : 0);
        return write();
    }

    std::uint8_t current = 0;
    if (const PortResult result = port->readData(target.address, current))
        return fail(*result);
    relays.SetAllChannels(current);
    if (command.name == "get") {
        printByte(env.out, command, target, current);
        return Ok;
    }

    // Only a channel that is off gains its weight and only one that is on loses it, so the value
    // stays a byte however often a channel is named.
    auto switchTo = [&](int n, bool on) {
        const bool isOn = relays.RelayValue() & channelWeight(n);
        if (on && !isOn)
            relays.SwitchChannelOn(n);
        else if (!on && isOn)
            relays.SwitchChannelOff(n);
    };
    if (command.name == "pulse") {
        const int n = command.channels.front();
        switchTo(n, true);
        if (const int status = write())
            return status;
        env.sleep(std::chrono::milliseconds(command.milliseconds));
        switchTo(n, false);
        return write();
    }
    for (int n : command.channels) {
        const bool on = command.name == "on" || (command.name == "toggle" && !(relays.RelayValue() & channelWeight(n)));
        switchTo(n, on);
    }
    return write();
}

}  // namespace

int run(const std::vector<std::string>& args, Environment& env)
{
    Command command;
    try {
        bool exitEarly = false;
        command = parse(args, exitEarly, env.out);
        if (exitEarly)
            return Ok;
    } catch (const UsageFailure& failure) {
        env.err << "velmoractl: " << failure.message << "\nTry 'velmoractl --help' for more information.\n";
        return UsageError;
    }
    return execute(command, env);
}

int runOnSystem(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    Environment env{
        [](const PortTarget& target) -> std::unique_ptr<PortIo> {
            LinuxPortConfig config;
            config.fixedDevice = target.device;
            return std::make_unique<LinuxPortIo>(config);
        },
        [] { return listKernelPorts(); },
        [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); },
        out,
        err,
    };
    return run(args, env);
}

}  // namespace velmora::ctl
