#include "boards/boards.h"
#include "boards/gpio/gpioboard.h"
#include "fakegpio.h"

#include <QtTest>

#include <poll.h>

using namespace velmora;

namespace {

GpioLines linesOf(const char* name) { return parseBoardName(name)->gpio; }

QStringList taken(FakeGpio& gpio)
{
    QStringList out;
    for (const std::string& entry : gpio.take())
        out << QString::fromStdString(entry);
    return out;
}

// The pins of the lines a board uses, "17:1 0|27:1" (each line's levels since the test began).
QString pins(FakeGpio& gpio, std::initializer_list<unsigned> offsets)
{
    QStringList out;
    for (const unsigned o : offsets)
        out << QString::number(o) + ":" + QString::fromStdString(gpio.pins(0, o));
    return out.join('|');
}

// A relay module whose inputs rest high (the common active-low one, with its own pull-ups).
void restHigh(FakeGpio& gpio, std::initializer_list<unsigned> offsets)
{
    for (const unsigned o : offsets) {
        gpio.line(0, o).pull = 1;
        gpio.line(0, o).pins = {1};
    }
}

}  // namespace

class TestGpioBoard : public QObject {
    Q_OBJECT
private slots:
    void writeRequestsOutputsAtTheirLevelsInOneCall_data();
    void writeRequestsOutputsAtTheirLevelsInOneCall();
    void keepReadsBeforeItDrives_data();
    void keepReadsBeforeItDrives();
    void readingWithoutHoldingChangesNothing();
    void channelsAreTheLinesInOrder();
    void failuresNameWhatThereIs_data();
    void failuresNameWhatThereIs();
    void lineHeldElsewhereNamesItsHolder();
    void chipGoneIsLetGoAndFoundAgain();
    void listShowsChipsLinesAndHolders();
    void inputsAreARequestOfEdgesOfTheirOwn_data();
    void inputsAreARequestOfEdgesOfTheirOwn();
    void edgesWakeTheDescriptorAndComeInOrder();
    void inputOnARelayLineIsRefused();
    void inputsOfAChipGoneFailAndAreFoundAgain();
};

// A write to free lines is one request: outputs, the levels of the state written, and for an
// active-low board the kernel's inversion. A module resting high stays high when it is "off".
void TestGpioBoard::writeRequestsOutputsAtTheirLevelsInOneCall_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("pinsAfterOff");
    QTest::addColumn<QString>("pinsAfter5");
    QTest::newRow("active-high") << "gpio:gpiochip0:17,27,22" << "REQUEST gpiochip0 17,27,22 output 0x0"
                                 << "17:0|27:0|22:0" << "17:0 1|27:0|22:0 1";
    QTest::newRow("active-low") << "gpio:gpiochip0:17,27,22:active-low"
                                << "REQUEST gpiochip0 17,27,22 output|active-low 0x0" << "17:1|27:1|22:1"
                                << "17:1 0|27:1|22:1 0";
}

void TestGpioBoard::writeRequestsOutputsAtTheirLevelsInOneCall()
{
    QFETCH(QString, name);
    QFETCH(QString, request);
    QFETCH(QString, pinsAfterOff);
    QFETCH(QString, pinsAfter5);
    FakeGpio gpio;
    gpio.addPi();
    if (name.endsWith("active-low"))
        restHigh(gpio, {17, 27, 22});
    {
        GpioRelayBoard board(linesOf(name.toUtf8()), gpio.config(), gpio);
        QCOMPARE(board.info().channels, 3);
        QVERIFY(board.info().heldWhileOpen);
        QVERIFY(!board.write(0));
        QCOMPARE(taken(gpio), QStringList{request});
        QCOMPARE(pins(gpio, {17, 27, 22}), pinsAfterOff);
        QCOMPARE(QString::fromStdString(gpio.line(0, 17).consumer), QStringLiteral("velmora-test"));
        QVERIFY(!board.write(0x05));
        QCOMPARE(taken(gpio), QStringList{"SET_VALUES 0x5"});
        QCOMPARE(pins(gpio, {17, 27, 22}), pinsAfter5);
        std::uint8_t state = 0;
        StateOrigin origin{};
        QVERIFY(!board.read(state, origin));
        QCOMPARE(int(state), 0x05);
        QCOMPARE(origin, StateOrigin::Board);
    }
    // Held while the board lives, and only then.
    QCOMPARE(taken(gpio), (QStringList{"GET_VALUES", "RELEASE"}));
    QCOMPARE(gpio.heldRequests(), 0);
}

// What the daemon's power_on = "keep" and the window's start do: the free lines are taken as
// they are (never as inputs: line 17 was left driving high), read, and made outputs at the levels
// read, without being let go in between. A later write (a power-on state) changes each pin once.
void TestGpioBoard::keepReadsBeforeItDrives_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("read");
    QTest::newRow("active-high") << "gpio:gpiochip0:17,27" << 0x01;
    QTest::newRow("active-low") << "gpio:gpiochip0:17,27:active-low" << 0x02;
}

void TestGpioBoard::keepReadsBeforeItDrives()
{
    QFETCH(QString, name);
    QFETCH(int, read);
    FakeGpio gpio;
    gpio.addPi();
    gpio.line(0, 17).output = true;  // driven high by a program that has ended
    gpio.line(0, 17).pins = {1};
    const QString flags = name.endsWith("active-low") ? "|active-low" : "";
    GpioRelayBoard board(linesOf(name.toUtf8()), gpio.config(), gpio);
    std::uint8_t state = 0;
    StateOrigin origin{};
    QVERIFY(!board.read(state, origin));
    QCOMPARE(int(state), read);
    QCOMPARE(taken(gpio), (QStringList{"REQUEST gpiochip0 17,27 as-is" + flags, "GET_VALUES",
                                       "SET_CONFIG output" + flags + " 0x" + QString::number(read)}));
    QCOMPARE(pins(gpio, {17, 27}), QStringLiteral("17:1|27:0"));
    QVERIFY(gpio.line(0, 27).output);

    std::uint8_t back = 0;
    QVERIFY(!board.update([](std::uint8_t) { return std::uint8_t(0x02); }, back));
    QCOMPARE(int(back), 0x02);
    QCOMPARE(taken(gpio), (QStringList{"GET_VALUES", "SET_VALUES 0x2", "GET_VALUES"}));
    QCOMPARE(pins(gpio, {17, 27}), flags.isEmpty() ? QStringLiteral("17:1 0|27:0 1") : QStringLiteral("17:1|27:0"));
}

// velmoractl get: the lines are read as they are and let go; nothing is driven.
void TestGpioBoard::readingWithoutHoldingChangesNothing()
{
    FakeGpio gpio;
    gpio.addPi();
    restHigh(gpio, {26});
    GpioRelayBoard board(linesOf("gpio:pinctrl-bcm2835:GPIO26,GPIO20:active-low"), gpio.config(false), gpio);
    QVERIFY(!board.open());
    QCOMPARE(taken(gpio), QStringList{});
    std::uint8_t state = 0xFF;
    StateOrigin origin{};
    QVERIFY(!board.read(state, origin));
    QCOMPARE(int(state), 0x02);  // GPIO26 high: off; GPIO20 low: on
    QCOMPARE(taken(gpio), (QStringList{"REQUEST gpiochip0 26,20 as-is|active-low", "GET_VALUES", "RELEASE"}));
    QCOMPARE(pins(gpio, {26, 20}), QStringLiteral("26:1|20:0"));
    QVERIFY(!gpio.line(0, 26).output && !gpio.line(0, 20).output);
}

// Channel n is the n-th line as written, whatever the offsets' order, by name or by offset.
void TestGpioBoard::channelsAreTheLinesInOrder()
{
    FakeGpio gpio;
    gpio.addPi();
    GpioRelayBoard board(linesOf("gpio:/dev/gpiochip0:GPIO26,20,GPIO21"), gpio.config(), gpio);
    QVERIFY(!board.write(0x02));
    QCOMPARE(taken(gpio), QStringList{"REQUEST gpiochip0 26,20,21 output 0x2"});
    QCOMPARE(pins(gpio, {26, 20, 21}), QStringLiteral("26:0|20:0 1|21:0"));
    std::uint8_t back = 0;
    QVERIFY(!board.update([](std::uint8_t c) { return std::uint8_t(c | 0x04); }, back));
    QCOMPARE(int(back), 0x06);
    QCOMPARE(pins(gpio, {26, 20, 21}), QStringLiteral("26:0|20:0 1|21:0 1"));
    QCOMPARE(QString::fromStdString(board.info().device), QString::fromStdString(gpio.device(0)));
    QCOMPARE(QString::fromStdString(board.info().model), QStringLiteral("GPIO relay board (pinctrl-bcm2835, 3 lines)"));
}

void TestGpioBoard::failuresNameWhatThereIs_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("words");
    QTest::newRow("no such offset") << "gpio:cp2112_gpio:1,8" << int(PortErrorKind::NoPort)
                                    << "gpiochip1 (cp2112_gpio) has no line '8'; its 8 lines: 0, 1, 2, 3, 4, 5, 6, 7";
    QTest::newRow("no such name") << "gpio:gpiochip0:GPIO17,GPIO99" << int(PortErrorKind::NoPort)
                                  << "gpiochip0 (pinctrl-bcm2835) has no line named 'GPIO99'; its 54 lines: 0 GPIO0, 1 GPIO1,";
    QTest::newRow("one line twice") << "gpio:gpiochip0:17,GPIO17" << int(PortErrorKind::NoPort)
                                    << "line 17 GPIO17 is named twice";
    QTest::newRow("no such label") << "gpio:mcp23017:0" << int(PortErrorKind::NoPort)
                                   << "no GPIO chip is labelled 'mcp23017' (there are gpiochip0 (pinctrl-bcm2835), "
                                      "gpiochip1 (cp2112_gpio))";
    QTest::newRow("no such chip") << "gpio:gpiochip7:0" << int(PortErrorKind::DeviceGone) << "gpiochip7: No such file";
    QTest::newRow("not ours to open") << "gpio:gpiochip1:0" << int(PortErrorKind::PermissionDenied)
                                      << "gpiochip1: Permission denied. ";
}

void TestGpioBoard::failuresNameWhatThereIs()
{
    QFETCH(QString, name);
    QFETCH(int, kind);
    QFETCH(QString, words);
    FakeGpio gpio;
    gpio.addPi();
    gpio.addChip(1, "cp2112_gpio", 8);
    if (name.contains("gpiochip1"))
        gpio.openErrno[gpio.device(1)] = EACCES;
    GpioRelayBoard board(linesOf(name.toUtf8()), gpio.config(), gpio);
    const PortResult result = board.write(0x01);
    QVERIFY(result);
    QCOMPARE(int(result->kind), kind);
    const QString text = QString::fromStdString(describe(*result));
    QVERIFY2(text.contains(words) && text.contains("GPIO relay board "), qPrintable(text));
    if (kind == int(PortErrorKind::PermissionDenied))
        QVERIFY2(text.contains("log in again"), qPrintable(text));
    QCOMPARE(gpio.heldRequests(), 0);
}

// Two CP2112s carry one label: neither is taken, both are named. A line another program holds
// is a Busy failure naming the holder, and the request takes none of the lines.
void TestGpioBoard::lineHeldElsewhereNamesItsHolder()
{
    FakeGpio gpio;
    gpio.addChip(2, "cp2112_gpio", 8);
    gpio.addChip(3, "cp2112_gpio", 8);
    GpioRelayBoard twins(linesOf("gpio:cp2112_gpio:0,1"), gpio.config(), gpio);
    PortResult result = twins.write(0);
    QVERIFY(result);
    QVERIFY2(describe(*result).find("2 GPIO chips are labelled 'cp2112_gpio' (" + gpio.device(2) + " and " + gpio.device(3)
                                    + "). Name one by its device, e.g. gpio:gpiochip2:0,1.")
                 != std::string::npos,
             describe(*result).c_str());

    gpio.holdElsewhere(3, 1, "velmorad", 1);
    GpioRelayBoard board(linesOf("gpio:gpiochip3:0,1"), gpio.config(), gpio);
    result = board.write(0);
    QVERIFY(result);
    QCOMPARE(result->kind, PortErrorKind::Busy);
    QVERIFY2(describe(*result).find("line 1 is held by 'velmorad'") != std::string::npos, describe(*result).c_str());
    QCOMPARE(gpio.pins(3, 0), std::string("0"));
    QCOMPARE(gpio.pins(3, 1), std::string("0 1"));
    QVERIFY(!gpio.line(3, 0).used);
}

// A chip on USB that goes away: the request is let go, and the board is found again later.
void TestGpioBoard::chipGoneIsLetGoAndFoundAgain()
{
    FakeGpio gpio;
    gpio.addChip(1, "cp2112_gpio", 8);
    GpioRelayBoard board(linesOf("gpio:cp2112_gpio:4,5"), gpio.config(), gpio);
    QVERIFY(!board.write(0x01));
    gpio.ioctlErrno["SET_VALUES"] = ENODEV;
    const PortResult result = board.write(0x03);
    QVERIFY(result);
    QCOMPARE(result->kind, PortErrorKind::DeviceGone);
    QCOMPARE(gpio.heldRequests(), 0);
    gpio.ioctlErrno.clear();
    gpio.take();
    QVERIFY(!board.write(0x03));
    QCOMPARE(taken(gpio), QStringList{"REQUEST gpiochip1 4,5 output 0x3"});
}

void TestGpioBoard::listShowsChipsLinesAndHolders()
{
    FakeGpio gpio;
    gpio.addPi(0);
    gpio.addChip(10, "cp2112_gpio", 8);
    gpio.addChip(2, "gpio-sim", 2, {"relay-a"});
    gpio.holdElsewhere(0, 4, "w1-gpio");
    gpio.holdElsewhere(0, 5, "x\x1b]0;y\x07");  // a holder's name is anybody's choice
    gpio.holdElsewhere(2, 1, "");
    gpio.openErrno[gpio.device(10)] = EACCES;
    const std::vector<GpioChipFound> chips = listGpioChips(gpio.config(), gpio);
    QCOMPARE(chips.size(), std::size_t(3));
    QCOMPARE(QString::fromStdString(chips[0].name), QStringLiteral("gpiochip0"));
    QCOMPARE(QString::fromStdString(chips[0].label), QStringLiteral("pinctrl-bcm2835"));
    QCOMPARE(chips[0].lines.size(), std::size_t(54));
    QVERIFY(chips[0].lines[4].used);
    QCOMPARE(QString::fromStdString(chips[0].lines[4].consumer), QStringLiteral("w1-gpio"));
    QCOMPARE(QString::fromStdString(chips[0].lines[5].consumer), QStringLiteral("x?]0;y?"));
    QCOMPARE(QString::fromStdString(chips[1].name), QStringLiteral("gpiochip2"));
    QCOMPARE(QString::fromStdString(chips[1].lines[0].name), QStringLiteral("relay-a"));
    QVERIFY(chips[1].lines[1].used && chips[1].lines[1].name.empty());
    QCOMPARE(QString::fromStdString(chips[2].name), QStringLiteral("gpiochip10"));
    QVERIFY(chips[2].lines.empty());
    QVERIFY2(QString::fromStdString(chips[2].problem).startsWith(QString::fromStdString(gpio.device(10)) + ": Permission denied. "),
             chips[2].problem.c_str());
    // Listing takes no line.
    QCOMPARE(gpio.heldRequests(), 0);
    QCOMPARE(taken(gpio), QStringList{});
}

// Input lines: one request of inputs with both edges, never touching the relays' lines, with the
// kernel's debounce where it takes it and without it where it refuses (the daemon then debounces).
void TestGpioBoard::inputsAreARequestOfEdgesOfTheirOwn_data()
{
    QTest::addColumn<QString>("lines");
    QTest::addColumn<int>("refusal");
    QTest::addColumn<QStringList>("log");
    QTest::newRow("names, debounced by the kernel")
        << "GPIO5,GPIO6" << 0 << QStringList{"REQUEST gpiochip0 5,6 input|edges debounce=20000us"};
    QTest::newRow("offsets, debounce refused (EINVAL)")
        << "5,6" << EINVAL
        << QStringList{"REQUEST gpiochip0 5,6 input|edges debounce=20000us refused", "REQUEST gpiochip0 5,6 input|edges"};
    QTest::newRow("debounce refused (ENOTSUPP)")
        << "GPIO5,6" << 524
        << QStringList{"REQUEST gpiochip0 5,6 input|edges debounce=20000us refused", "REQUEST gpiochip0 5,6 input|edges"};
}

void TestGpioBoard::inputsAreARequestOfEdgesOfTheirOwn()
{
    QFETCH(QString, lines);
    QFETCH(int, refusal);
    QFETCH(QStringList, log);
    FakeGpio gpio;
    gpio.addPi();
    gpio.debounceErrno = refusal;
    gpio.setInput(0, 6, 1);
    GpioRelayBoard board(linesOf("gpio:gpiochip0:17,27:active-low"), gpio.config(), gpio);
    QVERIFY(!board.write(0));
    gpio.take();
    EventInputSettings settings;
    for (const QString& line : lines.split(','))
        settings.lines.push_back(line.toStdString());
    settings.debounce = std::chrono::milliseconds(20);
    const std::unique_ptr<EventInputs> inputs = board.eventInputs(settings);
    QVERIFY(inputs);
    QVERIFY(!inputs->isOpen());
    QCOMPARE(taken(gpio), QStringList{});  // nothing is requested before open()
    QVERIFY(!inputs->open());
    QCOMPARE(taken(gpio), log);
    QCOMPARE(inputs->debouncedByKernel(), refusal == 0);
    QCOMPARE(gpio.line(0, 5).debounceUs, refusal == 0 ? 20000u : 0u);
    QCOMPARE(inputs->described(), (std::vector<std::string>{"5 GPIO5", "6 GPIO6"}));
    std::vector<bool> high;
    QVERIFY(!inputs->levels(high));
    QCOMPARE(high, (std::vector<bool>{false, true}));
    // The relays stay as they were: held as outputs, off (high for active-low), unchanged.
    QCOMPARE(pins(gpio, {17, 27}), QStringLiteral("17:0 1|27:0 1"));
    QVERIFY(gpio.line(0, 17).output);
    QVERIFY(!board.write(0x01));
    QCOMPARE(pins(gpio, {17, 27}), QStringLiteral("17:0 1 0|27:0 1"));
    inputs->close();
    QVERIFY(!gpio.line(0, 5).used);
    QVERIFY(gpio.line(0, 17).used);
}

// The descriptor is readable while edges wait, and every edge comes once, in order; a read with
// none waiting returns at once.
void TestGpioBoard::edgesWakeTheDescriptorAndComeInOrder()
{
    FakeGpio gpio;
    gpio.addPi();
    GpioRelayBoard board(linesOf("gpio:pinctrl-bcm2835:GPIO17"), gpio.config(), gpio);
    const auto inputs = board.eventInputs({{"GPIO5", "GPIO6"}, {}});
    QVERIFY(!inputs->open());
    const auto readable = [&] {
        pollfd p{inputs->fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    };
    std::vector<InputEdge> edges;
    QVERIFY(!readable());
    QVERIFY(!inputs->edges(edges));
    QVERIFY(edges.empty());
    gpio.setInput(0, 5, 1);
    gpio.setInput(0, 6, 1);
    gpio.setInput(0, 5, 0);
    gpio.setInput(0, 17, 1);  // not an input of the request
    QVERIFY(readable());
    QVERIFY(!inputs->edges(edges));
    QCOMPARE(edges.size(), std::size_t(3));
    QCOMPARE((std::pair{edges[0].input, edges[0].high}), (std::pair{std::size_t(0), true}));
    QCOMPARE((std::pair{edges[1].input, edges[1].high}), (std::pair{std::size_t(1), true}));
    QCOMPARE((std::pair{edges[2].input, edges[2].high}), (std::pair{std::size_t(0), false}));
    QVERIFY(edges[0].timestampNs <= edges[2].timestampNs);
    QVERIFY(!readable());
    // More than one read's worth: all of them, in order.
    for (int i = 0; i < 40; ++i)
        gpio.setInput(0, 5, (i + 1) % 2);
    QVERIFY(!inputs->edges(edges));
    QCOMPARE(edges.size(), std::size_t(40));
    QVERIFY(edges.back().high == false && edges.front().high);
}

// A line that is a relay's and an input's is refused before anything is requested: an input
// request on it would stop driving the relay.
void TestGpioBoard::inputOnARelayLineIsRefused()
{
    FakeGpio gpio;
    gpio.addPi();
    GpioRelayBoard board(linesOf("gpio:gpiochip0:17,27"), gpio.config(), gpio);
    QVERIFY(!board.write(0x02));
    gpio.take();
    const auto inputs = board.eventInputs({{"GPIO5", "27"}, {}});
    const PortResult result = inputs->open();
    QVERIFY(result);
    QVERIFY2(describe(*result).find("line 27 GPIO27 is relay channel 2's line and input 2's") != std::string::npos,
             describe(*result).c_str());
    QVERIFY(!inputs->isOpen());
    QCOMPARE(taken(gpio), QStringList{});
    QCOMPARE(gpio.pins(0, 27), std::string("0 1"));
    // A line the chip does not have lists what it has.
    const auto missing = board.eventInputs({{"GPIO99"}, {}});
    const PortResult none = missing->open();
    QVERIFY(none);
    QVERIFY2(describe(*none).find("has no line named 'GPIO99'") != std::string::npos, describe(*none).c_str());
}

// A chip that goes away wakes the descriptor and fails (gone); once back, the lines are taken again.
void TestGpioBoard::inputsOfAChipGoneFailAndAreFoundAgain()
{
    FakeGpio gpio;
    gpio.addChip(1, "cp2112_gpio", 8);
    GpioRelayBoard board(linesOf("gpio:cp2112_gpio:0,1"), gpio.config(), gpio);
    const auto inputs = board.eventInputs({{"6", "7"}, {}});
    QVERIFY(!inputs->open());
    gpio.unplug(1);
    pollfd p{inputs->fd(), POLLIN, 0};
    QCOMPARE(::poll(&p, 1, 0), 1);
    std::vector<InputEdge> edges;
    PortResult result = inputs->edges(edges);
    QVERIFY(result);
    QCOMPARE(result->kind, PortErrorKind::DeviceGone);
    QVERIFY(!inputs->isOpen());
    QVERIFY(inputs->open());  // no chip has that label now
    QCOMPARE(gpio.edgeRequests(), 0);
    gpio.plug(1);
    gpio.setInput(1, 7, 1);
    QVERIFY(!inputs->open());
    std::vector<bool> high;
    QVERIFY(!inputs->levels(high));
    QCOMPARE(high, (std::vector<bool>{false, true}));
    QCOMPARE(gpio.edgeRequests(), 1);
}

QTEST_APPLESS_MAIN(TestGpioBoard)
#include "tst_gpioboard.moc"
