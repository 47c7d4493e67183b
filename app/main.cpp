#include "commandline.h"
#include "boards/parallel/linuxportio.h"
#include "program.h"
#include "tform1.h"
#include "windowboards.h"

#include <QApplication>

#include <iostream>

int main(int argc, char** argv)
{
    // Before QApplication: --help, --version and a bad option need no display.
    velmora::WindowPorts ports;
    if (const auto status = velmora::parseWindowOptions(std::vector<std::string>(argv + 1, argv + argc), ports,
                                                        std::cout, std::cerr))
        return *status;
    if (const auto status = velmora::resolveWindowPorts(ports, velmora::listKernelPorts(),
                                                        [](const std::string& path) { return velmora::notAPpdevDevice(path); },
                                                        std::cerr))
        return *status;
    QApplication app(argc, argv);
    velmora::LinuxPortConfig config;
    for (const velmora::PortTarget& target : {ports.lpt1, ports.lpt2})
        if (!target.device.empty())
            config.devices[target.address] = target.device;
    velmora::LinuxPortIo port(config);
    velmora::WindowBoards boards(ports, port);
    // A board that is simulated, or not found now, is told on standard error: the window's title
    // and texts stay as they are.
    for (const std::string& note : boards.findAtStart())
        std::cerr << "velmora: " << note << "\n";
    velmora::Program program(boards.io(), boards.lpt1Address(), boards.lpt2Address());
    program.form1().setBoards([&boards](int address) { return boards.info(address); });
    program.form1().setFollowing(ports.follow);
    return program.run();
}
