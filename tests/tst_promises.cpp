// The daemon's promises to a port, driven by a clock of the test's own: what is owed when, across
// a pulse whose "on" is still queued, a stop, a new pulse over an old one, failing writes and
// pulses a crashed run left; and the byte they will leave, which power_on = "restore" keeps.
#include "policies/promises.h"

#include <QtTest>

using namespace velmora::daemon;
using namespace std::chrono_literals;

class TestPromises : public QObject {
    Q_OBJECT

    const Promises::Time t0 = Promises::Time() + 1h;

private slots:
    void pulseEndsAtItsTime()
    {
        Promises p;
        p.pulseAsked(3);
        QCOMPARE(p.nextWake(), std::nullopt);  // its end is not known before the "on" lands
        p.pulseOn(3, t0, 500ms);
        QCOMPARE(p.nextWake(), t0 + 500ms);
        p.expire(t0 + 499ms);
        QCOMPARE(p.owed(), 0);
        p.expire(t0 + 500ms);
        QCOMPARE(p.owed(), 0x04);
        QCOMPARE(p.reason(), Source::PulseEnd);
        QCOMPARE(p.pulsing(), 0);
        p.offWritten(0x04);
        QCOMPARE(p.owed(), 0);
        QCOMPARE(p.nextWake(), std::nullopt);
    }

    // The worst moment for a stop: the pulse's "on" is queued behind a busy port.
    void stopWhileTheOnIsQueuedOwesTheOffOnceItLands()
    {
        Promises p;
        p.pulseAsked(4);
        p.endAll();
        QCOMPARE(p.owed(), 0);
        QCOMPARE(p.queuedOns(), 0x08);
        p.pulseOn(4, t0, 1000ms);
        QCOMPARE(p.owed(), 0x08);
        QCOMPARE(p.nextWake(), Promises::Time{});  // at once
    }

    void stopEndsRunningPulsesAndFailedOnsOweNothing()
    {
        Promises p;
        p.pulseAsked(1);
        p.pulseOn(1, t0, 30s);
        p.pulseAsked(2);
        p.endAll();
        QCOMPARE(p.owed(), 0x01);
        p.pulseFailed(2);  // never switched on
        QCOMPARE(p.owed(), 0x01);
        QCOMPARE(p.pulsing(), 0);
    }

    // A second pulse on a pulsing channel: its time starts again, and the first one's end, due
    // while the second "on" is queued, does not switch the channel off under it.
    void newPulseTakesOverTheOldEnd()
    {
        Promises p;
        p.pulseAsked(2);
        p.pulseOn(2, t0, 100ms);
        p.pulseAsked(2);
        p.expire(t0 + 150ms);
        QCOMPARE(p.owed(), 0);
        p.pulseOn(2, t0 + 160ms, 100ms);
        p.expire(t0 + 200ms);
        QCOMPARE(p.owed(), 0);
        p.expire(t0 + 260ms);
        QCOMPARE(p.owed(), 0x02);
    }

    void failedSecondPulseLeavesTheFirstEndOwed()
    {
        Promises p;
        p.pulseAsked(2);
        p.pulseOn(2, t0, 100ms);
        p.pulseAsked(2);
        p.expire(t0 + 150ms);
        p.pulseFailed(2);
        QCOMPARE(p.nextWake(), t0 + 100ms);
        p.expire(t0 + 150ms);
        QCOMPARE(p.owed(), 0x02);
    }

    // A new pulse over an off that is still owed (its port was busy) takes the channel over.
    void pulseOverAnOwedOff()
    {
        Promises p;
        p.promiseOff(5, Source::SafetyLimit);
        p.pulseAsked(5);
        QCOMPARE(p.owed(), 0x10);
        p.pulseOn(5, t0, 1s);
        QCOMPARE(p.owed(), 0);
    }

    void retriesWaitLongerWhileThePortFails()
    {
        Promises p;
        p.promiseOff(1, Source::PulseEnd);
        QVector<qint64> waits;
        QVector<bool> logged;
        Promises::Time now = t0;
        for (int i = 0; i < 8; ++i) {
            logged << p.offFailed(now);
            waits << std::chrono::duration_cast<std::chrono::milliseconds>(p.retryAt() - now).count();
            now = p.retryAt();
        }
        QCOMPARE(waits, (QVector<qint64>{50, 100, 200, 400, 800, 1000, 1000, 1000}));
        QCOMPARE(logged, (QVector<bool>{true, true, false, true, false, false, false, true}));
        p.offWritten(0x01);
        p.promiseOff(1, Source::PulseEnd);
        p.offFailed(now);
        QCOMPARE(p.retryAt() - now, Promises::FirstRetry);
    }

    // Each step: "ask:N", "on:N" (a 1 s pulse from t0), "fail:N", "expire" (at t0 + 2 s),
    // "written:N", "limit:N" (a safety limit), "stop".
    void leavesTheByteAsTheirEndsWill_data()
    {
        QTest::addColumn<int>("byte");
        QTest::addColumn<QString>("steps");
        QTest::addColumn<int>("leaves");
        QTest::newRow("nothing owed") << 0x85 << "" << 0x85;
        QTest::newRow("on queued") << 0x81 << "ask:3" << 0x81;
        QTest::newRow("pulse running") << 0x85 << "ask:3 on:3" << 0x81;
        QTest::newRow("over a channel on before it") << 0x85 << "ask:3" << 0x81;
        QTest::newRow("ended, its off owed") << 0x85 << "ask:3 on:3 expire" << 0x81;
        QTest::newRow("ended, then on again by another") << 0x85 << "ask:3 on:3 expire written:3" << 0x85;
        QTest::newRow("its on failed") << 0x85 << "ask:3 fail:3" << 0x85;
        QTest::newRow("a second on failed") << 0x85 << "ask:3 on:3 ask:3 fail:3" << 0x81;
        QTest::newRow("safety limit owed") << 0x85 << "limit:3" << 0x81;
        QTest::newRow("stop with an on queued") << 0x85 << "ask:3 stop" << 0x81;
        QTest::newRow("two pulses") << 0xff << "ask:1 on:1 ask:8" << 0x7e;
    }

    void leavesTheByteAsTheirEndsWill()
    {
        QFETCH(int, byte);
        QFETCH(QString, steps);
        QFETCH(int, leaves);
        Promises p;
        for (const QString& step : steps.split(' ', Qt::SkipEmptyParts)) {
            const QString verb = step.section(':', 0, 0);
            const int n = step.section(':', 1).toInt();
            if (verb == "ask")
                p.pulseAsked(n);
            else if (verb == "on")
                p.pulseOn(n, t0, 1s);
            else if (verb == "fail")
                p.pulseFailed(n);
            else if (verb == "expire")
                p.expire(t0 + 2s);
            else if (verb == "written")
                p.offWritten(static_cast<std::uint8_t>(1u << (n - 1)));
            else if (verb == "limit")
                p.promiseOff(n, Source::SafetyLimit);
            else if (verb == "stop")
                p.endAll();
            else
                QFAIL(qPrintable("unknown step " + step));
        }
        QCOMPARE(int(p.leaves(static_cast<std::uint8_t>(byte))), leaves);
    }

    // A crashed run's pulses: one whose end is ahead ends then, one whose end passed is owed at
    // once, one a pulse of this run took over is left to it, and a stop owes them all.
    void recoveredPulses()
    {
        Promises p;
        QVERIFY(p.pulseRecovered(1, t0 + 2s));
        QVERIFY(p.pulseRecovered(2, t0));
        p.pulseAsked(3);
        QVERIFY(!p.pulseRecovered(3, t0));
        p.expire(t0);
        QCOMPARE(p.owed(), 0x02);
        QCOMPARE(p.pulsing(), 0x05);
        p.offWritten(0x02);
        QCOMPARE(p.nextWake(), t0 + 2s);
        p.endAll();
        QCOMPARE(p.owed(), 0x01);
        QVERIFY(p.pulseRecovered(4, t0 + 1h));
        QCOMPARE(p.owed(), 0x09);
    }

    void reasonIsKeptUntilWritten()
    {
        Promises p;
        p.promiseOff(3, Source::SafetyLimit);
        p.promiseOff(3, Source::PulseEnd);
        QCOMPARE(p.reason(), Source::SafetyLimit);
    }
};

QTEST_APPLESS_MAIN(TestPromises)
#include "tst_promises.moc"
