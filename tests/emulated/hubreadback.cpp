// Runs inside the emulated PC: velmorad's port side, as the daemon builds it, reads LPT 1 and
// LPT 2 once and prints what it would publish, so that the host can see that the daemon's
// read-back (PPRDATA) gives what velmoractl wrote.
#include "hub/relayhub.h"

#include <boost/asio/io_context.hpp>

#include <cstdio>

using namespace velmora;
using namespace velmora::daemon;

int main()
{
    Config config;
    config.nodeId = "guest";
    config.ports = {PortConfig::of("lpt1", "lpt1"), PortConfig::of("lpt2", "lpt2")};
    boost::asio::io_context io;
    RelayHub hub(config, RelayHub::systemPort);
    hub.attach(io);
    hub.start(false, [&] { hub.stop(std::chrono::seconds(2), [&] { io.stop(); }); });
    io.run();
    hub.detach();
    for (const auto& state : hub.ports())
        std::printf("HUB %s %s 0x%02x\n", state->config->name.c_str(), state->online ? "online" : "offline", state->byte);
    return 0;
}
