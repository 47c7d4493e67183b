#include "main/velmorad.h"

#include <mosquitto.h>

int main(int argc, char** argv)
{
    mosquitto_lib_init();
    const int status = velmora::daemon::velmoradMain(std::vector<std::string>(argv + 1, argv + argc),
                                                     velmora::daemon::RelayHub::systemPort);
    mosquitto_lib_cleanup();
    return status;
}
