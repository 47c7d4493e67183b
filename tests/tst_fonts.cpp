// Every caption and label of both windows, measured with the fonts Qt really resolves: under a
// fontconfig that knows DejaVu alone (run with "dejavu-only") and under the machine's full set
// (Wine's Tahoma, and Liberation Sans standing in for Arial). No text may be clipped, and no label may grow over its
// neighbour or out of its panel.
#include "fonts.h"
#include "memoryportio.h"
#include "program.h"
#include "tform1.h"
#include "tform2.h"

#include <QAbstractButton>
#include <QFontInfo>
#include <QLabel>
#include <QtTest>

using namespace velmora;

namespace {
bool dejavuOnly = false;
}

class TestFonts : public QObject {
    Q_OBJECT
private slots:
    void facesAreTheOnesExpected();
    void noTextIsClipped();
};

void TestFonts::facesAreTheOnesExpected()
{
    MemoryPortIo port;
    Program program(port);
    const QString about = QFontInfo(program.form2().findChild<QLabel*>("Version")->font()).family();
    const QString channel = QFontInfo(program.form1().findChild<QAbstractButton*>("SpeedButton1")->font()).family();
    const QString group = QFontInfo(program.form1().findChild<QAbstractButton*>("SpeedButton9")->font()).family();
    qInfo() << "resolved:" << about << channel << group;
    if (dejavuOnly) {
        QVERIFY(about.startsWith("DejaVu"));
    } else {
        if (!QFile::exists(designFontDirectory() + "/tahoma.ttf")
            || !QFile::exists("/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf"))
            QSKIP("fonts-wine or fonts-liberation2 is not installed");
        QCOMPARE(group, QStringLiteral("Tahoma"));
        QCOMPARE(channel, QStringLiteral("Liberation Sans"));
    }
}

void TestFonts::noTextIsClipped()
{
    MemoryPortIo port;
    Program program(port);
    program.form1().show();
    program.form2().show();
    for (QWidget* window : {static_cast<QWidget*>(&program.form1()), static_cast<QWidget*>(&program.form2())}) {
        for (QWidget* control : window->findChildren<QWidget*>()) {
            if (!qobject_cast<QLabel*>(control) && !qobject_cast<QAbstractButton*>(control))
                continue;
            if (textWidth(control) == 0)
                continue;
            const QString name = control->objectName();
            QVERIFY2(textWidth(control) <= textRoom(control),
                     qPrintable(QStringLiteral("%1: text %2 px in %3 px (%4)").arg(name).arg(textWidth(control))
                                    .arg(textRoom(control)).arg(QFontInfo(control->font()).family())));
            // Inside its parent, and short of the next control to its right on the same row.
            QVERIFY2(control->parentWidget()->rect().contains(control->geometry()), qPrintable(name));
            const QRect g = control->geometry();
            for (QWidget* other : control->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                const QRect o = other->geometry();
                const bool sameRow = std::min(g.bottom(), o.bottom()) - std::max(g.top(), o.top()) > 2;
                if (other != control && sameRow && o.left() > g.left())
                    QVERIFY2(g.right() < o.left(), qPrintable(name + " runs into " + other->objectName()));
            }
        }
    }
    program.form2().hide();
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QStringList args = app.arguments();
    dejavuOnly = args.removeAll(QStringLiteral("dejavu-only")) > 0;
    if (dejavuOnly)
        setDesignFontDirectory(QStringLiteral("/nonexistent"));
    TestFonts test;
    return QTest::qExec(&test, args);
}

#include "tst_fonts.moc"
