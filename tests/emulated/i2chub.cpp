// Runs inside the emulated PC: velmorad's port side, as the daemon builds it, starts on one board
// with a power-on state and stops again, as the daemon does at a boot's first start; then prints
// the byte it holds. The once-a-boot marker lives in $RUNTIME_DIRECTORY, which the guest makes
// afresh for each run.
//
//   i2chub BOARD CHANNELS POWER_ON      (POWER_ON: keep, off or a byte)
#include "hub/relayhub.h"

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <string>

using namespace velmora;
using namespace velmora::daemon;

int main(int argc, char** argv)
{
    if (argc != 4 || !parseBoardName(argv[1]) || !parseChannelCount(argv[2])) {
        std::fprintf(stderr, "usage: i2chub BOARD CHANNELS keep|off|BYTE\n");
        return 2;
    }
    Config config;
    config.nodeId = "guest";
    config.stateDir = "/tmp";
    PortConfig port = PortConfig::of("board", argv[1]);
    port.channels = *parseChannelCount(argv[2]);
    port.board.channels = port.channels;
    const std::string powerOn = argv[3];
    if (powerOn == "keep") {
        port.powerOn = PowerOn::Keep;
    } else if (powerOn == "off") {
        port.powerOn = PowerOn::Off;
    } else if (const auto byte = parseByte(powerOn)) {
        port.powerOn = PowerOn::Byte;
        port.powerOnByte = *byte;
    } else {
        std::fprintf(stderr, "i2chub: power-on state keep, off or a byte, not '%s'\n", argv[3]);
        return 2;
    }
    config.ports = {port};
    boost::asio::io_context io;
    RelayHub hub(config, RelayHub::systemPort);
    hub.attach(io);
    hub.start(true, [&] { hub.stop(std::chrono::seconds(2), [&] { io.stop(); }); });
    io.run();
    hub.detach();
    for (const auto& state : hub.ports())
        std::printf("HUB %s %s 0x%02x\n", state->config->name.c_str(), state->online ? "online" : "offline", state->byte);
    return 0;
}
