#include "linuxportio.h"
#include "velmorad.h"

#include <mosquitto.h>

int main(int argc, char** argv)
{
    mosquitto_lib_init();
    const int status = velmora::daemon::velmoradMain(
        std::vector<std::string>(argv + 1, argv + argc), [](const velmora::daemon::PortConfig& port) {
            velmora::LinuxPortConfig config;
            config.fixedDevice = port.target.device;
            return std::make_unique<velmora::LinuxPortIo>(config);
        });
    mosquitto_lib_cleanup();
    return status;
}
