// velmora's own start-up (the same code as app/main.cpp), which prints the moment the main window
// is shown and quits, for the start-up and memory comparison with a bare Qt window.
#include "linuxportio.h"
#include "monotonic.h"
#include "program.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    velmora::LinuxPortIo port;
    velmora::Program program(port);
    // Runs on the loop's first turn, after run() has shown the window.
    QTimer::singleShot(0, [] {
        std::printf("shown %lld\n", monotonicNs());
        std::fflush(stdout);
        QCoreApplication::quit();
    });
    return program.run();
}
