#include "fakei2c.h"
#include "hub/relayhub.h"

#include <boost/asio/io_context.hpp>

#include <QTemporaryDir>
#include <QtTest>

using namespace velmora;
using namespace velmora::daemon;

// velmorad's start on an I2C board, through the hub as the daemon runs it. The MCP23008 board is
// active-low with two relays: an earlier run left pin 1 an output driving low (relay 2 on), and
// pin 0 is still an input that the board's pull-up holds high (relay 1 off). Each relay changes
// at most once, "keep" writes nothing, and the pins beyond the board's channels never change.
class TestI2cPowerOn : public QObject {
    Q_OBJECT
private slots:
    void eachRelayChangesAtMostOnce_data();
    void eachRelayChangesAtMostOnce();
};

void TestI2cPowerOn::eachRelayChangesAtMostOnce_data()
{
    QTest::addColumn<int>("powerOn");  // -1 keep, -2 off, else the byte
    QTest::addColumn<QString>("pins");
    QTest::newRow("keep") << -1 << "0:1|1:0";
    QTest::newRow("off") << -2 << "0:1|1:0 1";
    QTest::newRow("byte 0x01") << 0x01 << "0:1 0|1:0 1";
    QTest::newRow("byte 0x03") << 0x03 << "0:1 0|1:0";
}

void TestI2cPowerOn::eachRelayChangesAtMostOnce()
{
    QFETCH(int, powerOn);
    QFETCH(QString, pins);
    QTemporaryDir runtime, state;
    qputenv("RUNTIME_DIRECTORY", runtime.path().toUtf8());
    FakeI2c i2c;
    i2c.addBus(1, "bcm2835 (i2c@7e804000)");
    i2c.addDevice(1, 0x20, FakeI2c::Kind::Mcp23008, 0xfd);
    i2c.device(1, 0x20).regs[0x00] = 0xfd;
    i2c.device(1, 0x20).pins[1] = {0};

    Config config;
    config.stateDir = state.path().toStdString();
    PortConfig port = PortConfig::of("hat", "i2c:1:0x20:mcp23008:active-low");
    port.channels = 2;
    port.board.channels = 2;
    port.powerOn = powerOn == -1 ? PowerOn::Keep : powerOn == -2 ? PowerOn::Off : PowerOn::Byte;
    port.powerOnByte = static_cast<std::uint8_t>(std::max(powerOn, 0));
    config.ports.push_back(port);
    {
        boost::asio::io_context io;
        RelayHub hub(config, [&](const PortConfig& p) -> std::unique_ptr<RelayBoard> {
            return std::make_unique<I2cRelayBoard>(p.board.i2c, p.board.channels, i2c.config(), i2c);
        });
        hub.attach(io);
        bool ready = false, stopped = false;
        hub.start(true, [&] {
            ready = true;
            hub.stop(std::chrono::seconds(2), [&] {
                stopped = true;
                io.stop();
            });
        });
        io.run_for(std::chrono::seconds(30));
        QVERIFY(ready && stopped);
        QCOMPARE(hub.find("hat")->haveByte, true);
        QCOMPARE(int(hub.find("hat")->byte), powerOn == -1 ? 0x02 : std::max(powerOn, 0));
        hub.detach();
    }
    QCOMPARE(QString::fromStdString("0:" + i2c.pins(1, 0x20, 0) + "|1:" + i2c.pins(1, 0x20, 1)), pins);
    for (int p = 2; p < 8; ++p)
        QCOMPARE(QString::fromStdString(i2c.pins(1, 0x20, p)), QStringLiteral("1"));
    int writes = 0;
    for (const std::string& entry : i2c.take())
        writes += entry.find(" W ") != std::string::npos;
    if (powerOn == -1)
        QCOMPARE(writes, 0);
    QCOMPARE(int(i2c.reg(1, 0x20, 0x00)), powerOn == -1 ? 0xfd : 0xfc);
    qunsetenv("RUNTIME_DIRECTORY");
}

QTEST_APPLESS_MAIN(TestI2cPowerOn)
#include "tst_i2cpoweron.moc"
