// Safety limits with a clock of the test's own: the clock runs from when a channel is first seen
// on, whoever switched it, and a new configuration changes the limits, not the clocks.
#include "policies/safetylimits.h"

#include <QtTest>

using namespace velmora::daemon;
using namespace std::chrono_literals;

class TestSafetyLimits : public QObject {
    Q_OBJECT

    const SafetyLimits::Time t0 = SafetyLimits::Time() + 1h;

private slots:
    void runsOutOncePerTimeOn()
    {
        SafetyLimits limits;
        limits.setLimits({3, 0, 0, 0, 0, 0, 0, 1});
        QCOMPARE(limits.observe(0x81, t0), 0);
        QCOMPARE(limits.nextDeadline(), t0 + 1s);
        QCOMPARE(limits.observe(0x81, t0 + 1s), 0x80);
        QCOMPARE(limits.observe(0x81, t0 + 2s), 0);  // told once; the off is owed elsewhere
        QCOMPARE(limits.nextDeadline(), t0 + 3s);
        QCOMPARE(limits.observe(0x01, t0 + 2500ms), 0);
        QCOMPARE(limits.observe(0x81, t0 + 2600ms), 0);  // on again: its clock starts again
        QCOMPARE(limits.observe(0x81, t0 + 3s), 0x01);
        QCOMPARE(limits.observe(0x80, t0 + 3600ms), 0x80);
    }

    // A reload every 2 s with max_on_s = [3]: the limit still runs out 3 s after the channel went on.
    void reloadKeepsTheClock()
    {
        SafetyLimits limits;
        limits.setLimits({3});
        QCOMPARE(limits.observe(0x01, t0), 0);
        for (auto t = t0 + 2s; t < t0 + 3s; t += 2s) {
            limits.setLimits({3});
            QCOMPARE(limits.observe(0x01, t), 0);
        }
        QCOMPARE(limits.nextDeadline(), t0 + 3s);
        QCOMPARE(limits.observe(0x01, t0 + 3s), 0x01);
    }

    void removedLimitIsGone()
    {
        SafetyLimits limits;
        limits.setLimits({0, 2});
        limits.observe(0x02, t0);
        limits.setLimits({0, 0});
        QCOMPARE(limits.nextDeadline(), std::nullopt);
        QCOMPARE(limits.observe(0x02, t0 + 10s), 0);
        limits.setLimits({0, 5});  // back: counted from when it was first seen on
        QCOMPARE(limits.observe(0x02, t0 + 10s), 0x02);
    }
};

QTEST_APPLESS_MAIN(TestSafetyLimits)
#include "tst_safetylimits.moc"
