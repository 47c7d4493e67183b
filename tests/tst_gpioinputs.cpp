#include "fakegpio.h"
#include "hub/relayhub.h"

#include <boost/asio/io_context.hpp>

#include <QTemporaryDir>
#include <QtTest>

#include <chrono>

using namespace velmora;
using namespace velmora::daemon;

// A GPIO port's input lines through the hub as the daemon runs it, on a fake chip whose pins the
// test drives from its own thread while the port's thread waits for their edges: the levels read
// at start, edges published, our own debounce where the kernel refuses it, a reload that keeps
// the request and one that changes the lines, a chip that goes away and comes back, and every
// line let go at the end.
class TestGpioInputs : public QObject {
    Q_OBJECT
private slots:
    void inputsThroughTheHub_data();
    void inputsThroughTheHub();
};

namespace {

// Runs the loop until `done` holds; a generous bound to give up.
template <typename Condition>
bool runUntil(boost::asio::io_context& io, Condition done)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < limit)
        io.run_one_for(std::chrono::milliseconds(5));
    return done();
}

int requestsOf(const std::vector<std::string>& log, const std::string& lines)
{
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string& entry) {
        return entry.rfind("REQUEST gpiochip0 " + lines + " input|edges", 0) == 0 && entry.find("refused") == std::string::npos;
    }));
}

}  // namespace

void TestGpioInputs::inputsThroughTheHub_data()
{
    QTest::addColumn<bool>("kernelDebounces");
    QTest::addColumn<bool>("goneWakes");  // the chip's removal wakes the inputs' descriptor
    QTest::newRow("debounced by the kernel") << true << true;
    QTest::newRow("debounced by us") << false << true;
    QTest::newRow("a chip gone without a wake") << true << false;
}

void TestGpioInputs::inputsThroughTheHub()
{
    QFETCH(bool, kernelDebounces);
    QFETCH(bool, goneWakes);
    QTemporaryDir runtime, state;
    qputenv("RUNTIME_DIRECTORY", runtime.path().toUtf8());
    FakeGpio gpio;
    gpio.addPi();
    gpio.debounceErrno = kernelDebounces ? 0 : EINVAL;
    gpio.wakeOnUnplug = goneWakes;
    gpio.setInput(0, 5, 0);
    gpio.setInput(0, 6, 1);

    Config config;
    config.stateDir = state.path().toStdString();
    config.pollMs = 100;
    config.debounceMs = kernelDebounces ? 20 : 300;
    PortConfig port = PortConfig::of("hat", "gpio:gpiochip0:17:active-low");
    port.channels = 1;
    port.inputLines = {"GPIO5", "6"};
    port.inputCount = 2;
    port.invert[1] = true;
    config.ports.push_back(port);
    {
        // A loop a configuration, as the daemon runs them.
        std::optional<boost::asio::io_context> loop;
        loop.emplace();
        RelayHub hub(config, [&](const PortConfig& p) -> std::unique_ptr<RelayBoard> {
            return std::make_unique<GpioRelayBoard>(p.board.gpio, gpio.config(), gpio);
        });
        hub.attach(*loop);
        QStringList told;  // every input level published, "1:on"
        const auto listen = [&] {
            hub.listen([&](const PortChange& change) {
                for (int k = 1; k <= change.state.config->inputCount; ++k)
                    if (change.inputsChanged & (1u << (k - 1)))
                        told << QString::number(k) + (change.state.inputs[std::size_t(k - 1)] ? ":on" : ":off");
            });
        };
        listen();
        hub.start(false);
        const auto input = [&](int k) { return hub.find("hat")->inputs[std::size_t(k - 1)]; };

        // Read once after the request: 5 low (off), 6 high, active-low (off).
        QVERIFY(runUntil(*loop, [&] { return hub.find("hat")->haveInputs; }));
        QCOMPARE(told, (QStringList{"1:off", "2:off"}));
        QCOMPARE(gpio.edgeRequests(), 1);
        QCOMPARE(gpio.line(0, 5).debounceUs, kernelDebounces ? 20000u : 0u);

        // An edge is published; ours only once it held for the debounce time.
        told.clear();
        const auto changed = std::chrono::steady_clock::now();
        gpio.setInput(0, 5, 1);
        QVERIFY(runUntil(*loop, [&] { return input(1); }));
        if (!kernelDebounces)
            QVERIFY(std::chrono::steady_clock::now() - changed >= std::chrono::milliseconds(300));
        QCOMPARE(told, QStringList{"1:on"});

        if (!kernelDebounces) {
            // Bounces that end where they began publish nothing; a level held after them does.
            told.clear();
            for (int i = 0; i < 5; ++i) {
                gpio.setInput(0, 5, 0);
                gpio.setInput(0, 5, 1);
            }
            gpio.setInput(0, 6, 0);
            QVERIFY(runUntil(*loop, [&] { return input(2); }));
            QCOMPARE(told, QStringList{"2:on"});
            gpio.setInput(0, 6, 1);
            QVERIFY(runUntil(*loop, [&] { return !input(2); }));
        }

        // A reload with the same lines keeps the request, and an edge during it is published after.
        told.clear();
        hub.detach();
        gpio.setInput(0, 5, 0);
        hub.reconfigure(config);
        loop.emplace();
        hub.attach(*loop);
        listen();
        QVERIFY(runUntil(*loop, [&] { return !input(1); }));
        QCOMPARE(told, QStringList{"1:off"});
        QCOMPARE(requestsOf(gpio.log, "5,6"), 1);

        // Other lines: requested anew, each published afresh.
        told.clear();
        Config fewer = config;
        fewer.ports[0].inputLines = {"6"};
        fewer.ports[0].inputCount = 1;
        fewer.ports[0].invert = {};
        hub.reconfigure(fewer);
        QVERIFY(runUntil(*loop, [&] { return !told.isEmpty(); }));
        QCOMPARE(told, QStringList{"1:on"});  // line 6 high, no longer active-low
        QCOMPARE(requestsOf(gpio.log, "6"), 1);
        QCOMPARE(gpio.edgeRequests(), 1);
        QVERIFY(!gpio.line(0, 5).used);

        // The chip goes away: the port fails; once back, the level it has then is published.
        told.clear();
        gpio.unplug(0);
        QVERIFY(runUntil(*loop, [&] { return !hub.find("hat")->online && hub.find("hat")->statusKnown; }));
        gpio.setInput(0, 6, 0);
        gpio.plug(0);
        QVERIFY(runUntil(*loop, [&] { return hub.find("hat")->online && told.contains("1:off"); }));
        QCOMPARE(gpio.edgeRequests(), 1);
        // And its edges come through the new request.
        told.clear();
        gpio.setInput(0, 6, 1);
        QVERIFY(runUntil(*loop, [&] { return told.contains("1:on"); }));
        // Never a relay's line as an input.
        QVERIFY(gpio.line(0, 17).output);

        bool stopped = false;
        hub.stop(std::chrono::seconds(2), [&] { stopped = true; });
        QVERIFY(runUntil(*loop, [&] { return stopped; }));
        hub.detach();
    }
    QCOMPARE(gpio.edgeRequests(), 0);
    QCOMPARE(gpio.heldRequests(), 0);
    qunsetenv("RUNTIME_DIRECTORY");
}

QTEST_APPLESS_MAIN(TestGpioInputs)
#include "tst_gpioinputs.moc"
