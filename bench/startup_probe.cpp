// velmora's own start-up (the same code as app/main.cpp), which reports when the main window is
// shown and when it is first painted, then quits, for the comparison with a bare Qt window.
#include "boards/parallel/linuxportio.h"
#include "program.h"
#include "shownprobe.h"
#include "tform1.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    velmora::LinuxPortIo port;
    velmora::Program program(port);
    reportShownAndPainted(&program.form1());
    return program.run();
}
