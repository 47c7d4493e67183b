#include "fakeftdi.h"
#include "fakegpio.h"

#include <csignal>
#include "memoryboard.h"
#include "memoryportio.h"
#include "velmoractl.h"
#include "boards/boards.h"

#include <QtTest>

#include <sstream>

using namespace velmora;

namespace {

// One velmoractl run on an in-memory board (any --port that is no parallel port opens `board`),
// with the HID relay boards and parallel ports `list` is to find.
struct BoardRun {
    BoardRun(const QString& commandLine, MemoryBoard& board, std::vector<HidBoardFound> hid = {},
             std::vector<KernelPort> ports = {}, bool parportLoaded = false)
        : BoardRun(commandLine, static_cast<RelayBoard&>(board), [&board] { return board.writes.size(); },
                   std::move(hid), std::move(ports), parportLoaded)
    {
    }
    // Any board; `writes` tells how many writes it has taken, for a pulse's wait.
    BoardRun(const QString& commandLine, RelayBoard& board, std::function<std::size_t()> writes,
             std::vector<HidBoardFound> hid = {}, std::vector<KernelPort> ports = {}, bool parportLoaded = false,
             std::function<std::vector<GpioChipFound>()> gpio = {})
    {
        std::vector<std::string> args;
        for (const QString& word : commandLine.split(' ', Qt::SkipEmptyParts))
            args.push_back(word.toStdString());
        ctl::Environment env{
            [&](const PortTarget&) -> std::unique_ptr<PortIo> { return std::make_unique<MemoryPortIo>(); },
            [&] { return ports; },
            [](const std::string&) { return std::string(); },
            [&](std::chrono::milliseconds ms) {
                slept.push_back(ms.count());
                writesBeforeWait = writes();
                return 0;
            },
            out,
            err,
            [&](const BoardName& name) -> std::unique_ptr<RelayBoard> {
                opened = name;
                return std::make_unique<Forward>(board);
            },
            [&] { return hid; },
            [&] { return parportLoaded; },
            {},
            gpio,
        };
        status = ctl::run(args, env);
    }

    // Lets the test keep the board after the run.
    struct Forward : RelayBoard {
        explicit Forward(RelayBoard& to) : to(to) {}
        BoardInfo info() const override { return to.info(); }
        PortResult open() override { return to.open(); }
        PortResult read(std::uint8_t& s, StateOrigin& o) override { return to.read(s, o); }
        PortResult write(std::uint8_t s) override { return to.write(s); }
        PortResult update(const ByteChange& c, std::uint8_t& r) override { return to.update(c, r); }
        PortResult readInputs(std::uint8_t& s) override { return to.readInputs(s); }
        PortResult readKnown(std::uint8_t& s, std::uint8_t& k, StateOrigin& o) override { return to.readKnown(s, k, o); }
        std::string takeWarning() override { return to.takeWarning(); }
        RelayBoard& to;
    };

    std::optional<BoardName> opened;
    std::vector<long> slept;
    std::size_t writesBeforeWait = 0;
    std::ostringstream out, err;
    int status = -1;
};

QString writes(const MemoryBoard& board)
{
    QStringList out;
    for (const int w : board.writes)
        out << QStringLiteral("%1").arg(w, 2, 16, QChar('0'));
    return out.join(' ');
}

MemoryBoard boardOf(const QString& kind, int channels)
{
    if (kind.startsWith("serial")) {
        MemoryBoard serial(channels, "serial relay board /dev/ttyUSB0", BoardKind::Serial);
        if (kind == "serial, channel 3 known")
            serial.known = 0x04;
        return serial;
    }
    if (kind == "sim") {
        MemoryBoard sim(8, "simulated board sim", BoardKind::Simulated);
        sim.details().device = "/run/user/1000/velmora/sim-sim.state";
        sim.details().model = "Simulated relay board (no hardware)";
        return sim;
    }
    MemoryBoard hid(channels, "USB relay board VLM01");
    hid.details().serial = "VLM01";
    hid.details().name = "hid:VLM01";
    hid.details().model = "USB HID relay board (USBRelay" + std::to_string(channels) + ")";
    hid.found = false;  // its channel count is known once it is found
    return hid;
}

}  // namespace

class TestVelmoractlBoards : public QObject {
    Q_OBJECT
private slots:
    void commands_data();
    void commands();
    void beyondTheBoardIsBadUsage_data();
    void beyondTheBoardIsBadUsage();
    void boardFailuresExitWithOne();
    void list_data();
    void list();
    void gpioBoard_data();
    void gpioBoard();
    void listGpioChips();
    void gpioHeldUntilASignal_data();
    void gpioHeldUntilASignal();
    void ftdiBoard();
};

void TestVelmoractlBoards::commands_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("start");  // -1: a serial board never written
    QTest::addColumn<QString>("writes");
    QTest::addColumn<QString>("output");

    QTest::newRow("on") << "--port hid:VLM01 on 3" << "hid" << 8 << 0x81 << "85" << "";
    QTest::newRow("off, toggle") << "--port hid:VLM01 toggle 1 2" << "hid" << 8 << 0x01 << "02" << "";
    QTest::newRow("set") << "--port hid set 0x81" << "hid" << 8 << 0 << "81" << "";
    QTest::newRow("all-on, 4 channels") << "--port hid:VLM01 all-on" << "hid" << 4 << 0 << "0f" << "";
    QTest::newRow("all-off") << "-p hid:VLM01 all-off" << "hid" << 4 << 0x0F << "00" << "";
    QTest::newRow("get") << "--port hid:VLM01 get" << "hid" << 4 << 0x05 << "" << "0x05\n1 3\n";
    QTest::newRow("get json") << "--format json --port hid:VLM01 get" << "hid" << 4 << 0x05 << ""
        << "{\"port\": \"USB relay board VLM01\", \"board\": \"hid:VLM01\", \"model\": \"USB HID relay board (USBRelay4)\", "
           "\"serial\": \"VLM01\", \"channel_count\": 4, \"byte\": 5, \"channels\": [1, 3], \"state\": \"board\", \"simulated\": false}\n";
    QTest::newRow("serial: get says last written") << "--port serial:/dev/ttyUSB0 get" << "serial" << 8 << 0x81 << ""
        << "0x81\n1 8\nlast written by velmora's programs; the board cannot report its state\n";
    QTest::newRow("serial: get, never written") << "--port serial:/dev/ttyUSB0 get" << "serial" << 8 << -1 << ""
        << "unknown\n\nunknown: the board cannot report its state, and no write of velmora's programs since start-up is "
           "known to have reached it\n";
    QTest::newRow("serial: json, last written") << "-f json --port serial:/dev/ttyUSB0 get" << "serial" << 8 << 0x02 << ""
        << "{\"port\": \"serial relay board /dev/ttyUSB0\", \"board\": \"serial:/dev/ttyUSB0\", \"model\": \"Test board\", "
           "\"channel_count\": 8, \"byte\": 2, \"channels\": [2], \"state\": \"last_written\", \"simulated\": false}\n";
    QTest::newRow("serial: json, unknown") << "-f json --port serial:/dev/ttyUSB0 get" << "serial" << 8 << -1 << ""
        << "{\"port\": \"serial relay board /dev/ttyUSB0\", \"board\": \"serial:/dev/ttyUSB0\", \"model\": \"Test board\", "
           "\"channel_count\": 8, \"byte\": null, \"channels\": [], \"state\": \"unknown\", \"simulated\": false}\n";
    QTest::newRow("serial: get, some known") << "--port serial:/dev/ttyUSB0 get" << "serial, channel 3 known" << 8 << 0x04 << ""
        << "unknown\n3\nunknown for channel 1 2 4 5 6 7 8 (the board cannot report its state); the others as last written by "
           "velmora's programs\n";
    QTest::newRow("serial: json, some known") << "-f json --port serial:/dev/ttyUSB0 get" << "serial, channel 3 known" << 4 << 0x04 << ""
        << "{\"port\": \"serial relay board /dev/ttyUSB0\", \"board\": \"serial:/dev/ttyUSB0\", \"model\": \"Test board\", "
           "\"channel_count\": 4, \"byte\": null, \"channels\": [3], \"unknown_channels\": [1, 2, 4], \"state\": \"unknown\", "
           "\"simulated\": false}\n";
    QTest::newRow("serial: 4 channels given") << "--port serial:/dev/ttyUSB0 --channels 4 on 4" << "serial" << 4 << -1 << "08" << "";
    QTest::newRow("serial: --frame-gap 0 --ask-state") << "--frame-gap 0 --port serial:/dev/ttyUSB0 --ask-state on 2" << "serial"
                                                       << 8 << -1 << "02" << "";
    QTest::newRow("serial: --frame-gap=35") << "--port serial:/dev/ttyUSB0 --frame-gap=35 off 2" << "serial" << 8 << 0x02
                                            << "00" << "";
    QTest::newRow("sim: get says simulated") << "--port sim get" << "sim" << 8 << 0x10 << ""
        << "0x10\n5\nsimulated: no relay is switched (the state is in /run/user/1000/velmora/sim-sim.state)\n";
    QTest::newRow("sim: json") << "--port sim --format=json get" << "sim" << 8 << 0 << ""
        << "{\"port\": \"simulated board sim\", \"board\": \"sim\", \"model\": \"Simulated relay board (no hardware)\", "
           "\"channel_count\": 8, \"byte\": 0, \"channels\": [], \"state\": \"board\", \"simulated\": true}\n";
}

void TestVelmoractlBoards::commands()
{
    QFETCH(QString, args);
    QFETCH(QString, kind);
    QFETCH(int, channels);
    QFETCH(int, start);
    QFETCH(QString, writes);
    QFETCH(QString, output);
    MemoryBoard board = boardOf(kind, channels);
    board.state = std::uint8_t(std::max(start, 0));
    board.written = start >= 0;
    BoardRun run(args, board);
    QCOMPARE(QString::fromStdString(run.err.str()), QString());
    QCOMPARE(run.status, 0);
    QCOMPARE(::writes(board), writes);
    QCOMPARE(QString::fromStdString(run.out.str()), output);
    QVERIFY(run.opened);
    if (args.contains("--channels 4"))
        QCOMPARE(run.opened->channels, 4);
    // A serial board's pause and question, as given or as the core's defaults.
    QCOMPARE(run.opened->frameGapMs, args.contains("--frame-gap 0") ? 0 : args.contains("=35") ? 35 : DefaultSerialFrameGapMs);
    QCOMPARE(run.opened->askState, args.contains("--ask-state"));
}

// A channel, a byte or inputs the board does not have: exit 2 and nothing switched. A serial
// board's count is known before it is opened, so it is not even opened then.
void TestVelmoractlBoards::beyondTheBoardIsBadUsage_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("opened");
    QTest::newRow("channel 5 of 4") << "--port hid:VLM01 on 5" << "hid"
                                    << "USB relay board VLM01 has 4 channels, not channel 5; nothing was switched" << true;
    QTest::newRow("one channel of several beyond") << "--port hid:VLM01 off 1 2 8" << "hid" << "not channel 8" << true;
    QTest::newRow("pulse beyond") << "--port hid:VLM01 pulse 6 100" << "hid" << "not channel 6" << true;
    QTest::newRow("byte beyond") << "--port hid:VLM01 set 0x1f" << "hid"
                                 << "USB relay board VLM01 has 4 channels: a byte for it is at most 0x0f, not 0x1f" << true;
    QTest::newRow("inputs") << "--port hid:VLM01 inputs" << "hid" << "USB relay board VLM01 has no input lines" << true;
    QTest::newRow("serial, before it is opened") << "--channels 4 --port serial:/dev/ttyUSB0 on 5" << "serial"
                                                 << "serial relay board /dev/ttyUSB0 has 4 channels, not channel 5" << false;
    QTest::newRow("--channels for a HID board") << "--channels 4 --port hid on 1" << "hid"
                                                << "--channels is for a serial board (--port serial:DEVICE), an I2C one" << false;
    QTest::newRow("--channels 9") << "--port serial:/dev/ttyUSB0 --channels 9 on 1" << "serial"
                                  << "--channels: a board's channel count must be a whole number from 1 to 8, not '9'" << false;
    QTest::newRow("bad serial") << "--port hid:VLM0123 on 1" << "hid" << "--port: a HID relay board's serial is 1 to 5" << false;
    QTest::newRow("--frame-gap for a HID board") << "--port hid --frame-gap 10 on 1" << "hid"
                                                 << "--frame-gap and --ask-state are for a serial board" << false;
    QTest::newRow("--ask-state for a parallel port") << "--ask-state --port lpt1 get" << "hid"
                                                     << "--frame-gap and --ask-state are for a serial board" << false;
    QTest::newRow("--frame-gap 51") << "--port serial:/dev/ttyUSB0 --frame-gap 51 on 1" << "serial"
                                    << "--frame-gap: a serial board's pause after each frame must be a whole number of "
                                       "milliseconds from 0 (none) to 50, not '51'" << false;
    QTest::newRow("--frame-gap -1") << "--port serial:/dev/ttyUSB0 --frame-gap -1 on 1" << "serial" << "not '-1'" << false;
}

void TestVelmoractlBoards::beyondTheBoardIsBadUsage()
{
    QFETCH(QString, args);
    QFETCH(QString, kind);
    QFETCH(QString, message);
    QFETCH(bool, opened);
    MemoryBoard board = boardOf(kind, 4);
    BoardRun run(args, board);
    QCOMPARE(run.status, 2);
    QVERIFY(board.writes.empty());
    QCOMPARE(board.calls, opened ? 1 : 0);  // found at most, never switched
    const QString err = QString::fromStdString(run.err.str());
    QVERIFY2(err.startsWith("velmoractl: ") && err.contains(message) && err.contains("velmoractl --help"), qPrintable(err));
}

void TestVelmoractlBoards::boardFailuresExitWithOne()
{
    const PortError gone{PortErrorKind::DeviceGone, PortOperation::Read, 0, {}, "it is not plugged in",
                         "Plug it in; the next command finds it again by its serial.", "USB relay board VLM01"};
    for (const QString verb : {"on 1", "get", "pulse 1 5", "all-off"}) {
        FailingBoard board(gone);
        BoardRun run("--port hid:VLM01 " + verb, board);
        QCOMPARE(run.status, 1);
        QVERIFY(run.slept.empty());
        QCOMPARE(QString::fromStdString(run.err.str()),
                 "velmoractl: Cannot " + QString(verb == "get" ? "read from" : "write to")
                     + " USB relay board VLM01: it is not plugged in. Plug it in; the next command finds it again by its serial.\n");
    }
    // A pulse on a board: on, the wait, off.
    MemoryBoard board = boardOf("hid", 8);
    board.state = 0x80;
    BoardRun pulse("--port hid pulse 2 250", board);
    QCOMPARE(pulse.status, 0);
    QCOMPARE(::writes(board), QStringLiteral("82 80"));
    QCOMPARE(pulse.slept, std::vector<long>{250});
    QCOMPARE(pulse.writesBeforeWait, std::size_t(1));
}

void TestVelmoractlBoards::list_data()
{
    QTest::addColumn<QString>("found");  // what list finds: "parport", "hid", "unasked", combined with +
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<bool>("json");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    const QString none = "No relay board found.\n"
                         "Parallel ports: none; /proc/sys/dev/parport is missing, so the kernel's parallel-port drivers are "
                         "not loaded. Load them with 'sudo modprobe parport_pc ppdev'.\n"
                         "USB HID relay boards (USB id 16c0:05df, USBRelay1 to USBRelay8): none is plugged in.\n"
                         "Serial relay boards answer nothing and cannot be looked for: name one with --port serial:/dev/ttyUSB0.\n"
                         "To try everything without a board: --port sim, a simulated board.\n";
    QString loadedNone = none;
    loadedNone.replace("/proc/sys/dev/parport is missing, so the kernel's parallel-port drivers are not loaded. Load them "
                       "with 'sudo modprobe parport_pc ppdev'.",
                       "the kernel's drivers are loaded but drive no port. A card at another address needs 'sudo "
                       "modprobe parport_pc io=0xADDRESS irq=none'.");
    QTest::newRow("nothing, no drivers") << "" << false << false << none << "";
    QTest::newRow("nothing, no drivers, json") << "" << false << true << "[]\n" << none;
    QTest::newRow("nothing, drivers loaded") << "" << true << false << loadedNone << "";
    QTest::newRow("HID boards") << "hid+unasked" << false << false
        << "hid:VLM01\t/dev/hidraw0\t4 channels\tUSB relay board VLM01\n"
           "hid\t/dev/hidraw2\t8 channels\tcannot be asked for its serial: /dev/hidraw2: Permission denied\n" << "";
    QTest::newRow("HID boards, json") << "hid+unasked" << false << true
        << "[{\"kind\": \"hid\", \"board\": \"hid:VLM01\", \"device\": \"/dev/hidraw0\", \"serial\": \"VLM01\", "
           "\"channel_count\": 4, \"name\": \"USB relay board VLM01\"}, "
           "{\"kind\": \"hid\", \"board\": null, \"device\": \"/dev/hidraw2\", \"serial\": null, \"channel_count\": 8, "
           "\"name\": null, \"problem\": \"/dev/hidraw2: Permission denied\"}]\n" << "";
    // A board that answered with no serial is named by its USB port, and says why; one on no port
    // among others cannot be named.
    QTest::newRow("HID boards without a serial") << "hid+noserial+nowhere" << false << false
        << "hid:VLM01\t/dev/hidraw0\t4 channels\tUSB relay board VLM01\n"
           "hid:usb-1-2\t/dev/hidraw1\t8 channels\tUSB relay board in USB port 1-2: it has no serial (its five serial "
           "bytes are zero)\n"
           "-\t/dev/hidraw3\t2 channels\tUSB relay board: it has no serial (its five serial bytes are zero); it is on no USB "
           "port to be named by: unplug the others and use hid\n" << "";
    QTest::newRow("HID boards without a serial, json") << "hid+noserial+nowhere" << false << true
        << "[{\"kind\": \"hid\", \"board\": \"hid:VLM01\", \"device\": \"/dev/hidraw0\", \"serial\": \"VLM01\", "
           "\"channel_count\": 4, \"name\": \"USB relay board VLM01\"}, "
           "{\"kind\": \"hid\", \"board\": \"hid:usb-1-2\", \"device\": \"/dev/hidraw1\", \"serial\": null, \"channel_count\": 8, "
           "\"name\": \"USB relay board in USB port 1-2\", \"usb_port\": \"1-2\", \"note\": \"it has no serial (its five serial "
           "bytes are zero)\"}, "
           "{\"kind\": \"hid\", \"board\": null, \"device\": \"/dev/hidraw3\", \"serial\": null, \"channel_count\": 2, "
           "\"name\": \"USB relay board\", \"note\": \"it has no serial (its five serial bytes are zero); it is on no USB port to be "
           "named by: unplug the others and use hid\"}]\n" << "";
    QTest::newRow("a port and a HID board") << "parport+hid" << true << false
        << "/dev/parport0\t0x378\tLPT 1\nhid:VLM01\t/dev/hidraw0\t4 channels\tUSB relay board VLM01\n" << "";
    QTest::newRow("a port and a HID board, json") << "parport+hid" << true << true
        << "[{\"device\": \"/dev/parport0\", \"address\": 888, \"name\": \"LPT 1\"}, {\"kind\": \"hid\", \"board\": "
           "\"hid:VLM01\", \"device\": \"/dev/hidraw0\", \"serial\": \"VLM01\", \"channel_count\": 4, \"name\": "
           "\"USB relay board VLM01\"}]\n" << "";
}

void TestVelmoractlBoards::list()
{
    QFETCH(QString, found);
    QFETCH(bool, loaded);
    QFETCH(bool, json);
    QFETCH(QString, out);
    QFETCH(QString, err);
    std::vector<HidBoardFound> hid;
    if (found.contains("hid"))
        hid.push_back({"/dev/hidraw0", "www.dcttech.com USBRelay4", 4, "VLM01", {}, {}, {}, {}});
    if (found.contains("unasked"))
        hid.push_back({"/dev/hidraw2", "www.dcttech.com USBRelay8", 8, {}, "/dev/hidraw2: Permission denied", {}, {}, {}});
    const std::string noSerial = "it has no serial (its five serial bytes are zero)";
    if (found.contains("noserial"))
        hid.push_back({"/dev/hidraw1", "www.dcttech.com USBRelay8", 8, {}, {}, "1-2", "hid:usb-1-2", noSerial});
    if (found.contains("nowhere"))
        hid.push_back({"/dev/hidraw3", "www.dcttech.com USBRelay2", 2, {}, {}, {}, {},
                       noSerial + "; it is on no USB port to be named by: unplug the others and use hid"});
    std::vector<KernelPort> ports;
    if (found.contains("parport"))
        ports.push_back({"parport0", 888});
    MemoryBoard board;
    BoardRun run(json ? "--format json list" : "list", board, hid, ports, loaded);
    QCOMPARE(run.status, 0);
    QCOMPARE(QString::fromStdString(run.out.str()), out);
    QCOMPARE(QString::fromStdString(run.err.str()), err);
    QCOMPARE(board.calls, 0);
}

// A GPIO board without a daemon: get reads and lets go, a pulse holds its lines for its length,
// and a lasting switch is refused before any line is taken, since the lines would be let go (to
// their pins' pull) the moment velmoractl ends.
void TestVelmoractlBoards::gpioBoard_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("output");  // standard output, or the words standard error holds
    QTest::addColumn<QString>("requests");
    QTest::addColumn<QString>("pins");
    const QString untouched = "17:1|27:0";
    const QString refused = "keeps its relays only while a program holds its lines, and velmoractl lets go of them when "
                            "it ends: '%1' would leave them to the pins' pull, so nothing was switched. Let velmorad hold "
                            "the board (port = \"gpio:gpiochip0:17,27\" in /etc/velmora/velmorad.toml)";
    QTest::newRow("get") << "--port gpio:gpiochip0:17,27 get" << 0 << "0x01\n1\n"
                         << "REQUEST gpiochip0 17,27 as-is|GET_VALUES|RELEASE" << untouched;
    QTest::newRow("get json, active-low") << "-f json --port gpio:gpiochip0:17,27:active-low get" << 0
        << "{\"port\": \"GPIO relay board gpiochip0 lines 17,27\", \"board\": \"gpio:gpiochip0:17,27:active-low\", "
           "\"model\": \"GPIO relay board (pinctrl-bcm2835, 2 lines, active-low)\", \"channel_count\": 2, \"byte\": 2, "
           "\"channels\": [2], \"state\": \"board\", \"simulated\": false}\n"
        << "REQUEST gpiochip0 17,27 as-is|active-low|GET_VALUES|RELEASE" << untouched;
    QTest::newRow("get, held by velmorad") << "--port gpio:gpiochip0:17,27 get" << 1
        << "line 27 GPIO27 is held by 'velmorad'. A GPIO line has one holder at a time" << "REQUEST gpiochip0 17,27 as-is"
        << "17:1|27:0 1";
    QTest::newRow("pulse") << "--port gpio:gpiochip0:17,27 pulse 2 250" << 0 << ""
        << "REQUEST gpiochip0 17,27 as-is|GET_VALUES|SET_CONFIG output 0x3|GET_VALUES|GET_VALUES|SET_VALUES 0x1|GET_VALUES|RELEASE"
        << "17:1|27:0 1 0";
    QTest::newRow("on") << "--port gpio:gpiochip0:17,27 on 1" << 2 << refused.arg("on") << "" << untouched;
    QTest::newRow("all-off") << "--port gpio:gpiochip0:17,27 all-off" << 2 << refused.arg("all-off") << "" << untouched;
    QTest::newRow("set") << "--port gpio:gpiochip0:17,27 set 0" << 2 << refused.arg("set") << "" << untouched;
    // inputs: the lines' levels (1 = high, active-low or not), taken as they are and let go.
    QTest::newRow("inputs") << "--port gpio:gpiochip0:GPIO17,27 inputs" << 0 << "1 0\nlines GPIO17 27\n"
                            << "REQUEST gpiochip0 17,27 as-is|GET_VALUES|RELEASE" << untouched;
    QTest::newRow("inputs json, active-low") << "-f json --port gpio:gpiochip0:17,27:active-low inputs" << 0
        << "{\"board\": \"gpio:gpiochip0:17,27:active-low\", \"inputs\": [{\"input\": 1, \"line\": \"17\", \"high\": true}, "
           "{\"input\": 2, \"line\": \"27\", \"high\": false}]}\n"
        << "REQUEST gpiochip0 17,27 as-is|active-low|GET_VALUES|RELEASE" << untouched;
    QTest::newRow("pulse beyond") << "--port gpio:gpiochip0:17,27 pulse 3 100" << 2
                                  << "GPIO relay board gpiochip0 lines 17,27 has 2 channels, not channel 3" << "" << untouched;
}

void TestVelmoractlBoards::gpioBoard()
{
    QFETCH(QString, args);
    QFETCH(int, status);
    QFETCH(QString, output);
    QFETCH(QString, requests);
    QFETCH(QString, pins);
    FakeGpio gpio;
    gpio.addPi();
    gpio.line(0, 17).pull = 1;
    gpio.line(0, 17).pins = {1};
    if (QString(QTest::currentDataTag()).contains("held"))
        gpio.holdElsewhere(0, 27, "velmorad", 1);
    const QStringList words = args.split(' ');
    const QString name = words[words.indexOf("--port") + 1];
    auto board = std::make_unique<GpioRelayBoard>(parseBoardName(name.toStdString())->gpio, gpio.config(false), gpio);
    QString duringWait;
    BoardRun run(args, *board, [&] {
        duringWait = QString::number(gpio.heldRequests()) + " " + QString::fromStdString(gpio.pins(0, 27));
        return std::size_t(0);
    });
    board.reset();
    QCOMPARE(run.status, status);
    if (status == 0) {
        QCOMPARE(QString::fromStdString(run.out.str()), output);
        QCOMPARE(QString::fromStdString(run.err.str()), QString());
    } else {
        const QString err = QString::fromStdString(run.err.str());
        QVERIFY2(err.startsWith("velmoractl: ") && err.contains(output), qPrintable(err));
    }
    QStringList log;
    for (const std::string& entry : gpio.take())
        log << QString::fromStdString(entry);
    QCOMPARE(log.join('|'), requests);
    QCOMPARE(QString::fromStdString("17:" + gpio.pins(0, 17) + "|27:" + gpio.pins(0, 27)), pins);
    // A pulse holds its lines, its channel on, for its length.
    QCOMPARE(duringWait, args.contains("pulse 2") ? QStringLiteral("1 0 1") : QString());
}

void TestVelmoractlBoards::listGpioChips()
{
    FakeGpio gpio;
    gpio.addChip(0, "gpio-sim", 3, {"relay-a", "", "relay-c"});
    gpio.addChip(1, "cp2112_gpio", 8);
    gpio.holdElsewhere(0, 2, "velmorad");
    gpio.holdElsewhere(0, 1, "");
    gpio.openErrno[gpio.device(1)] = EACCES;
    const std::vector<GpioChipFound> chips = velmora::listGpioChips(gpio.config(), gpio);
    const std::string dev = (gpio.root / "dev").string();
    for (const bool json : {false, true}) {
        MemoryBoard board;
        BoardRun run(json ? "-f json list" : "list", board, [] { return std::size_t(0); }, {}, {}, false, [&] { return chips; });
        QCOMPARE(run.status, 0);
        QCOMPARE(QString::fromStdString(run.err.str()), QString());
        const std::string denied = dev + "/gpiochip1: Permission denied. ";
        const std::string out = run.out.str();
        if (!json) {
            QVERIFY2(out.rfind("gpiochip0\t" + dev + "/gpiochip0\t3 lines\tgpio-sim\n"
                               "  lines: 0 relay-a, 1 (in use by the kernel), 2 relay-c (in use by velmorad)\n"
                               "gpiochip1\t" + dev + "/gpiochip1\tcannot be asked for its lines: " + denied, 0) == 0,
                     out.c_str());
        } else {
            QVERIFY2(out.rfind("[{\"kind\": \"gpio\", \"chip\": \"gpiochip0\", \"device\": \"" + dev + "/gpiochip0\", "
                               "\"label\": \"gpio-sim\", \"line_count\": 3, \"lines\": [{\"offset\": 0, \"name\": \"relay-a\", "
                               "\"used\": false, \"consumer\": null}, {\"offset\": 1, \"name\": null, \"used\": true, "
                               "\"consumer\": null}, {\"offset\": 2, \"name\": \"relay-c\", \"used\": true, \"consumer\": "
                               "\"velmorad\"}]}, {\"kind\": \"gpio\", \"chip\": \"gpiochip1\", \"device\": \"" + dev
                               + "/gpiochip1\", \"label\": null, \"problem\": \"" + denied, 0) == 0,
                     out.c_str());
        }
    }
    // None found: said along with the other kinds.
    MemoryBoard board;
    BoardRun none("list", board, [] { return std::size_t(0); }, {}, {}, false, [] { return std::vector<GpioChipFound>{}; });
    QVERIFY(QString::fromStdString(none.out.str())
                .endsWith("GPIO chips (/dev/gpiochip*): none; relays on GPIO lines are named gpio:CHIP:LINES.\n"));
}

void TestVelmoractlBoards::gpioHeldUntilASignal_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("during");  // requests held, line 27's levels while velmoractl waits
    QTest::addColumn<QString>("pins");    // line 27's levels at the end
    QTest::addColumn<QString>("error");
    QTest::newRow("on") << "--port gpio:gpiochip0:17,27 --hold on 2" << 128 + SIGTERM << "1 0 1" << "0 1 0" << "";
    QTest::newRow("set") << "--hold --port gpio:gpiochip0:17,27 set 3" << 128 + SIGTERM << "1 0 1" << "0 1 0" << "";
    QTest::newRow("get") << "--port gpio:gpiochip0:17,27 --hold get" << 2 << "" << "0" << "--hold is for set, on";
    QTest::newRow("not gpio") << "--port sim --hold on 1" << 2 << "" << "0" << "--hold is for a GPIO board";
}

// --hold keeps the lines, driven as the command left them, until a signal; then the relays are
// switched off before the lines are let go, and the exit status tells the signal.
void TestVelmoractlBoards::gpioHeldUntilASignal()
{
    QFETCH(QString, args);
    QFETCH(int, status);
    QFETCH(QString, during);
    QFETCH(QString, pins);
    QFETCH(QString, error);
    FakeGpio gpio;
    gpio.addPi();
    gpio.line(0, 27).pins = {0};
    std::vector<std::string> words;
    for (const QString& word : args.split(' '))
        words.push_back(word.toStdString());
    std::ostringstream out, err;
    QString seen;
    int waits = 0;
    ctl::Environment env{
        [](const PortTarget&) -> std::unique_ptr<PortIo> { return std::make_unique<MemoryPortIo>(); },
        [] { return std::vector<KernelPort>{}; },
        [](const std::string&) { return std::string(); },
        [&](std::chrono::milliseconds) {
            seen = QString::number(gpio.heldRequests()) + " " + QString::fromStdString(gpio.pins(0, 27));
            return ++waits == 1 ? SIGTERM : 0;
        },
        out,
        err,
        [&](const BoardName& name) -> std::unique_ptr<RelayBoard> {
            return std::make_unique<GpioRelayBoard>(name.gpio, gpio.config(false), gpio);
        },
    };
    env.openHeldBoard = [&](const BoardName& name) -> std::unique_ptr<RelayBoard> {
        return std::make_unique<GpioRelayBoard>(name.gpio, gpio.config(true), gpio);
    };
    QCOMPARE(ctl::run(words, env), status);
    QVERIFY2(QString::fromStdString(err.str()).contains(error), err.str().c_str());
    QCOMPARE(seen, during);
    QCOMPARE(QString::fromStdString(gpio.pins(0, 27)), pins);
    QCOMPARE(gpio.heldRequests(), 0);
}

// An FTDI board on chips behind the fake libftdi: its name and --channels, a command, get, and list.
void TestVelmoractlBoards::ftdiBoard()
{
    FakeFtdi usb;
    FakeFtdi::Chip& chip = usb.plug("A50285BI");
    usb.plug("").problem = "/dev/bus/usb/001/003: Permission denied";
    auto runCtl = [&](const QString& line, std::string& out, std::string& err) {
        std::vector<std::string> args;
        for (const QString& word : line.split(' ', Qt::SkipEmptyParts))
            args.push_back(word.toStdString());
        std::ostringstream o, e;
        ctl::Environment env{
            [](const PortTarget&) -> std::unique_ptr<PortIo> { return std::make_unique<MemoryPortIo>(); },
            [] { return std::vector<KernelPort>{}; },
            [](const std::string&) { return std::string(); },
            [](std::chrono::milliseconds) { return 0; },
            o,
            e,
            [&](const BoardName& name) {
                BoardPlaces places;
                places.ftdi = usb.config();
                return openBoard(name, places);
            },
            {},
            {},
            {},
            {},
            {},
            {},
            {},
            [&] { return listFtdiChips(usb.config()); },
        };
        const int status = ctl::run(args, env);
        out = o.str();
        err = e.str();
        return status;
    };
    std::string out, err;
    QCOMPARE(runCtl("--port ftdi:A50285BI --channels 4 on 2 4", out, err), 0);
    QCOMPARE(int(chip.pins()), 0x0A);
    QCOMPARE(runCtl("--port ftdi:A50285BI --channels 4 on 5", out, err), 2);
    QCOMPARE(int(chip.pins()), 0x0A);
    QCOMPARE(runCtl("--port ftdi:A50285BI --channels 4 get", out, err), 0);
    QCOMPARE(QString::fromStdString(out), "0x0a\n2 4\n");
    // `ftdi` with a second chip that cannot be read: it may be the one meant, so nothing is switched.
    QCOMPARE(runCtl("--port ftdi off 2", out, err), 1);
    QVERIFY2(err.find("2 FTDI chips are plugged in (A50285BI (FT245R USB FIFO), one that cannot be asked "
                      "(/dev/bus/usb/001/003: Permission denied))") != std::string::npos, err.c_str());
    QCOMPARE(int(chip.pins()), 0x0A);
    QCOMPARE(runCtl("list", out, err), 0);
    QCOMPARE(QString::fromStdString(out), "ftdi:A50285BI\t/dev/bus/usb/001/002\tFT245R USB FIFO\n"
                                          "ftdi\t/dev/bus/usb/001/003\tcannot be asked for its serial: /dev/bus/usb/001/003: "
                                          "Permission denied\n");
    QCOMPARE(runCtl("--format json list", out, err), 0);
    QCOMPARE(QString::fromStdString(out),
             "[{\"kind\": \"ftdi\", \"board\": \"ftdi:A50285BI\", \"device\": \"/dev/bus/usb/001/002\", \"serial\": "
             "\"A50285BI\", \"description\": \"FT245R USB FIFO\"}, {\"kind\": \"ftdi\", \"board\": null, \"device\": "
             "\"/dev/bus/usb/001/003\", \"serial\": null, \"description\": null, \"problem\": \"/dev/bus/usb/001/003: "
             "Permission denied\"}]\n");
    FakeFtdi none;
    usb.chips.clear();
    QCOMPARE(runCtl("list", out, err), 0);
    QVERIFY2(QString::fromStdString(out).endsWith("FTDI bit-bang boards (USB id 0403:6001, FT245R or FT232R): none is plugged in.\n"),
             out.c_str());
}

QTEST_APPLESS_MAIN(TestVelmoractlBoards)
#include "tst_velmoractlboards.moc"
