#include "boards/boards.h"
#include "boards/i2c/i2cboard.h"
#include "fakei2c.h"
#include "listing.h"

#include <QtTest>

#include <sys/file.h>

#include <grp.h>

#include <sstream>
#include <thread>

using namespace velmora;

namespace {

using Kind = FakeI2c::Kind;

I2cExpander expanderOf(const char* name) { return parseBoardName(name)->i2c; }

QStringList taken(FakeI2c& i2c)
{
    QStringList out;
    for (const std::string& entry : i2c.take())
        out << QString::fromStdString(entry);
    return out;
}

// "0:1|1:1 0": each of the first `count` pins' levels since the chip was added.
QString pins(FakeI2c& i2c, int address, int count = 8)
{
    QStringList out;
    for (int p = 0; p < count; ++p)
        out << QString::number(p) + ":" + QString::fromStdString(i2c.pins(1, address, p));
    return out.join('|');
}

QString sentence(const PortResult& result) { return result ? QString::fromStdString(describe(*result)) : QString(); }

Kind kindOf(const QString& chip)
{
    return chip == "mcp23008" ? Kind::Mcp23008 : chip == "mcp23017" ? Kind::Mcp23017 : chip == "pcf8574" ? Kind::Pcf8574 : Kind::Pca9554;
}

}  // namespace

class TestI2cBoard : public QObject {
    Q_OBJECT
private slots:
    void firstWriteSetsTheLatchBeforeTheDirection_data();
    void firstWriteSetsTheLatchBeforeTheDirection();
    void keepTakesThePinsAsTheyAre_data();
    void keepTakesThePinsAsTheyAre();
    void eachCommandIsOneReadModifyWriteOfTheLatch();
    void chipThatWasResetIsSetAgainWithoutAGlitch();
    void pcf8574WritesOneByteAndReadsThePins();
    void failuresSayWhatToDo_data();
    void failuresSayWhatToDo();
    void boardThatGoesAwayWorksWhenBack();
    void twoProgramsTakeTurns();
    void heldLockIsBounded();
    void listShowsBusesAndTheirAdapters();
};

// The first write to a chip at power-on: the latch takes the relays' levels, and only then do
// their pins become outputs, so each pin changes once at most. The board rests at its relays' off
// (its pull-ups for an active-low one); MCP23008/MCP23017 latches start at 0 and PCA9554's at 1,
// so writing the direction first would switch relays on for a moment on both.
void TestI2cBoard::firstWriteSetsTheLatchBeforeTheDirection_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("state");
    QTest::addColumn<QStringList>("writes");
    QTest::addColumn<QString>("pinsAfter");
    QTest::newRow("mcp23008 active-low, all off") << "i2c:1:0x20:mcp23008:active-low" << 8 << 0x00
        << QStringList{"0x20 W 0x0a=0xff", "0x20 W 0x00=0x00"} << "0:1|1:1|2:1|3:1|4:1|5:1|6:1|7:1";
    QTest::newRow("mcp23008 active-low, 1 and 3 on") << "i2c:1:0x20:mcp23008:active-low" << 8 << 0x05
        << QStringList{"0x20 W 0x0a=0xfa", "0x20 W 0x00=0x00"} << "0:1 0|1:1|2:1 0|3:1|4:1|5:1|6:1|7:1";
    QTest::newRow("mcp23017 port A active-low, 4 channels off") << "i2c:1:0x20:mcp23017:active-low" << 4 << 0x00
        << QStringList{"0x20 W 0x14=0x0f", "0x20 W 0x00=0xf0"} << "0:1|1:1|2:1|3:1|4:1|5:1|6:1|7:1";
    QTest::newRow("pca9554 active-high, all off") << "i2c:1:0x20:pca9554" << 8 << 0x00
        << QStringList{"0x20 W 0x01=0x00", "0x20 W 0x03=0x00"} << "0:0|1:0|2:0|3:0|4:0|5:0|6:0|7:0";
    QTest::newRow("tca6408 active-high, 2 on of 2") << "i2c:1:0x20:tca6408" << 2 << 0x02
        << QStringList{"0x20 W 0x01=0xfe", "0x20 W 0x03=0xfc"} << "0:0|1:0 1|2:0|3:0|4:0|5:0|6:0|7:0";
    QTest::newRow("pcf8574 active-low, 8 on") << "i2c:1:0x20:pcf8574:active-low" << 8 << 0x80
        << QStringList{"0x20 SEND 0x7f"} << "0:1|1:1|2:1|3:1|4:1|5:1|6:1|7:1 0";
}

void TestI2cBoard::firstWriteSetsTheLatchBeforeTheDirection()
{
    QFETCH(QString, name);
    QFETCH(int, channels);
    QFETCH(int, state);
    QFETCH(QStringList, writes);
    QFETCH(QString, pinsAfter);
    const I2cExpander e = expanderOf(name.toUtf8().constData());
    const QString chip = name.section(':', 3, 3);
    FakeI2c i2c;
    i2c.addBus(1, "bcm2835 (i2c@7e804000)");
    // Off is high on an active-low board, low on an active-high one.
    i2c.addDevice(1, 0x20, kindOf(chip), e.activeLow ? 0xff : 0x00);
    I2cRelayBoard board(e, channels, i2c.config(), i2c);
    const PortResult result = board.write(static_cast<std::uint8_t>(state));
    QVERIFY2(!result, qPrintable(sentence(result)));
    QStringList written;
    for (const QString& entry : taken(i2c))
        if (entry.contains(" W ") || entry.contains("SEND"))
            written << entry;
    QCOMPARE(written, writes);
    QCOMPARE(pins(i2c, 0x20), pinsAfter);
    std::uint8_t read = 0;
    StateOrigin origin{};
    QVERIFY(!board.read(read, origin));
    QCOMPARE(int(read), state);
    QCOMPARE(origin, StateOrigin::Board);
    QVERIFY(board.info().readsBack);
    QVERIFY(!board.info().heldWhileOpen);
}

// power_on = "keep": what the relays hold is read (the pins that are still inputs from the port
// register, through the chip's polarity setting; outputs from the latch) and reading writes
// nothing. A command then makes outputs of the pins at the levels read.
void TestI2cBoard::keepTakesThePinsAsTheyAre_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("pull");
    QTest::addColumn<int>("polarity");  // the chip's input polarity register
    QTest::addColumn<int>("relays");    // what read() must find
    QTest::newRow("mcp23008, relays held by the board's pulls") << "i2c:1:0x20:mcp23008" << 0x05 << 0x00 << 0x05;
    QTest::newRow("mcp23008 active-low") << "i2c:1:0x20:mcp23008:active-low" << 0xfa << 0x00 << 0x05;
    QTest::newRow("mcp23008 with inverted inputs") << "i2c:1:0x20:mcp23008" << 0x05 << 0xff << 0x05;
    QTest::newRow("pca9554 with inverted inputs") << "i2c:1:0x20:pca9554" << 0x81 << 0x0f << 0x81;
    QTest::newRow("mcp23017 port A") << "i2c:1:0x20:mcp23017" << 0x30 << 0x00 << 0x30;
}

void TestI2cBoard::keepTakesThePinsAsTheyAre()
{
    QFETCH(QString, name);
    QFETCH(int, pull);
    QFETCH(int, polarity);
    QFETCH(int, relays);
    FakeI2c i2c;
    i2c.addBus(1, "bcm2835 (i2c@7e804000)");
    const QString chip = name.section(':', 3, 3);
    FakeI2c::Device& d = i2c.addDevice(1, 0x20, kindOf(chip), static_cast<std::uint8_t>(pull));
    d.regs[chip == "mcp23008" ? 0x01 : 0x02] = static_cast<std::uint8_t>(polarity);
    const QString before = pins(i2c, 0x20);
    BoardPlaces places;
    places.i2c = i2c.config();
    auto board = openBoard(*parseBoardName(name.toStdString()), places, i2c);
    std::uint8_t state = 0;
    StateOrigin origin{};
    QVERIFY(!board->open());
    QVERIFY(!board->read(state, origin));
    QCOMPARE(int(state), relays);
    for (const QString& entry : taken(i2c))
        QVERIFY2(!entry.contains(" W "), qPrintable(entry));
    // velmorad's keep: the state read, written back; the relays' pins become outputs unchanged.
    std::uint8_t readBack = 0;
    QVERIFY(!board->update([](std::uint8_t current) { return current; }, readBack));
    QCOMPARE(int(readBack), relays);
    QCOMPARE(pins(i2c, 0x20), before);
    QCOMPARE(int(i2c.reg(1, 0x20, chip == "pca9554" ? 0x03 : 0x00)), 0x00);
}

// A command is one read-modify-write of the latch: the pins beyond the board's channels keep
// their direction and latch bits, the direction is written once in all, and what is read back
// comes from the chip.
void TestI2cBoard::eachCommandIsOneReadModifyWriteOfTheLatch()
{
    FakeI2c i2c;
    i2c.addBus(1, "bcm2835 (i2c@7e804000)");
    FakeI2c::Device& d = i2c.addDevice(1, 0x20, Kind::Mcp23008, 0xff);
    d.regs[0x00] = 0xcf;  // the relays' pins inputs yet; 6 and 7 someone else's inputs, 4 and 5 outputs at 1 and 0
    d.regs[0x0a] = 0x10;
    I2cRelayBoard board(expanderOf("i2c:1:0x20:mcp23008:active-low"), 4, i2c.config(), i2c);
    std::uint8_t readBack = 0;
    QVERIFY(!board.update([](std::uint8_t s) { return static_cast<std::uint8_t>(s | 0x02); }, readBack));
    QCOMPARE(int(readBack), 0x02);
    QCOMPARE(taken(i2c), (QStringList{"0x20 R 0x00", "0x20 R 0x0a", "0x20 R 0x09", "0x20 R 0x01", "0x20 R 0x00",
                                      "0x20 R 0x0a", "0x20 W 0x0a=0x1d", "0x20 W 0x00=0xc0", "0x20 R 0x00", "0x20 R 0x0a"}));
    for (int n = 0; n < 20; ++n)
        QVERIFY(!board.update([n](std::uint8_t s) { return static_cast<std::uint8_t>(s ^ (1u << (n % 4))); }, readBack));
    int latchWrites = 0, directionWrites = 0;
    for (const QString& entry : taken(i2c)) {
        latchWrites += entry.startsWith("0x20 W 0x0a=");
        directionWrites += entry.startsWith("0x20 W 0x00=");
    }
    QCOMPARE(latchWrites, 20);
    QCOMPARE(directionWrites, 0);
    QCOMPARE(int(readBack), 0x0d);  // each channel toggled 5 times
    QCOMPARE(int(i2c.reg(1, 0x20, 0x00)), 0xc0);
    QCOMPARE(int(i2c.reg(1, 0x20, 0x0a)) & 0xf0, 0x10);
    // A write names all the board's channels and no other pin.
    QVERIFY(!board.write(0x0f));
    QCOMPARE(int(i2c.reg(1, 0x20, 0x0a)), 0x10);
}

// A board that lost power comes back with its pins inputs: the next command finds that, and sets
// the latch before the direction again.
void TestI2cBoard::chipThatWasResetIsSetAgainWithoutAGlitch()
{
    FakeI2c i2c;
    i2c.addBus(1, "bcm2835 (i2c@7e804000)");
    i2c.addDevice(1, 0x20, Kind::Mcp23008, 0xff);
    I2cRelayBoard board(expanderOf("i2c:1:0x20:mcp23008:active-low"), 8, i2c.config(), i2c);
    QVERIFY(!board.write(0x01));
    i2c.reset(1, 0x20);
    QCOMPARE(pins(i2c, 0x20, 2), "0:1 0 1|1:1");
    std::uint8_t readBack = 0;
    QVERIFY(!board.update([](std::uint8_t s) { return static_cast<std::uint8_t>(s | 0x02); }, readBack));
    QCOMPARE(int(readBack), 0x02);  // relay 1 went off with the board's power; 2 is on now
    QCOMPARE(pins(i2c, 0x20, 3), "0:1 0 1|1:1 0|2:1");
    QCOMPARE(int(i2c.reg(1, 0x20, 0x00)), 0x00);
}

// PCF8574: one byte out per command, pins beyond the channels written 1 (inputs); what is read are
// the pins, so a pin that something outside pulls low reads as its relay on (active-low).
void TestI2cBoard::pcf8574WritesOneByteAndReadsThePins()
{
    FakeI2c i2c;
    i2c.addBus(1, "bcm2835 (i2c@7e804000)");
    FakeI2c::Device& d = i2c.addDevice(1, 0x27, Kind::Pcf8574);
    I2cRelayBoard board(expanderOf("i2c:1:0x27:pcf8574:active-low"), 4, i2c.config(), i2c);
    std::uint8_t state = 0xff;
    StateOrigin origin{};
    QVERIFY(!board.read(state, origin));
    QCOMPARE(int(state), 0x00);  // power-on: every pin high, every relay off
    std::uint8_t readBack = 0;
    QVERIFY(!board.update([](std::uint8_t s) { return static_cast<std::uint8_t>(s | 0x04); }, readBack));
    QCOMPARE(taken(i2c), (QStringList{"0x27 RECV", "0x27 RECV", "0x27 SEND 0xfb", "0x27 RECV"}));
    QCOMPARE(int(readBack), 0x04);
    d.external = 0xfe;  // pin 0 pulled low from outside
    QVERIFY(!board.update([](std::uint8_t s) { return static_cast<std::uint8_t>(s & ~0x04); }, readBack));
    QCOMPARE(int(readBack), 0x01);
    QCOMPARE(taken(i2c).filter("SEND"), QStringList{"0x27 SEND 0xfe"});
    QCOMPARE(pins(i2c, 0x27, 4), "0:1 0|1:1|2:1 0 1|3:1");
}

// Every failure names the board, the system's reason and what to do.
void TestI2cBoard::failuresSayWhatToDo_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("words");
    QTest::newRow("no such bus") << "bus 3" << int(PortErrorKind::DeviceGone)
        << QStringList{"I2C relay board MCP23008 at 0x20 on bus 3", "there is no I2C bus 3",
                       "/dev/i2c-1 (bcm2835 (i2c@7e804000))", "/dev/i2c-10 (SMBus stub driver)", "sudo modprobe i2c-dev"};
    QTest::newRow("nothing at the address") << "absent" << int(PortErrorKind::DeviceGone)
        << QStringList{"no device answers at 0x20 on I2C bus 1 (bcm2835 (i2c@7e804000))", "i2cdetect -y 1", "jumpers"};
    QTest::newRow("address not acknowledged (EREMOTEIO)") << "eremoteio" << int(PortErrorKind::DeviceGone)
        << QStringList{"no device answers at 0x20", "Remote I/O error", "i2cdetect -y 1"};
    QTest::newRow("a kernel driver holds it") << "driver" << int(PortErrorKind::Busy)
        << QStringList{"the kernel's driver 'mcp230xx' holds the device at 0x20 on bus 1", "gpio:CHIP:LINES", "overlay"};
    QTest::newRow("only root may open the bus") << "eacces" << int(PortErrorKind::PermissionDenied)
        << QStringList{"Permission denied", "GROUP=\"i2c\"", "addgroup --system i2c"};
    QTest::newRow("adapter without SMBus byte data") << "funcs" << int(PortErrorKind::NoPort)
        << QStringList{"its adapter (bcm2835 (i2c@7e804000)) cannot make the SMBus transfers the MCP23008 needs"};
    QTest::newRow("a bus error") << "eio" << int(PortErrorKind::IoError)
        << QStringList{"Input/output error", "wiring", "the next command tries again"};
}

void TestI2cBoard::failuresSayWhatToDo()
{
    QFETCH(QString, fault);
    QFETCH(int, kind);
    QFETCH(QStringList, words);
    FakeI2c i2c;
    i2c.addBus(1, "bcm2835 (i2c@7e804000)");
    i2c.addBus(10, "SMBus stub driver");
    if (fault != "absent")
        i2c.addDevice(1, 0x20, Kind::Mcp23008, 0xff);
    if (fault == "eremoteio")
        i2c.device(1, 0x20).transferErrno = EREMOTEIO;
    if (fault == "eio")
        i2c.device(1, 0x20).transferErrno = EIO;
    if (fault == "driver")
        i2c.bindDriver(1, 0x20, "mcp230xx");
    if (fault == "eacces")
        i2c.openErrno[i2c.bus(1)] = EACCES;
    if (fault == "funcs")
        i2c.funcs = I2C_FUNC_I2C | I2C_FUNC_SMBUS_QUICK;
    const char* name = fault == "bus 3" ? "i2c:3:0x20:mcp23008" : "i2c:1:0x20:mcp23008";
    I2cRelayBoard board(expanderOf(name), 8, i2c.config(), i2c);
    const PortResult result = board.write(0x01);
    QVERIFY(result);
    QCOMPARE(int(result->kind), kind);
    const QString text = sentence(result);
    for (const QString& w : words)
        QVERIFY2(text.contains(w), qPrintable(text));
    // Nothing half done: no pin of a chip that answers became an output.
    if (fault != "absent" && fault != "bus 3")
        QCOMPARE(int(i2c.reg(1, 0x20, 0x00)), 0xff);
}

// A chip that stops answering (its board's power or cable), and a bus whose adapter is unplugged:
// each command fails naming it, and the first after it is back works, without a new board object.
void TestI2cBoard::boardThatGoesAwayWorksWhenBack()
{
    FakeI2c i2c;
    i2c.addBus(1, "CP2112 SMBus Bridge on hiddev0");
    i2c.addDevice(1, 0x20, Kind::Mcp23008, 0xff);
    I2cRelayBoard board(expanderOf("i2c:1:0x20:mcp23008:active-low"), 8, i2c.config(), i2c);
    QVERIFY(!board.write(0x01));
    i2c.device(1, 0x20).transferErrno = EREMOTEIO;
    PortResult result = board.write(0x03);
    QVERIFY(result);
    QCOMPARE(result->kind, PortErrorKind::DeviceGone);
    i2c.device(1, 0x20).transferErrno = 0;
    QVERIFY(!board.write(0x03));
    QCOMPARE(int(i2c.reg(1, 0x20, 0x0a)), 0xfc);
    i2c.removeBus(1);
    result = board.write(0x00);
    QVERIFY(result);
    QCOMPARE(result->kind, PortErrorKind::DeviceGone);
    QVERIFY2(sentence(result).contains("I2C bus 1 is gone"), qPrintable(sentence(result)));
    result = board.write(0x00);
    QVERIFY(result);
    QVERIFY2(sentence(result).contains("there is no I2C bus 1 (there are none)"), qPrintable(sentence(result)));
    i2c.addBus(1, "CP2112 SMBus Bridge on hiddev0");
    std::uint8_t readBack = 0xff;
    QVERIFY(!board.update([](std::uint8_t) { return std::uint8_t(0); }, readBack));
    QCOMPARE(int(readBack), 0x00);
    QCOMPARE(int(i2c.reg(1, 0x20, 0x0a)), 0xff);
}

// Two programs (two board objects, each with its lock file open) switching different channels of
// one chip: every read-modify-write is whole, so none undoes the other's channel.
void TestI2cBoard::twoProgramsTakeTurns()
{
    FakeI2c i2c;
    i2c.addBus(1, "bcm2835 (i2c@7e804000)");
    i2c.addDevice(1, 0x20, Kind::Mcp23008, 0xff);
    i2c.transferDelay = std::chrono::microseconds(50);
    I2cRelayBoard first(expanderOf("i2c:1:0x20:mcp23008:active-low"), 8, i2c.config(), i2c);
    I2cRelayBoard second(expanderOf("i2c:/dev/i2c-1:32:mcp23008:active-low"), 8, i2c.config(), i2c);
    std::atomic<int> failures{0};
    auto run = [&](I2cRelayBoard& board, std::uint8_t bit) {
        std::uint8_t readBack = 0;
        for (int n = 0; n < 150; ++n) {
            failures += bool(board.update([bit](std::uint8_t s) { return static_cast<std::uint8_t>(s | bit); }, readBack));
            failures += !(readBack & bit);
            failures += bool(board.update([bit](std::uint8_t s) { return static_cast<std::uint8_t>(s & ~bit); }, readBack));
            failures += bool(readBack & bit);
        }
        failures += bool(board.update([bit](std::uint8_t s) { return static_cast<std::uint8_t>(s | bit); }, readBack));
    };
    std::thread a(run, std::ref(first), 0x01);
    std::thread b(run, std::ref(second), 0x80);
    a.join();
    b.join();
    QCOMPARE(failures.load(), 0);
    QCOMPARE(int(i2c.reg(1, 0x20, 0x0a)), 0x7e);
    QVERIFY(std::filesystem::exists(i2c.root / "lock" / "velmora-i2c-1-0x20.lock"));
}

// Another program holding the board's lock: the command gives up within its bound, saying so, and
// goes through once the lock is free.
void TestI2cBoard::heldLockIsBounded()
{
    FakeI2c i2c;
    i2c.addBus(1, "bcm2835 (i2c@7e804000)");
    i2c.addDevice(1, 0x20, Kind::Pca9554);
    I2cConfig config = i2c.config();
    config.timeout = std::chrono::milliseconds(200);
    I2cRelayBoard board(expanderOf("i2c:1:0x20:pca9554"), 8, config, i2c);
    QVERIFY(!board.open());
    const int held = ::open((i2c.root / "lock" / "velmora-i2c-1-0x20.lock").c_str(), O_RDONLY | O_CLOEXEC);
    QVERIFY(held >= 0);
    QCOMPARE(::flock(held, LOCK_EX), 0);
    QElapsedTimer timer;
    timer.start();
    const PortResult result = board.write(0x01);
    QVERIFY(result);
    QCOMPARE(result->kind, PortErrorKind::Busy);
    QVERIFY2(sentence(result).contains("in use by another program"), qPrintable(sentence(result)));
    QVERIFY(timer.elapsed() < 10000);
    QCOMPARE(int(i2c.reg(1, 0x20, 0x03)), 0xff);
    ::close(held);
    QVERIFY(!board.write(0x01));
    QCOMPARE(int(i2c.reg(1, 0x20, 0x01)), 0x01);
}

// velmoractl list: the buses by number with their adapters, the form of a board's name on each,
// and a bus this user may not open with what to do; no address is probed.
void TestI2cBoard::listShowsBusesAndTheirAdapters()
{
    FakeI2c i2c;
    i2c.addBus(10, "SMBus stub driver");
    i2c.addBus(1, "bcm2835 (i2c@7e804000)");
    i2c.addBus(2, "Synopsys DesignWare I2C adapter");
    i2c.openErrno[i2c.bus(2)] = EACCES;
    const std::vector<I2cBusFound> buses = listI2cBuses(i2c.config(), i2c);
    QCOMPARE(int(buses.size()), 3);
    QCOMPARE(buses[0].number, 1);
    QCOMPARE(buses[2].number, 10);
    QCOMPARE(QString::fromStdString(buses[2].adapter), "SMBus stub driver");
    QVERIFY(taken(i2c).isEmpty());
    std::ostringstream out, err, json;
    ctl::printList(out, err, false, {}, {}, false, std::vector<GpioChipFound>{}, buses);
    const QString text = QString::fromStdString(out.str());
    QVERIFY2(text.startsWith("i2c-1\t" + QString::fromStdString(i2c.bus(1)) + "\tI2C bus\tbcm2835 (i2c@7e804000)\tboards: i2c:1:ADDRESS:CHIP\n"),
             qPrintable(text));
    QVERIFY2(text.contains("i2c-2\t" + QString::fromStdString(i2c.bus(2)) + "\tI2C bus\tSynopsys DesignWare I2C adapter\tcannot be opened: "),
             qPrintable(text));
    QVERIFY(text.contains("Permission denied"));
    QVERIFY(!text.contains("No relay board found"));
    ctl::printList(json, err, true, {}, {}, false, std::nullopt, buses);
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json.str()));
    QVERIFY2(doc.isArray(), json.str().c_str());
    QCOMPARE(doc.array().size(), 3);
    QCOMPARE(doc.array()[2].toObject()["kind"].toString(), "i2c");
    QCOMPARE(doc.array()[2].toObject()["bus"].toInt(), 10);
    QCOMPARE(doc.array()[2].toObject()["adapter"].toString(), "SMBus stub driver");
    QCOMPARE(doc.array()[2].toObject()["board"].toString(), "i2c:10:ADDRESS:CHIP");
    QVERIFY(doc.array()[1].toObject().contains("problem"));
    // Nothing at all: the sentence names the I2C buses too.
    std::ostringstream none;
    ctl::printList(none, err, false, {}, {}, false, std::nullopt, std::vector<I2cBusFound>{});
    QVERIFY(QString::fromStdString(none.str()).contains("I2C buses (/dev/i2c-*): none; load i2c-dev"));
}

QTEST_GUILESS_MAIN(TestI2cBoard)
#include "tst_i2cboard.moc"
