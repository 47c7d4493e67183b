#include "main/signals.h"
#include "main/velmorad.h"

#include <mosquitto.h>

int main(int argc, char** argv)
{
    // Before any thread: every thread the daemon and its libraries start inherits the mask.
    velmora::daemon::blockDaemonSignals();
    mosquitto_lib_init();
    const int status = velmora::daemon::velmoradMain(std::vector<std::string>(argv + 1, argv + argc),
                                                     velmora::daemon::RelayHub::systemPort);
    mosquitto_lib_cleanup();
    return status;
}
