#include "commandline.h"
#include "fakedaemon.h"
#include "fakeftdi.h"
#include "fakegpio.h"
#include "memoryboard.h"
#include "memoryportio.h"
#include "messages.h"
#include "program.h"
#include "shape.h"
#include "boards/sim/simboard.h"
#include "tform1.h"
#include "windowboards.h"

#include <QAction>
#include <QElapsedTimer>
#include <QMenu>
#include <QProcess>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <sstream>

using namespace velmora;

namespace {

QToolButton* button(QWidget* window, int n) { return window->findChild<QToolButton*>(QStringLiteral("SpeedButton%1").arg(n)); }
Shape* shape(QWidget* window, int n) { return window->findChild<Shape*>(QStringLiteral("Shape%1").arg(n)); }
QAction* action(QWidget* window, const char* name) { return window->findChild<QAction*>(QString::fromLatin1(name)); }

void click(QWidget* window, int n) { QTest::mouseClick(button(window, n), Qt::LeftButton); }

// "1111----": a channel shown on (1) or off (0), or hidden (-).
QString strip(QWidget* window)
{
    QString shown;
    for (int n = 1; n <= 8; ++n) {
        QToolButton* b = button(window, n);
        if (b->isHidden() != shape(window, n)->isHidden())
            return QStringLiteral("button and indicator %1 disagree").arg(n);
        const bool on = b->text() == "OFF";
        if (on != (shape(window, n)->brushColor() == QColor(Qt::red)))
            return QStringLiteral("caption and indicator %1 disagree").arg(n);
        shown += b->isHidden() ? '-' : on ? '1' : '0';
    }
    return shown;
}

QString hex(const std::vector<int>& writes)
{
    QStringList out;
    for (const int w : writes)
        out << QStringLiteral("%1").arg(w, 2, 16, QChar('0'));
    return out.join(' ');
}

// The window on a 4-channel HID board behind "LPT 1" and an eight-channel port behind "LPT 2",
// as main() builds it from --lpt1 hid:VLM01.
struct Window {
    MemoryBoard hid{4, "USB relay board VLM01"};
    MemoryBoard lpt2{8, "LPT 2", BoardKind::Parallel};
    MemoryPortIo parallel;
    std::unique_ptr<WindowBoards> boards;
    std::unique_ptr<Program> program;

    explicit Window(bool found = true, bool follow = false)
    {
        hid.found = found;
        WindowPorts ports;
        ports.lpt1Board = *parseBoardName("hid:VLM01");
        // No daemon: not the one this machine may run (nor a test's beside this one).
        boards = std::make_unique<WindowBoards>(
            ports, parallel, [&](const BoardName&) -> std::unique_ptr<RelayBoard> { return std::make_unique<Forward>(hid); },
            [] { return std::optional<DaemonLink>(); });
        program = std::make_unique<Program>(boards->io(), boards->lpt1Address(), boards->lpt2Address());
        program->form1().setBoards([this](int address) { return boards->info(address); });
        program->form1().setFollowing(follow);
        program->form1().show();
        QVERIFY(QTest::qWaitForWindowExposed(&program->form1()));
    }
    TForm1& form() { return program->form1(); }

    struct Forward : RelayBoard {
        explicit Forward(RelayBoard& to) : to(to) {}
        BoardInfo info() const override { return to.info(); }
        PortResult open() override { return to.open(); }
        PortResult read(std::uint8_t& s, StateOrigin& o) override { return to.read(s, o); }
        PortResult write(std::uint8_t s) override { return to.write(s); }
        PortResult update(const ByteChange& c, std::uint8_t& r) override { return to.update(c, r); }
        PortResult readInputs(std::uint8_t& s) override { return to.readInputs(s); }
        RelayBoard& to;
    };
};

}  // namespace

class TestWindowBoards : public QObject {
    Q_OBJECT
private slots:
    void options_data();
    void options();
    void fourChannelBoard();
    void channelsShowOnceTheBoardIsFound();
    void unpluggedBoardIsShownOnce();
    void followingABoard();
    void simulatedBoardSaysSo();
    void gpioBoardIsHeldWhileTheWindowRuns();
    void boardServedByTheDaemonGoesThroughIt();
    void ftdiBoardInTheWindow();
    void modbusBoardThroughTheFactory();
};

void TestWindowBoards::options_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<QString>("lpt1");
    QTest::addColumn<QString>("lpt2");
    QTest::newRow("hid") << "--lpt1 hid:VLM01" << "hid:VLM01" << "632";
    QTest::newRow("serial") << "--lpt2 serial:/dev/ttyUSB0" << "888" << "serial:/dev/ttyUSB0";
    QTest::newRow("sim on both") << "--lpt1 sim --lpt2=sim:b" << "sim" << "sim:b";
    QTest::newRow("ftdi") << "--lpt1 ftdi --lpt2 ftdi:A50285BI" << "ftdi" << "ftdi:A50285BI";
    QTest::newRow("bad ftdi serial") << "--lpt2 ftdi:a/b" << "--lpt2: an FTDI board's serial is 1 to 64" << "";
    QTest::newRow("modbus") << "--lpt1 modbus:/dev/ttyUSB0@19200:3 --lpt2 modbus-tcp:[2001:db8::7]:502:1:8"
                            << "modbus:/dev/ttyUSB0@19200:3" << "modbus-tcp:[2001:db8::7]:502:1:8";
    QTest::newRow("modbus broadcast") << "--lpt2 modbus-tcp:192.0.2.7:0" << "--lpt2: unit 0 is Modbus's broadcast" << "";
    QTest::newRow("a board, then a port again") << "--lpt1 hid --lpt1 0x3bc" << "956" << "632";
    QTest::newRow("bad serial") << "--lpt1 hid:TOOLONG" << "--lpt1: a HID relay board's serial is 1 to 5" << "";
}

void TestWindowBoards::options()
{
    QFETCH(QString, args);
    QFETCH(QString, lpt1);
    QFETCH(QString, lpt2);
    std::vector<std::string> words;
    for (const QString& w : args.split(' '))
        words.push_back(w.toStdString());
    WindowPorts ports;
    std::ostringstream out, err;
    const auto status = parseWindowOptions(words, ports, out, err);
    if (lpt2.isEmpty()) {
        QCOMPARE(status.value_or(-1), 2);
        QVERIFY2(QString::fromStdString(err.str()).contains(lpt1), err.str().c_str());
        return;
    }
    QVERIFY(!status);
    // A board is no parallel port: nothing of the kernel's is asked about it.
    QVERIFY(!resolveWindowPorts(ports, {}, [](const std::string&) { return std::string("no"); }, err));
    auto shown = [](const std::optional<BoardName>& board, const PortTarget& port) {
        return board ? QString::fromStdString(boardNameText(*board)) : QString::number(port.address);
    };
    QCOMPARE(shown(ports.lpt1Board, ports.lpt1), lpt1);
    QCOMPARE(shown(ports.lpt2Board, ports.lpt2), lpt2);
}

// Four channels: 1..4 in their places, 5..8 hidden; All ON and All OFF switch those four and the
// captions tell the truth; the eight-channel port behind LPT 2 shows all eight again.
void TestWindowBoards::fourChannelBoard()
{
    Window w;
    TForm1& form = w.form();
    QCOMPARE(strip(&form), QStringLiteral("0000----"));
    for (int n = 1; n <= 4; ++n)
        QCOMPARE(button(&form, n)->geometry(), QRect(8 + 32 * (n - 1), 24, 23, 22));
    QCOMPARE(form.centralWidget()->size(), QSize(329, 51));
    QCOMPARE(button(&form, 2)->toolTip(), QStringLiteral("Channel 2 of USB relay board VLM01"));
    QCOMPARE(action(&form, "LPT11")->toolTip(), QStringLiteral("USB relay board VLM01"));
    QCOMPARE(action(&form, "LPT21")->toolTip(), QStringLiteral("LPT 2"));

    QTest::mouseClick(button(&form, 9), Qt::LeftButton);  // All ON
    QCOMPARE(strip(&form), QStringLiteral("1111----"));
    click(&form, 2);
    QCOMPARE(strip(&form), QStringLiteral("1011----"));
    QCOMPARE(hex(w.hid.writes), QStringLiteral("0f 0d"));

    action(&form, "LPT21")->trigger();
    QCOMPARE(strip(&form), QStringLiteral("10110000"));  // the window's byte, as ever on a change of port
    QCOMPARE(button(&form, 2)->toolTip(), QString());
    QTest::mouseClick(button(&form, 9), Qt::LeftButton);
    QCOMPARE(strip(&form), QStringLiteral("11111111"));
    QCOMPARE(w.parallel.writes, (std::vector<MemoryPortIo::Write>{{632, 0xFF}}));

    action(&form, "LPT11")->trigger();
    QTest::mouseClick(button(&form, 10), Qt::LeftButton);  // All OFF
    QCOMPARE(strip(&form), QStringLiteral("0000----"));
    QCOMPARE(hex(w.hid.writes), QStringLiteral("0f 0d 00"));
}

// A HID board not found at start tells no count: all eight show until a transfer finds it.
void TestWindowBoards::channelsShowOnceTheBoardIsFound()
{
    Window w(false);
    QCOMPARE(strip(&w.form()), QStringLiteral("00000000"));
    QVERIFY(!w.hid.open());
    click(&w.form(), 1);
    QCOMPARE(strip(&w.form()), QStringLiteral("1000----"));
}

// Unplugged: the sentence once, however often it is clicked; plugged in again, the next click
// works, and a new failure is news again.
void TestWindowBoards::unpluggedBoardIsShownOnce()
{
    Window w;
    QStringList shown;
    setWarningHandler([&](QWidget*, const QString& text) { shown << text; });
    const QString sentence = QStringLiteral("Cannot write to USB relay board VLM01: it is not plugged in. Plug it in; "
                                            "the next command finds it again by its serial.");
    w.hid.failure = PortError{PortErrorKind::DeviceGone, PortOperation::Write, 0, {}, "it is not plugged in",
                              "Plug it in; the next command finds it again by its serial.", "USB relay board VLM01"};
    for (int n : {1, 2, 3}) {
        QTest::ignoreMessage(QtWarningMsg, qPrintable(sentence));
        click(&w.form(), n);
    }
    QTest::ignoreMessage(QtWarningMsg, qPrintable(sentence));
    QTest::mouseClick(button(&w.form(), 9), Qt::LeftButton);
    QCOMPARE(shown, QStringList{sentence});
    QCOMPARE(strip(&w.form()), QStringLiteral("1111----"));  // the user's choice stays shown

    w.hid.failure.reset();
    click(&w.form(), 4);
    QCOMPARE(hex(w.hid.writes), QStringLiteral("07"));
    w.hid.failure = PortError{PortErrorKind::DeviceGone, PortOperation::Write, 0, {}, "it is not plugged in",
                              "Plug it in; the next command finds it again by its serial.", "USB relay board VLM01"};
    QTest::ignoreMessage(QtWarningMsg, qPrintable(sentence));
    click(&w.form(), 4);
    QCOMPARE(shown.size(), 2);
    setWarningHandler({});
}

void TestWindowBoards::followingABoard()
{
    Window w(true, true);
    w.hid.state = 0x09;
    QTRY_COMPARE_WITH_TIMEOUT(strip(&w.form()), QStringLiteral("1001----"), 20 * TForm1::FollowIntervalMs);
    click(&w.form(), 2);
    QCOMPARE(int(w.hid.state), 0x0B);
    QCOMPARE(strip(&w.form()), QStringLiteral("1101----"));
}

// A simulated board says so on standard error at start and in the tips, and the window's title
// and texts stay as they are.
void TestWindowBoards::simulatedBoardSaysSo()
{
    QTemporaryDir tmp;
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", tmp.path().toUtf8());
    WindowPorts ports;
    ports.lpt1Board = *parseBoardName("sim");
    MemoryPortIo parallel;
    WindowBoards boards(ports, parallel);
    const std::vector<std::string> notes = boards.findAtStart();
    QCOMPARE(notes, std::vector<std::string>{"LPT 1 is simulated board sim: simulated, no relay is switched (its state is in "
                                             + tmp.path().toStdString() + "/velmora/sim-sim.state)."});
    Program program(boards.io(), boards.lpt1Address(), boards.lpt2Address());
    program.form1().setBoards([&](int address) { return boards.info(address); });
    program.form1().show();
    QVERIFY(QTest::qWaitForWindowExposed(&program.form1()));
    QCOMPARE(program.form1().windowTitle(), QStringLiteral(" LPT Velmora"));
    QCOMPARE(strip(&program.form1()), QStringLiteral("00000000"));
    QCOMPARE(button(&program.form1(), 8)->toolTip(), QStringLiteral("Channel 8 of simulated board sim: simulated, no relay is switched"));
    QCOMPARE(action(&program.form1(), "LPT11")->toolTip(), QStringLiteral("simulated board sim: simulated, no relay is switched"));
    QVERIFY(action(&program.form1(), "LPT11")->menu() == nullptr);
    QVERIFY(program.form1().findChild<QMenu*>("Settings1")->toolTipsVisible());
    click(&program.form1(), 3);

    // velmoractl and velmorad see what the window switched.
    SimulatedBoard other("sim");
    std::uint8_t state = 0;
    StateOrigin origin{};
    QVERIFY(!other.read(state, origin));
    QCOMPARE(int(state), 0x04);
    QVERIFY(parallel.writes.empty());
    if (saved.isNull())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", saved);
}

// The window named with --lpt1 gpio:...:active-low takes the lines at start as they are (no relay
// flickers: the module's inputs rest high, so its relays are off), shows two channels, switches
// them by their lines, holds them while it runs and lets go of them when it ends.
void TestWindowBoards::gpioBoardIsHeldWhileTheWindowRuns()
{
    FakeGpio gpio;
    gpio.addPi();
    for (const unsigned o : {17u, 27u}) {
        gpio.line(0, o).pull = 1;
        gpio.line(0, o).pins = {1};
    }
    WindowPorts ports;
    std::ostringstream err;
    QVERIFY(!parseWindowOptions({"--lpt1", "gpio:gpiochip0:17,27:active-low"}, ports, err, err));
    MemoryPortIo parallel;
    {
        WindowBoards boards(ports, parallel, [&](const BoardName& name) -> std::unique_ptr<RelayBoard> {
            return std::make_unique<GpioRelayBoard>(name.gpio, gpio.config(), gpio);
        });
        QCOMPARE(boards.findAtStart(), std::vector<std::string>{});
        Program program(boards.io(), boards.lpt1Address(), boards.lpt2Address());
        program.form1().setBoards([&](int address) { return boards.info(address); });
        program.form1().show();
        QVERIFY(QTest::qWaitForWindowExposed(&program.form1()));
        QCOMPARE(strip(&program.form1()), QStringLiteral("00------"));
        click(&program.form1(), 2);
        QCOMPARE(strip(&program.form1()), QStringLiteral("01------"));
        QCOMPARE(gpio.pins(0, 17), std::string("1"));
        QCOMPARE(gpio.pins(0, 27), std::string("1 0"));
        QCOMPARE(gpio.line(0, 17).consumer, std::string("velmora-test"));
        QVERIFY(gpio.line(0, 17).output && gpio.line(0, 27).output);
        QCOMPARE(gpio.heldRequests(), 1);
        QVERIFY(parallel.writes.empty());
    }
    QCOMPARE(gpio.heldRequests(), 0);
}

// A board that a running velmorad serves (named there with /dev/ before its chip) is the
// daemon's: the window's clicks go to it as masked bytes that name the window, and the window
// never takes the lines, so the two never fight over them.
void TestWindowBoards::boardServedByTheDaemonGoesThroughIt()
{
    QTemporaryDir dir;
    const std::string socket = dir.path().toStdString() + "/velmorad.sock";
    FakeDaemon daemon(socket, "gpio:/dev/gpiochip0:17,27:active-low", 2);
    FakeGpio gpio;
    gpio.addPi();
    const std::string before = gpio.pins(0, 17) + "/" + gpio.pins(0, 27);
    WindowPorts ports;
    std::ostringstream err;
    QVERIFY(!parseWindowOptions({"--lpt1", "gpio:gpiochip0:17,27:active-low"}, ports, err, err));
    MemoryPortIo parallel;
    WindowBoards boards(
        ports, parallel,
        [&](const BoardName& name) -> std::unique_ptr<RelayBoard> {
            return std::make_unique<GpioRelayBoard>(name.gpio, gpio.config(), gpio);
        },
        [&] { return std::optional<DaemonLink>(DaemonLink(socket, socket + ".lock", "window")); });
    QCOMPARE(boards.findAtStart(), std::vector<std::string>{});
    Program program(boards.io(), boards.lpt1Address(), boards.lpt2Address());
    program.form1().setBoards([&](int address) { return boards.info(address); });
    program.form1().show();
    QVERIFY(QTest::qWaitForWindowExposed(&program.form1()));
    QCOMPARE(strip(&program.form1()), QStringLiteral("00------"));
    click(&program.form1(), 2);
    QCOMPARE(strip(&program.form1()), QStringLiteral("01------"));
    QTest::mouseClick(button(&program.form1(), 9), Qt::LeftButton);  // All ON
    QCOMPARE(strip(&program.form1()), QStringLiteral("11------"));
    QCOMPARE(daemon.byte(), 0x03);
    int puts = 0;
    for (const FakeDaemon::Request& request : daemon.requests()) {
        QCOMPARE(request.client, std::string("window"));
        if (request.method == "PUT") {
            QCOMPARE(request.target, std::string("/api/v1/ports/bench/byte"));
            ++puts;
        }
    }
    QCOMPARE(puts, 2);
    QCOMPARE(gpio.heldRequests(), 0);
    QCOMPARE(gpio.pins(0, 17) + "/" + gpio.pins(0, 27), before);
    QVERIFY(parallel.writes.empty());
}

// An FTDI board behind LPT 1: the window's clicks drive its pins, read back as the indicators.
void TestWindowBoards::ftdiBoardInTheWindow()
{
    FakeFtdi ftdi;
    FakeFtdi::Chip& chip = ftdi.plug("A50285BI");
    WindowPorts ports;
    std::ostringstream err;
    QVERIFY(!parseWindowOptions({"--lpt1", "ftdi:A50285BI"}, ports, err, err));
    MemoryPortIo parallel;
    WindowBoards boards(ports, parallel, [&](const BoardName& name) -> std::unique_ptr<RelayBoard> {
        return std::make_unique<FtdiRelayBoard>(name.serial, name.channels, ftdi.config());
    });
    QCOMPARE(boards.findAtStart(), std::vector<std::string>{});
    Program program(boards.io(), boards.lpt1Address(), boards.lpt2Address());
    program.form1().setBoards([&](int address) { return boards.info(address); });
    program.form1().show();
    QVERIFY(QTest::qWaitForWindowExposed(&program.form1()));
    click(&program.form1(), 2);
    QCOMPARE(int(chip.pins()), 0x02);
    click(&program.form1(), 8);
    QCOMPARE(int(chip.pins()), 0x82);
    QCOMPARE(strip(&program.form1()), QStringLiteral("01000001"));
    QVERIFY(chip.mostChanges() <= 1);
    QVERIFY(parallel.writes.empty());
}

namespace {

// One line from the pymodbus board's process.
QString ask(QProcess& peer, const QByteArray& request = {})
{
    if (!request.isEmpty())
        peer.write(request + "\n");
    QElapsedTimer waited;
    waited.start();
    while (!peer.canReadLine() && waited.elapsed() < 60000)
        peer.waitForReadyRead(1000);
    return QString::fromUtf8(peer.readLine()).trimmed();
}

}  // namespace

// The window named with --lpt1 modbus-tcp:... opens the board through the factory as every
// program does: a click switches the coil in pymodbus's datastore, and a following window shows a
// change made on the board.
void TestWindowBoards::modbusBoardThroughTheFactory()
{
    QProcess peer;
    peer.start("/usr/bin/python3", {QStringLiteral(VELMORA_MODBUS_PEER)});
    QVERIFY2(peer.waitForStarted(60000), "pymodbus's board did not start");
    const QString port = ask(peer);
    QVERIFY2(port.startsWith("port "), qPrintable(port));
    WindowPorts ports;
    ports.lpt1Board = *parseBoardName("modbus-tcp:127.0.0.1:" + port.mid(5).toStdString() + ":1");
    MemoryPortIo parallel;
    // The factory's board, and no daemon of this machine asked.
    WindowBoards boards(ports, parallel, {}, [] { return std::optional<DaemonLink>(); });
    Program program(boards.io(), boards.lpt1Address(), boards.lpt2Address());
    program.form1().setBoards([&](int address) { return boards.info(address); });
    program.form1().setFollowing(true);
    program.form1().show();
    QVERIFY(QTest::qWaitForWindowExposed(&program.form1()));
    click(&program.form1(), 3);
    QCOMPARE(ask(peer, "coils"), QStringLiteral("0x04"));
    QCOMPARE(ask(peer, "set 0x81"), QStringLiteral("ok"));
    QTRY_COMPARE_WITH_TIMEOUT(strip(&program.form1()), QStringLiteral("10000001"), 60000);
    click(&program.form1(), 2);
    QCOMPARE(ask(peer, "coils"), QStringLiteral("0x83"));
    QVERIFY(parallel.writes.empty());
    peer.closeWriteChannel();
    QVERIFY(peer.waitForFinished(60000));
}

QTEST_MAIN(TestWindowBoards)
#include "tst_windowboards.moc"
