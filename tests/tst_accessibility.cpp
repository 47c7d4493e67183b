/*
 * Reads the windows as a screen reader would, through Qt's accessibility interfaces, and checks
 * names, states, roles and press actions, then the contrast of the link colours. Each test builds
 * its own Program on a MemoryPortIo, so the channels start afresh. accessible() turns a widget's
 * object name into its interface, and a Recorder takes the link targets in place of the desktop.
 */
#include "accessibility.h"
#include "linklabel.h"
#include "memoryportio.h"
#include "program.h"
#include "shape.h"
#include "tform1.h"
#include "tform2.h"

#include <QAccessible>
#include <QDesktopServices>
#include <QLabel>
#include <QToolButton>
#include <QtTest>

using namespace velmora;

namespace {

// Gives null when no child has that name or when Qt has no interface for it. Qt owns the
// interface, so callers must not delete it.
QAccessibleInterface* accessible(QWidget* root, const QString& name)
{
    QWidget* widget = root->findChild<QWidget*>(name);
    return widget ? QAccessible::queryAccessibleInterface(widget) : nullptr;
}

class Recorder : public QObject {
    Q_OBJECT
public slots:
    void open(const QUrl& url) { opened << url; }

public:
    QList<QUrl> opened;
};

}  // namespace

class TestAccessibility : public QObject {
    Q_OBJECT
private slots:
    void channelsHaveNamesAndStates();
    void aboutDialog();
    void linksReadWell_data();
    void linksReadWell();
};

// What a screen reader hears follows every click; what is drawn does not change.
void TestAccessibility::channelsHaveNamesAndStates()
{
    // Declared before the program so that it is destroyed after it.
    MemoryPortIo port;
    Program program(port);
    TForm1& window = program.form1();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Joins name and description, as in "Channel 3: off". A missing widget gives an empty string,
    // so the comparison fails with a readable message.
    auto state = [&](const QString& name) {
        QAccessibleInterface* a = accessible(&window, name);
        return a ? a->text(QAccessible::Name) + ": " + a->text(QAccessible::Description) : QString();
    };
    QCOMPARE(accessible(&window, "SpeedButton3")->role(), QAccessible::Button);
    QCOMPARE(accessible(&window, "Shape3")->role(), QAccessible::Indicator);
    QCOMPARE(state("SpeedButton3"), QStringLiteral("Channel 3: off"));
    QCOMPARE(state("Shape3"), QStringLiteral("Channel 3: off"));
    // The visible text tells what a click will do, the reverse of the state: "ON" while the
    // channel is off. This is why the state has to be announced separately.
    QCOMPARE(window.findChild<QToolButton*>("SpeedButton3")->text(), QStringLiteral("ON"));

    QTest::mouseClick(window.findChild<QToolButton*>("SpeedButton3"), Qt::LeftButton);
    QCOMPARE(state("SpeedButton3"), QStringLiteral("Channel 3: on"));
    QCOMPARE(state("Shape3"), QStringLiteral("Channel 3: on"));
    QCOMPARE(window.findChild<QToolButton*>("SpeedButton3")->text(), QStringLiteral("OFF"));

    QCOMPARE(accessible(&window, "SpeedButton9")->text(QAccessible::Name), QStringLiteral("All ON"));
    QCOMPARE(accessible(&window, "SpeedButton10")->text(QAccessible::Name), QStringLiteral("All OFF"));
    QTest::mouseClick(window.findChild<QToolButton*>("SpeedButton10"), Qt::LeftButton);
    // Channel 3 was on before "All OFF" was clicked, so the loop shows that it went back and that
    // the other seven read as off too.
    for (int n = 1; n <= 8; ++n) {
        QCOMPARE(state(QStringLiteral("SpeedButton%1").arg(n)), QStringLiteral("Channel %1: off").arg(n));
        QCOMPARE(state(QStringLiteral("Shape%1").arg(n)), QStringLiteral("Channel %1: off").arg(n));
    }
}

// The links are links a screen reader can press; the portrait has a name.
void TestAccessibility::aboutDialog()
{
    MemoryPortIo port;
    Program program(port);
    TForm2& about = program.form2();
    Recorder recorder;
    QDesktopServices::setUrlHandler("mailto", &recorder, "open");
    QDesktopServices::setUrlHandler("http", &recorder, "open");
    for (const char* name : {"WebAdresse", "Label1"}) {
        QAccessibleInterface* link = accessible(&about, name);
        QCOMPARE(link->role(), QAccessible::Link);
        QCOMPARE(link->text(QAccessible::Name), about.findChild<QLabel*>(name)->text());
        QVERIFY(link->actionInterface());
        QCOMPARE(link->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
        // Pressing through the interface must do what a click does. The loop's order, mail and
        // then web, is the order expected in `recorder.opened` below.
        link->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    }
    QDesktopServices::unsetUrlHandler("mailto");
    QDesktopServices::unsetUrlHandler("http");
    QCOMPARE(recorder.opened, (QList<QUrl>{TForm2::mailTarget(), TForm2::webTarget()}));
    QCOMPARE(accessible(&about, "ProgramIcon")->text(QAccessible::Name), QStringLiteral("Portrait of the author"));
}

// The classic blue on a light panel; on a dark one, a link colour that still reads (WCAG AA).
void TestAccessibility::linksReadWell_data()
{
    QTest::addColumn<QColor>("window");
    QTest::addColumn<QColor>("link");
    // Whether the label must keep pure blue or must have left it.
    QTest::addColumn<bool>("classicBlue");
    // By the WCAG formula blue on this grey has a contrast of about 7.5, well over the 4.5 asked
    // for, so blue stays.
    QTest::newRow("light") << QColor(0xef, 0xef, 0xef) << QColor(0, 0, 0xff) << true;
    QTest::newRow("dark, readable link colour") << QColor(0x2b, 0x2b, 0x2b) << QColor(0x8a, 0xb4, 0xf8) << false;
    // This link colour reaches only about 3.1 on the panel, so taking the palette's link colour
    // unchecked is not enough.
    QTest::newRow("dark, link too dark") << QColor(0x35, 0x35, 0x35) << QColor(0x2a, 0x82, 0xda) << false;
    // Blue on black is about 2.4, and the palette's link colour is the same blue, so neither can
    // be used and another colour has to be found.
    QTest::newRow("black, blue link") << QColor(Qt::black) << QColor(Qt::blue) << false;
}

void TestAccessibility::linksReadWell()
{
    QFETCH(QColor, window);
    QFETCH(QColor, link);
    QFETCH(bool, classicBlue);
    MemoryPortIo port;
    Program program(port);
    TForm2& about = program.form2();
    QPalette palette = about.palette();
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::Link, link);
    // Set on a dialog that already exists, so the labels must pick their colour again when the
    // palette changes.
    about.setPalette(palette);
    for (const char* name : {"WebAdresse", "Label1"}) {
        auto* label = about.findChild<LinkLabel*>(name);
        const QColor text = label->palette().color(QPalette::WindowText);
        const QColor background = label->palette().color(QPalette::Window);
        // The contrast below means something only if the label really has the panel's colour
        // behind it.
        QCOMPARE(background, window);
        QVERIFY2(contrastRatio(text, background) >= 4.5, qPrintable(text.name() + " on " + background.name()));
        // Checked both ways: the light panel must not lose its blue for another readable colour,
        // and the dark ones must not keep it.
        QCOMPARE(text == QColor(Qt::blue), classicBlue);
    }
}

QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
