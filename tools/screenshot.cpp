// Renders the main window and the About dialog offscreen into one PNG for the README:
//   QT_QPA_PLATFORM=offscreen velmora-screenshot doc/screenshot.png
#include "memoryportio.h"
#include "program.h"
#include "tform1.h"
#include "tform2.h"

#include <QApplication>
#include <QPainter>
#include <QTest>
#include <QToolButton>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        qCritical("usage: velmora-screenshot FILE.png");
        return 2;
    }
    velmora::MemoryPortIo port;
    velmora::Program program(port);
    velmora::TForm1& main = program.form1();
    main.show();
    // A board with a few relays on.
    for (int n : {1, 3, 4, 8})
        QTest::mouseClick(main.findChild<QToolButton*>(QStringLiteral("SpeedButton%1").arg(n)), Qt::LeftButton);

    velmora::TForm2& about = program.form2();
    about.show();
    QCoreApplication::processEvents();

    // Draw a plain title bar above each window, since offscreen windows have no decorations.
    const int bar = 22, gap = 16;
    const QPixmap shots[] = {main.grab(), about.grab()};
    const QString titles[] = {main.windowTitle(), about.windowTitle()};
    QImage image(shots[0].width() + shots[1].width() + 3 * gap,
                 std::max(shots[0].height(), shots[1].height()) + bar + 2 * gap, QImage::Format_RGB32);
    image.fill(QColor(0xdd, 0xe3, 0xea));
    QPainter painter(&image);
    int x = gap;
    for (int i = 0; i < 2; ++i) {
        const QRect title(x, gap, shots[i].width(), bar);
        painter.fillRect(title, QColor(0x3b, 0x5b, 0x8c));
        painter.setPen(Qt::white);
        painter.drawText(title.adjusted(6, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, titles[i]);
        painter.drawPixmap(x, gap + bar, shots[i]);
        painter.setPen(QColor(0x3b, 0x5b, 0x8c));
        painter.drawRect(QRect(x, gap, shots[i].width(), bar + shots[i].height()).adjusted(0, 0, -1, -1));
        x += shots[i].width() + gap;
    }
    painter.end();
    about.hide();
    return image.save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
