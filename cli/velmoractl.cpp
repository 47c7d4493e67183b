#include "velmoractl.h"

#include "boards/claimtimer.h"

#include "boards/boards.h"
#include "boards/daemon/daemonboard.h"
#include "boards/daemon/daemonsocket.h"
#include "listing.h"
#include "boards/parallel/parallelboard.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>

namespace velmora::ctl {

namespace {

const char* const Usage =
    "Usage: velmoractl [--port PORT] [--channels N] [--format text|json] COMMAND [ARGS]\n"
    "Switches the relays of a relay board: on a parallel port's data lines, a USB HID relay board,\n"
    "a USB serial relay board, relays on GPIO lines or an I2C expander, or a simulated one.\n"
    "Every write carries all channels as one byte; channel N is bit N-1 (data line D(N-1)).\n"
    "\n"
    "Commands:\n"
    "  get              print the state (0x81) and the channels that are on (1 8)\n"
    "  set BYTE         write a whole byte, 0..255 (decimal or 0x..)\n"
    "  on N...          switch channels on (1..8), keeping the others as they are\n"
    "  off N...         switch channels off, keeping the others\n"
    "  toggle N...      switch channels over, keeping the others\n"
    "  all-on           switch all the board's channels on\n"
    "  all-off          switch all the board's channels off\n"
    "  pulse N MS       switch channel N on for MS milliseconds (1..60000), then off\n"
    "  inputs           print the levels of the five input lines, 1 = high (pins 10 11 12 13 15)\n"
    "  list             list the parallel ports, USB HID relay boards, GPIO chips and I2C buses\n"
    "                   (Modbus boards are not looked for: name one with --port)\n"
    "\n"
    "Options:\n"
    "  -p, --port PORT    lpt1 (default, 0x378), lpt2 (0x278), an I/O address (0x3bc, 956),\n"
    "                     a ppdev device (/dev/parport1), hid (the only USB HID relay board),\n"
    "                     hid:SERIAL (hid:VLM01), hid:usb-PORT (a HID board without a serial,\n"
    "                     by its USB port: hid:usb-1-2), serial:DEVICE (serial:/dev/ttyUSB0),\n"
    "                     sim or sim:NAME (a simulated board, no hardware),\n"
    "                     gpio:CHIP:LINES[:active-low] (relays on GPIO lines: gpio:gpiochip0:17,27),\n"
    "                     i2c:BUS:ADDRESS:CHIP[:active-low] (an I2C expander: i2c:1:0x20:mcp23008;\n"
    "                     chips mcp23008, mcp23017, pca9554, tca6408, pcf8574),\n"
    "                     modbus:DEVICE[@BAUD[,8N1]]:UNIT[:FIRST] (Modbus RTU: modbus:/dev/ttyUSB0:1),\n"
    "                     modbus-tcp:HOST[:PORT]:UNIT[:FIRST] (Modbus TCP: modbus-tcp:192.0.2.7:1)\n"
    "  -c, --channels N   a serial, I2C, FTDI or Modbus board's channel count, 1..8 (default 8)\n"
    "      --frame-gap MS a serial board's pause after each frame, 0..50 ms (default 20)\n"
    "      --ask-state    ask a serial board its state (0xFF) for get; without an answer\n"
    "                     within 150 ms, what velmora's programs last wrote is given\n"
    "  -f, --format FMT   output of get, inputs and list: text (default) or json\n"
    "      --hold         a GPIO board without velmorad: keep its lines after the command until\n"
    "                     a signal (Ctrl-C, SIGTERM), then switch its relays off and exit 128+N\n"
    "  -h, --help         show this help and exit\n"
    "  -V, --version      show the version and exit\n"
    "\n"
    "Exit status: 0 done, 1 the port or board failed, 2 bad usage (nothing was written).\n"
    "Without root, join the group lp and load the drivers: sudo modprobe parport_pc ppdev\n"
    "(a serial board: the group dialout too; an I2C board: the group i2c where the system has it).\n"
    "A board that a running velmorad serves is switched through velmorad (its local socket,\n"
    "root and the group lp): its limits, interlocks and pulses apply, its history says CLI.\n"
    "A GPIO board keeps its relays only while a program holds its lines: velmoractl reads it\n"
    "and pulses it; switching it for good is velmorad's job, which holds the lines all along.\n";

// Thrown for anything the user has to change on the command line. `run` prints the message and
// returns UsageError, which the help text says means that nothing was written, so it must be
// thrown before the first write.
struct UsageFailure {
    std::string message;
};

// Unwraps a parser's result or throws its explanation. `why` is a reference, so a caller may pass
// the very string that the parser fills in the same call: it is read only after both arguments
// have been evaluated.
template <typename T>
T required(std::optional<T> value, const std::string& why)
{
    if (!value)
        throw UsageFailure{why};
    return *value;
}

int channel(const std::string& text)
{
    std::string why;
    return required(parseChannel(text, &why), why);
}

struct Command {
    std::string name;
    std::vector<int> channels;
    std::uint8_t byte = 0;
    int milliseconds = 0;
    BoardName board;
    bool channelCountGiven = false;
    bool serialOptionGiven = false;  // --frame-gap or --ask-state
    bool json = false;
    bool hold = false;  // --hold: a GPIO board's lines kept until a signal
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
            std::string why;
            const BoardName given = command.board;
            const auto board = parseBoardName(optionValue(arg, "--port"), &why);
            command.board = required(board, "--port: " + why);
            command.board.channels = given.channels;
            command.board.frameGapMs = given.frameGapMs;
            command.board.askState = given.askState;
        } else if (arg == "-c" || arg == "--channels" || arg.rfind("--channels=", 0) == 0) {
            std::string why;
            const auto count = parseChannelCount(optionValue(arg, "--channels"), &why);
            command.board.channels = required(count, "--channels: " + why);
            command.channelCountGiven = true;
        } else if (arg == "--frame-gap" || arg.rfind("--frame-gap=", 0) == 0) {
            std::string why;
            const auto gap = parseFrameGap(optionValue(arg, "--frame-gap"), &why);
            command.board.frameGapMs = required(gap, "--frame-gap: " + why);
            command.serialOptionGiven = true;
        } else if (arg == "--ask-state") {
            command.board.askState = true;
            command.serialOptionGiven = true;
        } else if (arg == "--hold") {
            command.hold = true;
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
    if (command.channelCountGiven && !takesChannelCount(command.board.kind))
        throw UsageFailure{"--channels is for a serial board (--port serial:DEVICE), an I2C one (i2c:BUS:ADDRESS:CHIP), an "
                           "FTDI board (ftdi, ftdi:SERIAL) or a Modbus one (modbus:..., modbus-tcp:...), which cannot tell "
                           "their count; other boards tell their own"};
    if (command.serialOptionGiven && command.board.kind != BoardKind::Serial)
        throw UsageFailure{"--frame-gap and --ask-state are for a serial board (--port serial:DEVICE); other boards "
                           "answer every command"};
    if (command.hold && command.board.kind != BoardKind::Gpio)
        throw UsageFailure{"--hold is for a GPIO board (--port gpio:CHIP:LINES), whose relays last only while a "
                           "program holds its lines; other boards keep theirs"};
    if (i >= args.size())
        throw UsageFailure{"no command given"};
    command.name = args[i++];
    const std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
    auto expect = [&](std::size_t count, const char* form) {
        if (rest.size() != count)
            throw UsageFailure{command.name + " takes " + form + (rest.size() < count ? "; missing argument" : "; too many arguments")};
    };

    if (command.name == "get" || command.name == "all-on" || command.name == "all-off" || command.name == "list"
        || command.name == "inputs") {
        expect(0, "no arguments");
    } else if (command.name == "set") {
        expect(1, "one byte (0..255)");
        std::string why;
        command.byte = required(parseByte(rest[0], &why), why);
    } else if (command.name == "on" || command.name == "off" || command.name == "toggle") {
        if (rest.empty())
            throw UsageFailure{command.name + " takes one or more channels (1..8); missing argument"};
        for (const auto& text : rest)
            command.channels.push_back(channel(text));
    } else if (command.name == "pulse") {
        expect(2, "a channel (1..8) and a length in milliseconds (1..60000)");
        command.channels.push_back(channel(rest[0]));
        std::string why;
        command.milliseconds = required(parsePulseMs(rest[1], &why), why);
    } else {
        throw UsageFailure{"unknown command '" + command.name + "'"};
    }
    if (command.hold && (command.name == "get" || command.name == "pulse" || command.name == "inputs" || command.name == "list"))
        throw UsageFailure{"--hold is for set, on, off, toggle, all-on and all-off"};
    return command;
}

std::string hexByte(int value)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", value);
    return buf;
}

// The parallel port's get, as it always was.
void printPortByte(std::ostream& out, const Command& command, const PortTarget& target, std::uint8_t value)
{
    const std::vector<int> on = channelsOn(value);
    if (command.json) {
        out << "{\"port\": " << jsonString(target.device.empty() ? portName(target.address) : target.device)
            << ", \"address\": " << target.address << ", \"byte\": " << int(value) << ", \"channels\": [";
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

// Any other board's get: the state and the channels on, and what the state is worth when the
// board cannot report it, or is simulated.
void printBoardState(std::ostream& out, const Command& command, const BoardInfo& info, std::uint8_t value,
                     std::uint8_t knownChannels, StateOrigin origin)
{
    const bool known = origin != StateOrigin::Unknown;
    // Bits outside `knownChannels` are masked away, so that a channel of unknown state is not
    // listed as on. With four channels, origin Unknown, value 0x05 and knownChannels 0x03,
    // channelsOn gets 0x01 and lists channel 1, and the loop below collects channels 3 and 4 as
    // unknown.
    const std::vector<int> on = known || knownChannels ? channelsOn(value & knownChannels) : std::vector<int>{};
    std::vector<int> unknown;
    for (int n = 1; n <= info.channels; ++n)
        if (!(knownChannels & (1u << (n - 1))))
            unknown.push_back(n);
    std::string note;
    // The partly known case has to come before the plain Unknown case, which would otherwise claim
    // that nothing is known. JSON output leaves the note out; there `state`, `unknown_channels`
    // and `simulated` carry the same facts.
    if (!known && knownChannels) {
        note = "unknown for channel";
        for (int n : unknown)
            note += " " + std::to_string(n);
        note += " (the board cannot report its state); the others as last written by velmora's programs";
    } else if (origin == StateOrigin::LastWritten)
        note = "last written by velmora's programs; the board cannot report its state";
    else if (origin == StateOrigin::Unknown)
        note = "unknown: the board cannot report its state, and no write of velmora's programs since start-up is known "
               "to have reached it";
    else if (info.simulated)
        note = "simulated: no relay is switched (the state is in " + info.device + ")";
    if (command.json) {
        out << "{\"port\": " << jsonString(info.title) << ", \"board\": " << jsonString(info.name)
            << ", \"model\": " << jsonString(info.model);
        if (!info.serial.empty())
            out << ", \"serial\": " << jsonString(info.serial);
        // When the origin is Unknown the byte is null even if some channels are known, so a reader
        // cannot mistake the unknown bits for channels that are off. The known channels that are
        // on are still listed.
        out << ", \"channel_count\": " << info.channels << ", \"byte\": " << (known ? std::to_string(value) : "null")
            << ", \"channels\": [";
        for (std::size_t i = 0; i < on.size(); ++i)
            out << (i ? ", " : "") << on[i];
        out << "]";
        if (!known && knownChannels) {
            out << ", \"unknown_channels\": [";
            for (std::size_t i = 0; i < unknown.size(); ++i)
                out << (i ? ", " : "") << unknown[i];
            out << "]";
        }
        out << ", \"state\": "
            << (origin == StateOrigin::Board ? "\"board\"" : origin == StateOrigin::LastWritten ? "\"last_written\"" : "\"unknown\"")
            << ", \"simulated\": " << (info.simulated ? "true" : "false") << "}\n";
        return;
    }
    out << (known ? hexByte(value) : "unknown") << "\n";
    for (std::size_t i = 0; i < on.size(); ++i)
        out << (i ? " " : "") << on[i];
    out << "\n";
    if (!note.empty())
        out << note << "\n";
}

// "1 0 1 1 0" in input order, then "pins 10 11 12 13 15"; or JSON with input, pin and level.
void printInputs(std::ostream& out, const Command& command, const PortTarget& target, std::uint8_t status)
{
    if (command.json) {
        out << "{\"port\": " << jsonString(target.device.empty() ? portName(target.address) : target.device)
            << ", \"address\": " << target.address << ", \"status\": " << int(status) << ", \"inputs\": [";
        for (int k = 1; k <= InputCount; ++k)
            out << (k > 1 ? ", " : "") << "{\"input\": " << k << ", \"pin\": " << InputLines[k - 1].pin
                << ", \"high\": " << (inputHigh(status, k) ? "true" : "false") << "}";
        out << "]}\n";
        return;
    }
    for (int k = 1; k <= InputCount; ++k)
        out << (k > 1 ? " " : "") << (inputHigh(status, k) ? '1' : '0');
    out << "\npins";
    for (const InputLine& line : InputLines)
        out << " " << line.pin;
    out << "\n";
}

// A GPIO board's lines read as inputs: "1 0" in line order, then "lines GPIO5 GPIO6"; or JSON.
void printLineInputs(std::ostream& out, const Command& command, const BoardInfo& info, std::uint8_t status)
{
    const std::vector<std::string>& lines = command.board.gpio.lines;
    if (command.json) {
        out << "{\"board\": " << jsonString(info.name) << ", \"inputs\": [";
        for (std::size_t i = 0; i < lines.size(); ++i)
            out << (i ? ", " : "") << "{\"input\": " << i + 1 << ", \"line\": " << jsonString(lines[i])
                << ", \"high\": " << ((status >> i) & 1 ? "true" : "false") << "}";
        out << "]}\n";
        return;
    }
    for (std::size_t i = 0; i < lines.size(); ++i)
        out << (i ? " " : "") << ((status >> i) & 1 ? '1' : '0');
    out << "\nlines";
    for (const std::string& line : lines)
        out << " " << line;
    out << "\n";
}

// Checks the target before anything is opened: a device must be a ppdev device, and an address
// must be a parallel port, since /dev/port would reach any I/O port of the machine.
PortTarget resolveTarget(const Command& command, Environment& env)
{
    PortTarget target = command.board.port;
    const std::vector<KernelPort> kernelPorts = env.listPorts();
    if (!target.device.empty()) {
        if (const std::string why = env.checkDevice(target.device); !why.empty())
            throw UsageFailure{"--port: " + why};
        // Name the device's port by its address where the kernel tells it.
        target.address = kernelAddressOf(target.device, kernelPorts);
    } else if (!isParallelPortAddress(target.address, kernelPorts)) {
        throw UsageFailure{"--port: " + notAParallelPort(target.address)};
    }
    return target;
}

// A channel or byte beyond a board's channels, or inputs it does not have, are bad usage.
void checkAgainst(const Command& command, const BoardInfo& info)
{
    const std::string has = info.title + " has " + std::to_string(info.channels) + (info.channels == 1 ? " channel" : " channels");
    for (const int n : command.channels)
        if (n > info.channels)
            throw UsageFailure{has + ", not channel " + std::to_string(n) + "; nothing was switched"};
    if (command.name == "set" && (command.byte & ~channelMask(info.channels)))
        throw UsageFailure{has + ": a byte for it is at most " + hexByte(channelMask(info.channels)) + ", not "
                           + hexByte(command.byte) + "; nothing was switched"};
    if (command.name == "inputs" && !info.hasInputs && info.kind != BoardKind::Gpio)
        throw UsageFailure{info.title + " has no input lines; only a parallel port has them"};
}

// A board that is no parallel port, found before anything is sent (checkAgainst).
std::unique_ptr<RelayBoard> openOtherBoard(const Command& command, Environment& env, std::optional<PortError>& failure)
{
    const auto& opener = command.hold && env.openHeldBoard ? env.openHeldBoard : env.openBoard;
    std::unique_ptr<RelayBoard> board = opener ? opener(command.board) : openBoard(command.board);
    auto check = [&](const BoardInfo& info) { checkAgainst(command, info); };
    // The kernel lets go of GPIO lines when velmoractl ends, and what a free line does is up to
    // the chip's driver and the pin's pull: a lasting switch would be left to chance.
    const bool lasting = command.name != "get" && command.name != "pulse" && command.name != "inputs" && !command.hold;
    if (const BoardInfo known = board->info(); known.heldWhileOpen && lasting)
        throw UsageFailure{known.title + " keeps its relays only while a program holds its lines, and velmoractl "
                           "lets go of them when it ends: '" + command.name + "' would leave them to the pins' pull, so "
                           "nothing was switched. Let velmorad hold the board (port = \"" + known.name
                           + "\" in /etc/velmora/velmorad.toml): while it runs, velmoractl's commands for the board "
                           "go through it, as MQTT and HTTP do; without it velmoractl can 'get' it and 'pulse' a "
                           "channel, or hold the lines itself until a signal (--hold)."};
    // What a board tells without being found (its kind, a serial board's count) is checked first.
    if (const BoardInfo known = board->info(); known.channels > 0)
        check(known);
    if ((failure = board->open())) {
        failure->operation = command.name == "get" || command.name == "inputs" ? PortOperation::Read : PortOperation::Write;
        return board;
    }
    check(board->info());
    return board;
}

// The board through a running velmorad that serves it: null when none does (then it is opened
// here), or the exit status when one runs that this command must not go around.
std::unique_ptr<DaemonBoard> throughDaemon(const Command& command, const PortTarget& target, Environment& env,
                                           int& status)
{
    status = Ok;
    if (!env.daemon || command.name == "inputs")  // inputs: the lines' levels, which only the port tells
        return nullptr;
    const std::optional<DaemonLink> link = env.daemon();
    if (!link)
        return nullptr;
    BoardName wanted = command.board;
    if (wanted.kind == BoardKind::Parallel)
        wanted.port = target;
    const DaemonPort found = findInDaemon(*link, wanted);
    switch (found.found) {
    case DaemonPort::Found::NoDaemon:
    case DaemonPort::Found::NotServed: return nullptr;
    case DaemonPort::Found::Refused:
        env.err << "velmoractl: velmorad runs and may serve this board, but it refuses this user: " << found.why
                << ". velmoractl does not go around velmorad to the board; nothing was switched.\n";
        status = PortFailure;
        return nullptr;
    case DaemonPort::Found::Failed:
        env.err << "velmoractl: velmorad runs but did not answer: " << found.why
                << ". velmoractl does not go around it to the board; see 'systemctl status velmorad'.\n";
        status = PortFailure;
        return nullptr;
    case DaemonPort::Found::Untrusted:
        env.err << "velmoractl: velmorad's socket cannot be trusted: " << found.why
                << ". velmoractl neither goes through it nor around it to the board; nothing was switched.\n";
        status = PortFailure;
        return nullptr;
    case DaemonPort::Found::Served: break;
    }
    BoardInfo info;
    if (wanted.kind == BoardKind::Parallel) {
        LinuxPortIo unused{LinuxPortConfig{}};
        info = ParallelBoard(unused, target).info();
    } else {
        // What the board is, as it tells without being opened: it is the daemon's to open.
        info = (env.openBoard ? env.openBoard(command.board) : openBoard(command.board))->info();
    }
    return std::make_unique<DaemonBoard>(*link, found.port, info);
}

// A pulse's end is a promise: a busy or failing board is tried again for a while (waiting 50 ms,
// growing), whatever signal comes meanwhile. The last failure when it never went through.
PortResult endPulse(RelayBoard& board, int channel, Environment& env)
{
    constexpr auto Bound = std::chrono::milliseconds(2000);
    const auto clock = env.now ? env.now : [] { return std::chrono::steady_clock::now(); };
    const auto started = clock();
    std::chrono::milliseconds pause{50};
    for (;;) {
        std::uint8_t written = 0;
        PortResult result = board.update(
            [channel](std::uint8_t current) { return switchChannels(current, Switch::Off, {channel}); }, written);
        // Stops on success, or when the next pause would pass the bound. If each try failed at
        // once, tries would fall at 0, 50, 150, 350, 750, 1150, 1550 and 1950 ms; then 1950 + 400
        // is above 2000 and the last failure is returned.
        if (!result || clock() - started + pause > Bound)
            return result;
        // The returned signal is not used: it only cuts this pause short, and the loop goes on to
        // its next try.
        env.wait(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(400));
    }
}

int execute(const Command& command, Environment& env)
{
    if (command.name == "list") {
        const std::vector<HidBoardFound> hid = env.listHidBoards ? env.listHidBoards() : std::vector<HidBoardFound>{};
        std::optional<std::vector<GpioChipFound>> gpio;
        if (env.listGpioChips)
            gpio = env.listGpioChips();
        std::optional<std::vector<I2cBusFound>> i2c;
        if (env.listI2cBuses)
            i2c = env.listI2cBuses();
        std::optional<std::vector<FtdiChip>> ftdi;
        if (env.listFtdiChips)
            ftdi = env.listFtdiChips();
        printList(env.out, env.err, command.json, env.listPorts(), hid, env.parportLoaded && env.parportLoaded(), gpio, i2c, ftdi);
        return Ok;
    }
    auto fail = [&](const PortError& error) {
        env.err << "velmoractl: " << describe(error) << "\n";
        return PortFailure;
    };
    std::unique_ptr<PortIo> port;
    std::unique_ptr<RelayBoard> board;
    PortTarget target;
    const bool parallel = command.board.kind == BoardKind::Parallel;
    if (parallel)
        target = resolveTarget(command, env);
    int daemonStatus = Ok;
    std::unique_ptr<DaemonBoard> daemon = throughDaemon(command, target, env, daemonStatus);
    if (daemonStatus != Ok)
        return daemonStatus;
    DaemonBoard* viaDaemon = daemon.get();
    if (daemon) {
        if (const PortResult result = daemon->open()) {
            PortError error = *result;
            error.operation = command.name == "get" ? PortOperation::Read : PortOperation::Write;
            return fail(error);
        }
        checkAgainst(command, daemon->info());
        board = std::move(daemon);
    } else if (parallel) {
        port = env.openPort(target);
        board = std::make_unique<ParallelBoard>(*port, target);
    } else {
        std::optional<PortError> failure;
        board = openOtherBoard(command, env, failure);
        if (failure)
            return fail(*failure);
    }
    const BoardInfo info = board->info();
    // A command that did what it was asked may still have something to say (a record not saved).
    auto warn = [&] {
        if (const std::string warning = board->takeWarning(); !warning.empty())
            env.err << "velmoractl: warning: " << warning << "\n";
    };

    // --hold, straight to a GPIO board: the lines stay ours, driven as the command left them,
    // until a signal ends velmoractl; then its relays are switched off before the lines are let go,
    // so that none is left to whatever the pin does once free. Through velmorad, which holds the
    // lines itself, there is nothing to hold.
    auto held = [&](int status) {
        if (status != Ok || !command.hold || viaDaemon)
            return status;
        int signal = 0;
        while (!(signal = env.wait(std::chrono::hours(1)))) {
        }
        if (const PortResult failure = board->write(0)) {
            env.err << "velmoractl: the relays may still be on as the lines are let go: " << describe(*failure) << "\n";
            return static_cast<int>(PortFailure);
        }
        return 128 + signal;
    };
    if (command.name == "set" || command.name == "all-on" || command.name == "all-off") {
        const std::uint8_t all = channelMask(info.channels);
        if (const PortResult result = board->write(command.name == "set" ? command.byte : command.name == "all-on" ? all : 0))
            return fail(*result);
        warn();
        return held(Ok);
    }
    if (command.name == "inputs") {
        std::uint8_t status = 0;
        if (const PortResult result = board->readInputs(status))
            return fail(*result);
        if (info.kind == BoardKind::Gpio)
            printLineInputs(env.out, command, info, status);
        else
            printInputs(env.out, command, target, status);
        return Ok;
    }
    if (command.name == "get") {
        std::uint8_t current = 0, known = 0;
        StateOrigin origin{};
        if (const PortResult result = board->readKnown(current, known, origin))
            return fail(*result);
        warn();  // a serial board asked that did not answer
        if (parallel)
            printPortByte(env.out, command, target, current);
        else
            printBoardState(env.out, command, info, current, known, origin);
        return Ok;
    }

    // Each change reads the state and writes it back in one transaction, so a channel that
    // another program switched in the meantime is kept.
    auto update = [&](Switch how, const std::vector<int>& channels) -> int {
        std::uint8_t written = 0;
        const ByteChange change = [&](std::uint8_t current) { return switchChannels(current, how, channels); };
        if (const PortResult result = board->update(change, written))
            return fail(*result);
        warn();
        return Ok;
    };
    if (command.name == "pulse" && viaDaemon) {
        // The daemon's pulse: its end is the daemon's promise. The command still lasts as long
        // as the pulse, and a signal that ends it early switches the channel off, as ever.
        const int channel = command.channels.front();
        if (const PortResult result = viaDaemon->pulse(channel, command.milliseconds))
            return fail(*result);
        if (const int signal = env.wait(std::chrono::milliseconds(command.milliseconds)))
            return update(Switch::Off, command.channels) == Ok ? 128 + signal : PortFailure;
        // Its end is written on the daemon's clock: the command ends once the daemon has it.
        const auto clock = env.now ? env.now : [] { return std::chrono::steady_clock::now(); };
        for (const auto started = clock(); clock() - started < std::chrono::seconds(2);) {
            std::uint8_t state = 0;
            StateOrigin origin{};
            if (viaDaemon->read(state, origin) || !(state & (1u << (channel - 1))))
                break;
            if (const int signal = env.wait(std::chrono::milliseconds(10)))
                return update(Switch::Off, command.channels) == Ok ? 128 + signal : PortFailure;
        }
        return Ok;
    }
    if (command.name == "pulse") {
        if (const int status = update(Switch::On, command.channels))
            return status;
        const int signal = env.wait(std::chrono::milliseconds(command.milliseconds));
        if (const PortResult failure = endPulse(*board, command.channels.front(), env)) {
            env.err << "velmoractl: channel " << command.channels.front()
                    << " may still be on: the end of its pulse could not be written. " << describe(*failure) << "\n";
            return PortFailure;
        }
        return signal ? 128 + signal : Ok;
    }
    const Switch how = command.name == "on" ? Switch::On : command.name == "off" ? Switch::Off : Switch::Toggle;
    // The daemon toggles from what it holds when it gets there: no other client's change between
    // a read of ours and the write is undone.
    if (how == Switch::Toggle && viaDaemon) {
        if (const PortResult result = viaDaemon->toggle(command.channels))
            return fail(*result);
        return Ok;
    }
    return held(update(how, command.channels));
}

}  // namespace

int run(const std::vector<std::string>& args, Environment& env)
{
    Command command;
    int status = Ok;
    try {
        bool exitEarly = false;
        command = parse(args, exitEarly, env.out);
        if (!exitEarly)
            status = execute(command, env);
    } catch (const UsageFailure& failure) {
        env.err << "velmoractl: " << failure.message << "\nTry 'velmoractl --help' for more information.\n";
        return UsageError;
    }
    // A full disk or a closed pipe must not pass for success.
    errno = 0;
    // Flushing forces out what the stream still buffers. errno was cleared just before, so a value
    // found now comes from this flush; if the stream had already failed earlier, it stays 0 and
    // the message says "write error". The result is PortFailure even when the board did what was
    // asked.
    if (!env.out.flush() || !env.out) {
        const int err = errno;
        // A reader that went away (SIGPIPE, held back until the end) needs no sentence.
        if (err != EPIPE)
            env.err << "velmoractl: cannot write to standard output: " << (err ? std::strerror(err) : "write error") << "\n";
        return PortFailure;
    }
    return status;
}

int runOnSystem(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    // Every signal that would end the process by default, but the one our own claim timers use:
    // held back during the whole command, and taken as the early end of a pulse.
    sigset_t endSignals, previous;
    sigemptyset(&endSignals);
    for (const int s : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGIO, SIGPROF, SIGVTALRM,
                        SIGXCPU, SIGXFSZ, SIGSTKFLT, SIGPWR})
        sigaddset(&endSignals, s);
    const int claim = claimSignal();
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
        if (s != claim)
            sigaddset(&endSignals, s);
    pthread_sigmask(SIG_BLOCK, &endSignals, &previous);
    Environment env{
        [](const PortTarget& target) -> std::unique_ptr<PortIo> {
            LinuxPortConfig config;
            config.fixedDevice = target.device;
            return std::make_unique<LinuxPortIo>(config);
        },
        [] { return listKernelPorts(); },
        [](const std::string& path) { return notAPpdevDevice(path); },
        [&endSignals](std::chrono::milliseconds ms) {
            const auto end = std::chrono::steady_clock::now() + ms;
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    return 0;
                const timespec timeout{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
                const int signal = sigtimedwait(&endSignals, nullptr, &timeout);
                if (signal > 0)
                    return signal;
                if (errno == EAGAIN)
                    return 0;
            }
        },
        out,
        err,
        [](const BoardName& name) {
            BoardPlaces places;
            places.gpio.hold = false;
            return openBoard(name, places);
        },
        [] { return listHidBoards(); },
        [] { return std::filesystem::is_directory("/proc/sys/dev/parport"); },
        {},
        [] { return listGpioChips(); },
        [] { return listI2cBuses(); },
        [] {
            return std::optional<DaemonLink>(DaemonLink(velmoradSocketPath(), velmoradLockPath(), "cli"));
        },
        [](const BoardName& name) { return openBoard(name); },  // --hold: the lines kept between calls
        [] {
            // A machine without USB (or a program built without libftdi1) has no FTDI chips to show.
            std::string problem;
            return listFtdiChips({}, &problem);
        },
    };
    const int status = run(args, env);
    // A signal that came during any other command is taken now, after its transaction: a reader
    // that closed the pipe ends the process as it would any program in a pipeline.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return status;
}

}  // namespace velmora::ctl
