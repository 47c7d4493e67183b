#include "linuxportio.h"
#include "program.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    velmora::LinuxPortIo port;
    velmora::Program program(port);
    return program.run();
}
