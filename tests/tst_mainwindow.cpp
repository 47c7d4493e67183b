#include "hexwrites.h"
#include "memoryportio.h"
#include "messages.h"
#include "program.h"
#include "shape.h"
#include "tform1.h"
#include "tform2.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QTextLayout>
#include <QToolButton>
#include <QtTest>

#include <random>

using namespace velmora;

namespace {

QToolButton* button(QWidget* window, int n)
{
    return window->findChild<QToolButton*>(QStringLiteral("SpeedButton%1").arg(n));
}

Shape* shape(QWidget* window, int n) { return window->findChild<Shape*>(QStringLiteral("Shape%1").arg(n)); }

QAction* action(QWidget* window, const char* name) { return window->findChild<QAction*>(QString::fromLatin1(name)); }

// "3" clicks channel 3, "all-on"/"all-off" the group buttons, "lpt1"/"lpt2" the menu items.
void perform(TForm1& window, const QString& step)
{
    if (step == "all-on")
        QTest::mouseClick(button(&window, 9), Qt::LeftButton);
    else if (step == "all-off")
        QTest::mouseClick(button(&window, 10), Qt::LeftButton);
    else if (step == "lpt1")
        action(&window, "LPT11")->trigger();
    else if (step == "lpt2")
        action(&window, "LPT21")->trigger();
    else
        QTest::mouseClick(button(&window, step.toInt()), Qt::LeftButton);
}

struct Started {
    MemoryPortIo port;
    Program program{port};
    Started()
    {
        program.form1().show();
        QVERIFY(QTest::qWaitForWindowExposed(&program.form1()));
    }
};

}  // namespace

class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void startUpState();
    void layout();
    void byteSequences_data();
    void byteSequences();
    void menuChecksFollowThePort();
    void exitClosesWithoutWriting();
    void failedWritesAreReported();
    void followingSharesThePort();
    void followingReportsAFailureOnce();
    void warningsKeepPathsWhole_data();
    void warningsKeepPathsWhole();
    void randomClicksAgreeWithAModel();
    void indicatorsAreRoundAtAnyScale_data();
    void indicatorsAreRoundAtAnyScale();
};

void TestMainWindow::startUpState()
{
    MemoryPortIo port;
    Program program(port);
    TForm1& window = program.form1();
    QCOMPARE(program.relays().PortAddress(), 0);  // chosen when the window is first shown

    // The About dialog comes after the main window, hidden, owned by it.
    QCOMPARE(program.form2().parentWidget(), &window);
    QVERIFY(!program.form2().isVisible());

    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.windowTitle(), QStringLiteral(" LPT Velmora"));
    const QPoint offCentre = window.frameGeometry().center() - window.screen()->geometry().center();
    QVERIFY(qAbs(offCentre.x()) <= 1 && qAbs(offCentre.y()) <= 1);
    QCOMPARE(QApplication::applicationDisplayName(), QStringLiteral("Velmora"));
    QCOMPARE(program.relays().PortAddress(), 888);
    QCOMPARE(program.relays().RelayValue(), 0);
    for (int n = 1; n <= 8; ++n) {
        QCOMPARE(button(&window, n)->text(), QStringLiteral("ON"));
        QCOMPARE(shape(&window, n)->brushColor(), QColor(Qt::white));
    }
    QVERIFY(action(&window, "LPT11")->isChecked());
    QVERIFY(!action(&window, "LPT21")->isChecked());
    QVERIFY(port.writes.empty());

    // The 16-colour 32 x 32 icon, and larger renditions for HiDPI taskbars.
    const QIcon icon = QApplication::windowIcon();
    QCOMPARE(icon.availableSizes(), (QList<QSize>{{32, 32}, {48, 48}, {64, 64}, {128, 128}}));
    QCOMPARE(icon.pixmap(32).toImage().convertToFormat(QImage::Format_ARGB32),
             QImage(":/velmora/velmora-32.png").convertToFormat(QImage::Format_ARGB32));
}

void TestMainWindow::layout()
{
    Started s;
    TForm1& window = s.program.form1();
    QWidget* client = window.centralWidget();
    QCOMPARE(client->size(), QSize(329, 51));
    QCOMPARE(window.minimumSize(), window.maximumSize());
    QCOMPARE(window.height(), window.menuBar()->height() + 51);
    const Qt::WindowFlags flags = window.windowFlags();
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QCOMPARE(window.font().family(), QStringLiteral("Tahoma"));
    QCOMPARE(window.font().pixelSize(), 8);

    for (int n = 1; n <= 8; ++n) {
        QToolButton* b = button(&window, n);
        QCOMPARE(b->parentWidget(), client);
        QCOMPARE(b->geometry(), QRect(8 + 32 * (n - 1), 24, 23, 22));
        QCOMPARE(b->font().family(), QStringLiteral("Arial"));
        QCOMPARE(b->font().pixelSize(), 8);
        QCOMPARE(shape(&window, n)->geometry(), QRect(15 + 32 * (n - 1), 8, 9, 9));
        // Indicator centred over its button.
        QCOMPARE(shape(&window, n)->geometry().center().x(), b->geometry().center().x());
    }
    const QRect groupGeometry[] = {QRect(264, 3, 57, 19), QRect(264, 26, 57, 19)};
    const QString groupCaption[] = {"All ON", "All OFF"};
    for (int i = 0; i < 2; ++i) {
        QToolButton* b = button(&window, 9 + i);
        QCOMPARE(b->geometry(), groupGeometry[i]);
        QCOMPARE(b->text(), groupCaption[i]);
        QCOMPARE(b->font().family(), QStringLiteral("Tahoma"));
        QCOMPARE(b->font().pixelSize(), 9);
    }
    for (int n = 1; n <= 10; ++n) {
        QCOMPARE(button(&window, n)->focusPolicy(), Qt::NoFocus);
        QVERIFY(!button(&window, n)->isCheckable());
        QVERIFY(!button(&window, n)->autoRaise());
    }
}

void TestMainWindow::byteSequences_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("writes");  // address:byte, in order
    QTest::newRow("channel 1 from the start") << "1" << "888:01";
    QTest::newRow("channels 1 and 8, then 1 off") << "1 8 1" << "888:01 888:81 888:80";
    QTest::newRow("channel 5 twice") << "5 5" << "888:10 888:00";
    QTest::newRow("all on twice writes twice") << "all-on all-on" << "888:FF 888:FF";
    QTest::newRow("all off from the start writes") << "all-off all-off" << "888:00 888:00";
    QTest::newRow("all on, then channel 3") << "all-on 3" << "888:FF 888:FB";
    QTest::newRow("all on, then channel 2") << "all-on 2" << "888:FF 888:FD";
    QTest::newRow("port change carries the whole byte") << "1 lpt2 2" << "888:01 632:03";
    QTest::newRow("port choices alone write nothing") << "lpt2 lpt2 lpt1 lpt1" << "";
    QTest::newRow("back to LPT 1") << "lpt2 4 lpt1 all-off" << "632:08 888:00";
}

void TestMainWindow::byteSequences()
{
    QFETCH(QString, steps);
    QFETCH(QString, writes);
    Started s;
    for (const QString& step : steps.split(' '))
        perform(s.program.form1(), step);
    QCOMPARE(hexWrites(s.port.writes), writes);
}

void TestMainWindow::menuChecksFollowThePort()
{
    Started s;
    TForm1& window = s.program.form1();
    QAction* lpt1 = action(&window, "LPT11");
    QAction* lpt2 = action(&window, "LPT21");
    QCOMPARE(window.findChild<QMenuBar*>("MainMenu1"), window.menuBar());
    QVERIFY(!window.menuBar()->isNativeMenuBar());
    QVERIFY(!lpt1->actionGroup() && !lpt2->actionGroup());

    const struct {
        const char* step;
        int address;
        bool lpt1, lpt2;
    } table[] = {{"lpt2", 632, false, true}, {"lpt2", 632, false, true}, {"lpt1", 888, true, false}, {"lpt1", 888, true, false}};
    for (const auto& row : table) {
        perform(window, row.step);
        QCOMPARE(s.program.relays().PortAddress(), row.address);
        QCOMPARE(lpt1->isChecked(), row.lpt1);
        QCOMPARE(lpt2->isChecked(), row.lpt2);
    }
    // Plain captions: no mnemonics, shortcuts, pictures or separators.
    for (QAction* a : window.findChildren<QAction*>()) {
        QVERIFY2(!a->text().contains('&'), qPrintable(a->text()));
        QVERIFY(a->shortcut().isEmpty());
        QVERIFY(a->icon().isNull());
        QVERIFY(!a->isSeparator());
    }
    const QList<QAction*> bar = window.menuBar()->actions();
    QCOMPARE(bar.size(), 3);
    QCOMPARE(bar[0]->text(), QStringLiteral("Exit"));
    QVERIFY(!bar[0]->menu());  // acts at once from the bar
    QCOMPARE(bar[1]->text(), QStringLiteral("Settings"));
    QCOMPARE(bar[2]->text(), QStringLiteral("Help"));
    QCOMPARE(bar[2]->menu()->actions().value(0)->text(), QStringLiteral("About..."));
}

void TestMainWindow::exitClosesWithoutWriting()
{
    Started s;
    perform(s.program.form1(), "all-on");
    action(&s.program.form1(), "Exit1")->trigger();
    QVERIFY(!s.program.form1().isVisible());
    QCOMPARE(hexWrites(s.port.writes), QStringLiteral("888:FF"));
}

void TestMainWindow::followingSharesThePort()
{
    MemoryPortIo port;
    port.registers[Lpt1Address] = 0x81;  // left on by velmoractl or velmorad
    port.registers[Lpt2Address] = 0x40;
    Program program(port);
    TForm1& window = program.form1();
    window.setFollowing(true);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto shows = [&](int byte) {
        for (int n = 1; n <= ChannelCount; ++n) {
            const bool on = byte & channelWeight(n);
            if (button(&window, n)->text() != (on ? "OFF" : "ON") || shape(&window, n)->brushColor() != QColor(on ? Qt::red : Qt::white))
                return false;
        }
        return true;
    };
    QVERIFY(shows(0x81));

    // A click changes its own channel in what the port holds.
    perform(window, "2");
    QCOMPARE(port.registers[Lpt1Address], 0x83);
    QVERIFY(shows(0x83));
    // What another program switches shows at the next look at the port; the bound, loose for a
    // busy machine, only gives up on a window that never looks.
    port.registers[Lpt1Address] = 0x03;
    QTRY_VERIFY_WITH_TIMEOUT(shows(0x03), 20 * TForm1::FollowIntervalMs);
    perform(window, "1");
    QCOMPARE(port.registers[Lpt1Address], 0x02);
    // The other port is read when chosen; "All OFF" still writes all eight.
    perform(window, "lpt2");
    QVERIFY(shows(0x40));
    perform(window, "all-off");
    QCOMPARE(hexWrites(port.writes), QStringLiteral("888:83 888:02 632:00"));
}

void TestMainWindow::followingReportsAFailureOnce()
{
    PortError denied{PortErrorKind::PermissionDenied, PortOperation::Read, 0, "/dev/parport0", "Permission denied",
                     "Add your user to the group lp and log in again."};
    FailingPortIo port(denied);
    QStringList shown;
    setWarningHandler([&](QWidget*, const QString& text) { shown << text; });
    Program program(port);
    TForm1& window = program.form1();
    window.setFollowing(true);
    const QString message = QStringLiteral("Cannot read from LPT 1 (0x378): /dev/parport0: Permission denied. "
                                           "Add your user to the group lp and log in again.");
    QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
    window.show();
    const int before = port.reads;
    QTRY_VERIFY_WITH_TIMEOUT(port.reads >= before + 3, 20 * TForm1::FollowIntervalMs);  // failed looks
    QCOMPARE(shown, QStringList{message});
    // The port answers again: its state shows without a click.
    port.failing = false;
    port.registers[Lpt1Address] = 0x10;
    QTRY_COMPARE_WITH_TIMEOUT(button(&window, 5)->text(), QStringLiteral("OFF"), 20 * TForm1::FollowIntervalMs);
    QVERIFY(port.writes.empty());
    setWarningHandler({});
}

void TestMainWindow::failedWritesAreReported()
{
    PortError denied{PortErrorKind::PermissionDenied, PortOperation::Write, 0, "/dev/parport0",
                     "Permission denied", "Add your user to the group lp and log in again."};
    FailingPortIo port(denied);
    Program program(port);
    TForm1& window = program.form1();
    window.show();
    QStringList shown;
    setWarningHandler([&](QWidget*, const QString& text) { shown << text; });
    const QString message = QStringLiteral("Cannot write to LPT 1 (0x378): /dev/parport0: Permission denied. "
                                           "Add your user to the group lp and log in again.");

    // Every failure goes to stderr; the dialog comes once per port and reason.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
    perform(window, "1");
    QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
    perform(window, "2");
    QCOMPARE(shown, QStringList{message});
    // The window keeps the user's choice.
    QCOMPARE(button(&window, 1)->text(), QStringLiteral("OFF"));
    QCOMPARE(shape(&window, 2)->brushColor(), QColor(Qt::red));

    // Another port fails for the same reason: that is news.
    perform(window, "lpt2");
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QString(message).replace("LPT 1 (0x378)", "LPT 2 (0x278)")));
    perform(window, "3");
    QCOMPARE(shown.size(), 2);

    // The next click retries and carries the whole byte; once it works, a new failure shows again.
    port.failing = false;
    perform(window, "4");
    QCOMPARE(hexWrites(port.writes), QStringLiteral("632:0F"));
    port.failing = true;
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QString(message).replace("LPT 1 (0x378)", "LPT 2 (0x278)")));
    perform(window, "all-off");
    QCOMPARE(shown.size(), 3);
    QCOMPARE(port.attempts, 5);
    setWarningHandler({});
}

void TestMainWindow::warningsKeepPathsWhole_data()
{
    QTest::addColumn<QString>("text");
    const QString tail = QStringLiteral(": Permission denied. Load the ppdev module with 'sudo modprobe ppdev', add "
                                        "your user to the group lp and log in again.");
    // Leads of every length a line can end at, so that some put the path across Qt's own break.
    for (const QString& lead : {QStringLiteral("Cannot write to LPT 1 (0x378): "), QStringLiteral("Cannot write to port 0xd010: "),
                                QStringLiteral("Cannot read from LPT 2 (0x278): ")})
        for (int pad = 0; pad < 10; ++pad)
            for (const QString& path : {QStringLiteral("/dev/port"), QStringLiteral("/dev/parport12")})
                QTest::newRow(qPrintable(QStringLiteral("%1 %2 +%3").arg(lead.left(20), path).arg(pad)))
                    << (pad ? QString(pad, QLatin1Char('x')) + QLatin1Char(' ') : QString()) + lead + path + tail;
}

void TestMainWindow::warningsKeepPathsWhole()
{
    QFETCH(QString, text);
    // The real box, answered as soon as it is up: the lines it shows, laid out as its label does.
    QStringList shownLines;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        QVERIFY(box);
        const QLabel* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        QTextOption option;
        option.setWrapMode(label->wordWrap() ? QTextOption::WordWrap : QTextOption::ManualWrap);
        for (const QString& paragraph : label->text().split(QLatin1Char('\n'))) {
            QTextLayout layout(paragraph, label->font());
            layout.setTextOption(option);
            layout.beginLayout();
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                line.setLineWidth(label->contentsRect().width());
                shownLines << paragraph.mid(line.textStart(), line.textLength()).trimmed();
            }
            layout.endLayout();
        }
        box->accept();
    });
    showWarning(nullptr, text);
    QVERIFY(shownLines.size() > 1);
    for (const QString& line : shownLines)
        QVERIFY2(!line.endsWith(QLatin1Char('/')), qPrintable(shownLines.join(QLatin1Char('|'))));
    QCOMPARE(shownLines.join(QLatin1Char(' ')), text);  // only spaces became line breaks
}

void TestMainWindow::randomClicksAgreeWithAModel()
{
    Started s;
    TForm1& window = s.program.form1();
    std::mt19937 random(20070101);
    std::uniform_int_distribution<int> pick(1, 12);
    int model = 0;
    int address = 888;
    for (int i = 0; i < 3000; ++i) {
        const int choice = pick(random);
        const std::size_t before = s.port.writes.size();
        if (choice <= 8) {
            perform(window, QString::number(choice));
            model ^= 1 << (choice - 1);
        } else if (choice == 9) {
            perform(window, "all-on");
            model = 0xFF;
        } else if (choice == 10) {
            perform(window, "all-off");
            model = 0;
        } else {
            perform(window, choice == 11 ? "lpt1" : "lpt2");
            address = choice == 11 ? 888 : 632;
            QCOMPARE(s.port.writes.size(), before);
            continue;
        }
        QCOMPARE(s.port.writes.size(), before + 1);
        QCOMPARE(s.port.writes.back(), MemoryPortIo::Write(address, model));
        QCOMPARE(s.program.relays().RelayValue(), model);
        for (int n = 1; n <= 8; ++n) {
            const bool on = model & (1 << (n - 1));
            QCOMPARE(button(&window, n)->text(), on ? QStringLiteral("OFF") : QStringLiteral("ON"));
            QCOMPARE(shape(&window, n)->brushColor(), on ? QColor(Qt::red) : QColor(Qt::white));
        }
    }
}

// At every scale a desktop may use, an indicator's outline is closed and mirror-symmetric.
void TestMainWindow::indicatorsAreRoundAtAnyScale_data()
{
    QTest::addColumn<qreal>("scale");
    for (qreal scale : {1.0, 1.25, 1.5, 2.0, 3.0})
        QTest::newRow(qPrintable(QString::number(scale))) << scale;
}

void TestMainWindow::indicatorsAreRoundAtAnyScale()
{
    QFETCH(qreal, scale);
    Shape shape;
    shape.resize(9, 9);
    shape.setBrushColor(Qt::red);
    QImage image(qCeil(9 * scale), qCeil(9 * scale), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(scale);
    shape.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());  // the circle alone, no background
    image.setDevicePixelRatio(1);

    // The drawn circle's bounding box, in device pixels.
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0)
                box |= QRect(x, y, 1, 1);
    QVERIFY(!box.isEmpty());
    QCOMPARE(box.width(), box.height());
    const QImage circle = image.copy(box);
    auto near = [](QRgb a, QRgb b) {
        return qAbs(qRed(a) - qRed(b)) <= 8 && qAbs(qGreen(a) - qGreen(b)) <= 8 && qAbs(qBlue(a) - qBlue(b)) <= 8
            && qAbs(qAlpha(a) - qAlpha(b)) <= 8;
    };
    for (const QImage& mirror : {circle.mirrored(true, false), circle.mirrored(false, true)})
        for (int y = 0; y < circle.height(); ++y)
            for (int x = 0; x < circle.width(); ++x)
                QVERIFY2(near(circle.pixel(x, y), mirror.pixel(x, y)), qPrintable(QStringLiteral("(%1, %2)").arg(x).arg(y)));

    // Closed: a fill that spreads from the centre through everything but dark outline pixels,
    // side to side (not corner to corner), stays inside.
    auto dark = [&](QPoint p) {
        const QRgb c = circle.pixel(p);
        return qAlpha(c) > 128 && qRed(c) < 128 && qGreen(c) < 128 && qBlue(c) < 128;
    };
    QList<QPoint> todo{QPoint(circle.width() / 2, circle.height() / 2)};
    QSet<quint64> seen;
    while (!todo.isEmpty()) {
        const QPoint p = todo.takeLast();
        if (!circle.rect().contains(p)) {
            QFAIL(qPrintable(QStringLiteral("the outline has a gap near (%1, %2)").arg(p.x()).arg(p.y())));
        }
        const quint64 key = quint64(p.x() + 1) << 32 | quint64(p.y() + 1);
        if (seen.contains(key) || dark(p))
            continue;
        seen.insert(key);
        todo << p + QPoint(1, 0) << p - QPoint(1, 0) << p + QPoint(0, 1) << p - QPoint(0, 1);
    }
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
