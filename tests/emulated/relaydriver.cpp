// Runs inside the emulated PC: drives our relay output state and port layer as the window does,
// so that the host can check what reached the data registers of the kernel's parallel ports.
//
//   relaydriver [--after CMD] replay STEP...   steps: 1..8 (a channel button), all-on, all-off,
//                                              lpt1, lpt2; CMD runs after every step
//   relaydriver write ADDRESS BYTE             one write; prints its result and how long it took
//   relaydriver hold DEVICE SECONDS            claims a ppdev port and keeps it, as another program would
//   relaydriver board NAME STEP...             the window's steps (1..8, all-on, all-off) on a board
//                                              named as the window takes it (hid:VLM01, ...), through
//                                              one board object as the window keeps it; a step !CMD
//                                              runs a shell command in between (unplug, replug); a
//                                              first step "open" finds the board as the window's
//                                              start does (a GPIO board: its lines taken and held)
#include "boards/boardportio.h"
#include "boards/boards.h"
#include "boards/parallel/linuxportio.h"
#include "relayoutput.h"

#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace velmora;

namespace {

void print(const std::string& step, const PortResult& result)
{
    std::printf("STEP %s %s\n", step.c_str(), result ? ("error: " + describe(*result)).c_str() : "ok");
    std::fflush(stdout);
}

int replay(const std::vector<std::string>& steps, const char* after, PortIo& port, int address)
{
    RelayOutput relays(port);
    std::array<bool, ChannelCount> on{};  // what the window's captions would show
    relays.SelectPort(address);           // the window's first showing
    for (const std::string& step : steps) {
        if (step.size() > 1 && step[0] == '!') {
            if (std::system(step.c_str() + 1) != 0)
                return 1;
            continue;
        }
        PortResult result;
        if (step == "all-on" || step == "all-off") {
            relays.SetAllChannels(step == "all-on" ? 255 : 0);
            result = relays.WriteOutput();
            on.fill(step == "all-on");
        } else if (step == "lpt1" || step == "lpt2") {
            relays.SelectPort(step == "lpt1" ? Lpt1Address : Lpt2Address);
        } else {
            const int n = std::atoi(step.c_str());
            if (n < 1 || n > ChannelCount) {
                std::fprintf(stderr, "relaydriver: bad step %s\n", step.c_str());
                return 2;
            }
            if (on[n - 1])
                relays.SwitchChannelOff(n);
            else
                relays.SwitchChannelOn(n);
            on[n - 1] = !on[n - 1];
            result = relays.WriteOutput();
        }
        print(step, result);
        if (after && std::system(after) != 0)
            return 1;
    }
    return 0;
}

int writeOnce(int address, int value)
{
    LinuxPortIo port;
    const auto start = std::chrono::steady_clock::now();
    const PortResult result = port.writeData(address, static_cast<std::uint8_t>(value));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    print("write", result);
    std::printf("ELAPSED %lld\n", static_cast<long long>(ms.count()));
    return result ? 1 : 0;
}

int hold(const char* device, int seconds)
{
    const int fd = ::open(device, O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::ioctl(fd, PPCLAIM) != 0) {
        std::perror(device);
        return 1;
    }
    std::printf("HOLDING %s\n", device);
    std::fflush(stdout);
    ::sleep(static_cast<unsigned>(seconds));
    ::ioctl(fd, PPRELEASE);
    ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    const char* after = nullptr;
    if (args.size() >= 2 && args[0] == "--after") {
        after = argv[2];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (!args.empty() && args[0] == "replay") {
        LinuxPortIo port;
        return replay({args.begin() + 1, args.end()}, after, port, Lpt1Address);
    }
    if (args.size() >= 2 && args[0] == "board") {
        std::string why;
        const auto name = parseBoardName(args[1], &why);
        if (!name) {
            std::fprintf(stderr, "relaydriver: %s\n", why.c_str());
            return 2;
        }
        const std::unique_ptr<RelayBoard> board = openBoard(*name);
        BoardPortIo io;  // as the window reaches a board behind its "LPT 1"
        io.add(-1, *board);
        std::vector<std::string> steps(args.begin() + 2, args.end());
        if (!steps.empty() && steps[0] == "open") {
            print("open", board->open());
            steps.erase(steps.begin());
        }
        return replay(steps, after, io, -1);
    }
    if (args.size() == 3 && args[0] == "write")
        return writeOnce(std::stoi(args[1], nullptr, 0), std::stoi(args[2], nullptr, 0));
    if (args.size() == 3 && args[0] == "hold")
        return hold(args[1].c_str(), std::stoi(args[2]));
    std::fprintf(stderr, "usage: relaydriver [--after CMD] replay STEP... | write ADDRESS BYTE | hold DEVICE SECONDS | "
                         "board NAME STEP...\n");
    return 2;
}
