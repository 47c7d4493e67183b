/*
 * Opens the About dialog from the main window's menu and checks its layout, modality, keys, close
 * box, position and links. Each test function, and each data row, gets a fresh Program on a
 * MemoryPortIo from init(), so no window state carries over to the next. openAbout() is the way
 * into the modal loop: it queues the checks, then triggers the menu action, and closes the dialog
 * if the checks left it open. Link targets go to a UrlRecorder in place of the desktop.
 */
#include "linklabel.h"
#include "memoryportio.h"
#include "program.h"
#include "tform1.h"
#include "tform2.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <functional>

using namespace velmora;

// Catches what the dialog hands to the desktop.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // Kept in call order with duplicates, so a link that fires twice shows as two entries.
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

class TestAboutDialog : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void layout();
    void sameWindowShownModally();
    void keysAndCloseBox_data();
    void keysAndCloseBox();
    void firstShowingCentredThenWhereLeft();
    void linksHandTheirTargetOverOnce_data();
    void linksHandTheirTargetOverOnce();

private:
    // Opens "About..." from the menu and runs `whileOpen` inside the dialog's modal loop.
    void openAbout(const std::function<void(TForm2&)>& whileOpen);

    // The program is built on this port, so the port is created first and deleted last.
    MemoryPortIo* m_port = nullptr;
    Program* m_program = nullptr;
};

void TestAboutDialog::init()
{
    m_port = new MemoryPortIo;
    m_program = new Program(*m_port);
    m_program->form1().show();
    // The centring test measures against this window's frame, which is not settled until the
    // window is really on the screen.
    QVERIFY(QTest::qWaitForWindowExposed(&m_program->form1()));
}

void TestAboutDialog::cleanup()
{
    // Reverse order of init(): the program was given a reference to the port and must go while the
    // port still exists.
    delete m_program;
    delete m_port;
}

void TestAboutDialog::openAbout(const std::function<void(TForm2&)>& whileOpen)
{
    TForm2& dialog = m_program->form2();
    bool ran = false;
    // A zero timer fires once an event loop runs, which here is the one the dialog opens.
    // Capturing by reference works because this function is still waiting in trigger() at that
    // point.
    QTimer::singleShot(0, &dialog, [&] {
        ran = true;
        whileOpen(dialog);
        // A failed QVERIFY or QCOMPARE in `whileOpen` returns only from that lambda, and some
        // checks leave the dialog open on purpose. Without this reject() the modal loop would
        // never end and the test would hang.
        if (dialog.isVisible())
            dialog.reject();
    });
    m_program->form1().findChild<QAction*>("About1")->trigger();
    // Still false if the action opened no modal loop, since the timer would not have fired yet.
    QVERIFY(ran);
    QVERIFY(!dialog.isVisible());
}

void TestAboutDialog::layout()
{
    TForm2& d = m_program->form2();
    QCOMPARE(d.windowTitle(), QStringLiteral("About..."));
    QCOMPARE(d.size(), QSize(249, 185));
    // Equal minimum and maximum sizes mean the user cannot resize the dialog.
    QCOMPARE(d.minimumSize(), d.maximumSize());
    QVERIFY(!(d.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(d.windowFlags() & Qt::WindowMinimizeButtonHint);
    QCOMPARE(d.font().family(), QStringLiteral("Tahoma"));
    QCOMPARE(d.font().pixelSize(), 11);

    auto* ok = d.findChild<QPushButton*>("OKButton");
    QCOMPARE(ok->geometry(), QRect(167, 152, 75, 25));
    QCOMPARE(ok->text(), QStringLiteral("OK"));
    QVERIFY(ok->isDefault());
    auto* panel = d.findChild<QFrame*>("Panel1");
    QCOMPARE(panel->geometry(), QRect(8, 8, 233, 137));
    QCOMPARE(panel->frameShape(), QFrame::Box);
    QCOMPARE(panel->frameShadow(), QFrame::Sunken);

    // Geometry is relative to Panel1, the parent of these labels, and not to the dialog.
    const struct {
        const char* name;
        QRect geometry;
        QString text;
    } labels[] = {
        {"ProgramIcon", {8, 8, 57, 73}, {}},
        {"ProductName", {80, 16, 109, 16}, "LPT Velmora"},
        {"Version", {80, 40, 54, 13}, "Version 1.0"},
        {"Date", {176, 40, 48, 13}, "Jan. 2007"},
        {"Copyright", {80, 72, 145, 13}, "by"},
        {"WebAdresse", {80, 88, 145, 17}, "The Velmora authors"},
        {"Label1", {80, 104, 145, 17}, "www.example.org"},
    };
    for (const auto& l : labels) {
        auto* label = d.findChild<QLabel*>(l.name);
        QVERIFY2(label, l.name);
        QCOMPARE(label->parentWidget(), panel);
        // A left-aligned label whose text the face at hand makes wider grows to it, and no more.
        const int needed = label->fontMetrics().horizontalAdvance(l.text);
        // For a left-aligned label 54 wide whose text needs 60, the expected rectangle keeps its
        // corner and height and becomes 60 wide. If the text needs 50, or the label is centred,
        // the listed rectangle must hold exactly.
        const bool grows = (label->alignment() & Qt::AlignLeft) && needed > l.geometry.width();
        QCOMPARE(label->geometry(), grows ? QRect(l.geometry.topLeft(), QSize(needed, l.geometry.height())) : l.geometry);
        QCOMPARE(label->text(), l.text);
    }
    auto* picture = d.findChild<QLabel*>("ProgramIcon");
    QVERIFY(picture->hasScaledContents());
    openAbout([&](TForm2&) { QCOMPARE(picture->pixmap().size(), QSize(57, 73)); });
    QCOMPARE(d.findChild<QLabel*>("ProductName")->font().pixelSize(), 13);
    QVERIFY(d.findChild<QLabel*>("ProductName")->font().bold());
    QCOMPARE(d.findChild<QLabel*>("Copyright")->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
    for (const char* name : {"WebAdresse", "Label1"}) {
        auto* link = d.findChild<LinkLabel*>(name);
        QVERIFY(link->font().underline());
        QCOMPARE(link->font().family(), QStringLiteral("MS Sans Serif"));
        QCOMPARE(link->font().pixelSize(), 13);
        QCOMPARE(link->palette().color(QPalette::WindowText), QColor(Qt::blue));
        QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(link->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
    }
}

void TestAboutDialog::sameWindowShownModally()
{
    // The loop below fills this by reference. An entry stays null if the active modal widget is
    // not a TForm2, and the comparisons then fail.
    TForm2* seen[2] = {};
    for (TForm2*& s : seen) {
        openAbout([&](TForm2& d) {
            s = qobject_cast<TForm2*>(QApplication::activeModalWidget());
            QVERIFY(d.isModal());
        });
    }
    QCOMPARE(seen[0], &m_program->form2());
    QCOMPARE(seen[1], &m_program->form2());
    // The port is new from init(), so this covers program start as well as both showings: none of
    // them may switch a channel.
    QVERIFY(m_port->writes.empty());
}

void TestAboutDialog::keysAndCloseBox_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("stillOpen");
    QTest::addColumn<int>("result");
    QTest::newRow("Enter") << "enter" << false << int(QDialog::Accepted);
    QTest::newRow("Return on the panel") << "return-panel" << false << int(QDialog::Accepted);
    QTest::newRow("OK clicked") << "ok" << false << int(QDialog::Accepted);
    // The row expects -1, the marker set before the key press, so Escape must leave both the
    // dialog and its result alone.
    QTest::newRow("Escape does nothing") << "escape" << true << -1;
    QTest::newRow("close box") << "close" << false << int(QDialog::Rejected);
}

void TestAboutDialog::keysAndCloseBox()
{
    QFETCH(QString, action);
    QFETCH(bool, stillOpen);
    QFETCH(int, result);
    openAbout([&](TForm2& d) {
        // -1 is neither Accepted (1) nor Rejected (0), so an untouched result can be told from a
        // real one. It has to be set in here because exec() resets the result when it starts.
        d.setResult(-1);
        if (action == "enter")
            QTest::keyClick(&d, Qt::Key_Enter);
        else if (action == "return-panel")
            QTest::keyClick(d.findChild<QFrame*>("Panel1"), Qt::Key_Return);
        else if (action == "ok")
            QTest::mouseClick(d.findChild<QPushButton*>("OKButton"), Qt::LeftButton);
        else if (action == "escape")
            QTest::keyClick(&d, Qt::Key_Escape);
        else
            d.close();
        // Checked before openAbout() closes a dialog that is still open, which would change both
        // values.
        QCOMPARE(d.isVisible(), stillOpen);
        QCOMPARE(d.result(), result);
    });
}

void TestAboutDialog::firstShowingCentredThenWhereLeft()
{
    const QRect owner = m_program->form1().frameGeometry();
    QPoint moved;
    openAbout([&](TForm2& d) {
        const QPoint offset = d.frameGeometry().center() - owner.center();  // halves round
        QVERIFY2(qAbs(offset.x()) <= 1 && qAbs(offset.y()) <= 1, qPrintable(QString("%1,%2").arg(offset.x()).arg(offset.y())));
        // The shift is far beyond the one pixel of tolerance above, so a dialog that centred
        // itself again on the second showing would be noticed.
        moved = d.pos() + QPoint(37, -21);
        d.move(moved);
    });
    openAbout([&](TForm2& d) { QCOMPARE(d.pos(), moved); });
}

void TestAboutDialog::linksHandTheirTargetOverOnce_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QUrl>("target");
    QTest::newRow("author's name opens a mail") << "WebAdresse" << QUrl("mailto:velmora@example.org");
    QTest::newRow("web address opens the page") << "Label1" << QUrl("http://www.example.org/pc_tools.htm");
}

void TestAboutDialog::linksHandTheirTargetOverOnce()
{
    QFETCH(QString, label);
    QFETCH(QUrl, target);
    UrlRecorder recorder;
    // Qt calls the handler by its name, so "open" must match a slot of UrlRecorder that takes a
    // QUrl.
    QDesktopServices::setUrlHandler("mailto", &recorder, "open");
    QDesktopServices::setUrlHandler("http", &recorder, "open");
    openAbout([&](TForm2& d) {
        QTest::mouseClick(d.findChild<LinkLabel*>(label), Qt::LeftButton);
        QVERIFY(d.isVisible());  // the dialog stays open
        QCOMPARE(QApplication::activeModalWidget(), &d);
    });
    // The handlers are removed before the comparison, which returns on failure, because they point
    // at a recorder local to this function.
    QDesktopServices::unsetUrlHandler("mailto");
    QDesktopServices::unsetUrlHandler("http");
    // A list of exactly one entry proves both the target and that one click hands it over once.
    QCOMPARE(recorder.opened, QList<QUrl>{target});
}

// QTEST_MAIN creates the QApplication that widgets need. The moc file is included because the
// Q_OBJECT classes are defined in this source file.
QTEST_MAIN(TestAboutDialog)
#include "tst_aboutdialog.moc"
