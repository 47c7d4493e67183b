#include "fakegpio.h"
#include "hub/relayhub.h"

#include <boost/asio/io_context.hpp>

#include <QTemporaryDir>
#include <QtTest>

using namespace velmora;
using namespace velmora::daemon;

// velmorad's start on a GPIO board, through the hub as the daemon runs it: the lines are taken as
// they are, read, driven at the levels read, and then set to the power-on state, so that each
// relay changes at most once and "keep" changes none. The module is active-low and rests high
// (its relays off); line 27 was left driven low by a program that has ended (relay 2 on).
class TestGpioPowerOn : public QObject {
    Q_OBJECT
private slots:
    void eachRelayChangesAtMostOnce_data();
    void eachRelayChangesAtMostOnce();
};

void TestGpioPowerOn::eachRelayChangesAtMostOnce_data()
{
    QTest::addColumn<int>("powerOn");  // -1 keep, -2 off, else the byte
    QTest::addColumn<QString>("pins");
    QTest::newRow("keep") << -1 << "17:1|27:0";
    QTest::newRow("off") << -2 << "17:1|27:0 1";
    QTest::newRow("byte 0x01") << 0x01 << "17:1 0|27:0 1";
    QTest::newRow("byte 0x03") << 0x03 << "17:1 0|27:0";
}

void TestGpioPowerOn::eachRelayChangesAtMostOnce()
{
    QFETCH(int, powerOn);
    QFETCH(QString, pins);
    QTemporaryDir runtime, state;
    qputenv("RUNTIME_DIRECTORY", runtime.path().toUtf8());
    FakeGpio gpio;
    gpio.addPi();
    for (const unsigned o : {17u, 27u}) {
        gpio.line(0, o).pull = 1;
        gpio.line(0, o).pins = {1};
    }
    gpio.line(0, 27).output = true;
    gpio.line(0, 27).pins = {0};

    Config config;
    config.stateDir = state.path().toStdString();
    PortConfig port = PortConfig::of("hat", "gpio:gpiochip0:17,27:active-low");
    port.channels = 2;
    port.powerOn = powerOn == -1 ? PowerOn::Keep : powerOn == -2 ? PowerOn::Off : PowerOn::Byte;
    port.powerOnByte = static_cast<std::uint8_t>(std::max(powerOn, 0));
    config.ports.push_back(port);
    {
        boost::asio::io_context io;
        RelayHub hub(config, [&](const PortConfig& p) -> std::unique_ptr<RelayBoard> {
            return std::make_unique<GpioRelayBoard>(p.board.gpio, gpio.config(), gpio);
        });
        hub.attach(io);
        bool ready = false, stopped = false;
        QString atReady;
        hub.start(true, [&] {
            ready = true;
            // Only reads may be under way now, which change no pin.
            atReady = QString::fromStdString("17:" + gpio.pins(0, 17) + "|27:" + gpio.pins(0, 27));
            hub.stop(std::chrono::seconds(2), [&] {
                stopped = true;
                io.stop();
            });
        });
        io.run_for(std::chrono::seconds(30));
        QVERIFY(ready && stopped);
        QCOMPARE(hub.find("hat")->haveByte, true);
        QCOMPARE(int(hub.find("hat")->byte), powerOn == -1 ? 0x02 : std::max(powerOn, 0));
        QCOMPARE(atReady, pins);
        hub.detach();
    }
    const std::vector<std::string> log = gpio.take();
    QVERIFY(!log.empty());
    QCOMPARE(QString::fromStdString(log.front()), QStringLiteral("REQUEST gpiochip0 17,27 as-is|active-low"));
    for (const std::string& entry : log)
        QVERIFY2(entry.find("input") == std::string::npos, entry.c_str());
    qunsetenv("RUNTIME_DIRECTORY");
}

QTEST_APPLESS_MAIN(TestGpioPowerOn)
#include "tst_gpiopoweron.moc"
