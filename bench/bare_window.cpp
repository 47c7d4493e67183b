// The yardstick: a bare Qt 6 program that shows one empty 329 x 51 window and quits. Built a
// second time with BARE_WITH_LABEL, one label in it, to show what text alone costs (fontconfig).
#include "shownprobe.h"

#include <QApplication>
#include <QLabel>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setFixedSize(329, 51);
#ifdef BARE_WITH_LABEL
    new QLabel(QStringLiteral("ON"), &window);
#endif
    window.show();
    reportShownAndPainted(&window);
    return QApplication::exec();
}
