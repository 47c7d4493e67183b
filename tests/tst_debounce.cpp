// The input lines' debounce with a clock of the test's own: reads every `poll` of a contact whose
// level follows a pattern, and what is published.
#include "policies/debounce.h"

#include <QtTest>

using namespace velmora::daemon;
using namespace std::chrono_literals;

namespace {

using Steps = QVector<QPair<bool, int>>;

// The level at `t` ms of a signal given as (level, how long) steps; after the last step the last
// level stays.
bool levelAt(const Steps& steps, int t)
{
    int start = 0;
    for (const auto& [level, length] : steps) {
        if (t < start + length)
            return level;
        start += length;
    }
    return steps.back().first;
}

}  // namespace

class TestDebounce : public QObject {
    Q_OBJECT

private slots:
    void publishes_data()
    {
        QTest::addColumn<int>("debounce");
        QTest::addColumn<int>("poll");
        QTest::addColumn<int>("phase");  // when the first read comes, 0..poll-1
        QTest::addColumn<Steps>("steps");
        QTest::addColumn<QVector<bool>>("published");  // after the first read's level

        Steps chatter{{false, 10}};
        for (int i = 0; i < 300; ++i)
            chatter.append({i % 2 == 0, 5});  // 5 ms high, 5 ms low for 3 s
        chatter.append({false, 100});
        for (int phase : {0, 3, 6})
            QTest::addRow("5/5 ms chatter, reads every 7 ms, phase %d", phase) << 20 << 7 << phase << chatter << QVector<bool>{};
        Steps uneven{{false, 10}};
        for (int i = 0; i < 200; ++i)
            uneven.append({i % 2 == 0, 2 + (i * 7) % 9});  // 2..10 ms, never 20 ms at a stretch
        uneven.append({false, 100});
        QTest::newRow("uneven chatter, reads every 5 ms") << 20 << 5 << 0 << uneven << QVector<bool>{};

        // Reads every half debounce time: a level held for less than the debounce time is never
        // published, one held 1.5 or 2 times as long always is, wherever the reads fall.
        for (int phase = 0; phase < 10; phase += 3) {
            for (int held : {15, 19, 30, 40})
                QTest::addRow("held %d ms, reads every 10 ms, phase %d", held, phase)
                    << 20 << 10 << phase << Steps{{false, 50}, {true, held}, {false, 200}}
                    << (held < 20 ? QVector<bool>{} : QVector<bool>{true, false});
        }
        QTest::newRow("a bounce on the way in") << 20 << 5 << 0
                                                << Steps{{false, 50}, {true, 3}, {false, 3}, {true, 100}}
                                                << QVector<bool>{true};
        QTest::newRow("inverted contact: a low level held") << 20 << 10 << 4
                                                            << Steps{{true, 50}, {false, 40}, {true, 200}}
                                                            << QVector<bool>{false, true};
        QTest::newRow("no debounce") << 0 << 10 << 0 << Steps{{false, 20}, {true, 10}, {false, 10}}
                                     << QVector<bool>{true, false};
    }

    void publishes()
    {
        QFETCH(int, debounce);
        QFETCH(int, poll);
        QFETCH(int, phase);
        QFETCH(Steps, steps);
        QFETCH(QVector<bool>, published);

        int length = 0;
        for (const auto& step : steps)
            length += step.second;
        Debouncer debouncer{std::chrono::milliseconds(debounce)};
        const Debouncer::Time t0 = Debouncer::Time() + 1h;
        QVector<bool> seen;
        bool first = true;
        for (int t = phase; t < length; t += poll) {
            const auto counted = debouncer.read(levelAt(steps, t), t0 + std::chrono::milliseconds(t));
            if (counted && !first)
                seen.append(*counted);
            first = false;
        }
        QCOMPARE(seen, published);
    }

    // The reads on the daemon's own schedule (ReadSchedule, seeded): a contact chattering in step
    // with the nominal reads is never published, whatever its periods; a level held for the
    // debounce time plus one read interval always is.
    void scheduledReads_data()
    {
        QTest::addColumn<Steps>("steps");
        QTest::addColumn<QVector<bool>>("published");
        for (const auto& [high, low] : {std::pair{5, 5}, {10, 10}, {7, 3}, {3, 7}, {15, 5}, {2, 2}, {1, 1}}) {
            Steps chatter{{false, 10}};
            for (int t = 0; t < 2000; t += high + low)
                chatter << qMakePair(true, high) << qMakePair(false, low);
            chatter.append({false, 100});
            QTest::addRow("%d/%d ms chatter", high, low) << chatter << QVector<bool>{};
        }
        for (int held : {30, 40})
            QTest::addRow("held %d ms", held) << Steps{{false, 50}, {true, held}, {false, 200}} << QVector<bool>{true, false};
    }

    void scheduledReads()
    {
        QFETCH(Steps, steps);
        QFETCH(QVector<bool>, published);
        int length = 0;
        for (const auto& step : steps)
            length += step.second;
        for (std::uint32_t seed = 1; seed <= 20; ++seed) {
            Debouncer debouncer{20ms};
            ReadSchedule schedule{10ms, seed};
            QVector<bool> seen;
            bool first = true;
            for (std::chrono::microseconds t{0}; t < std::chrono::milliseconds(length); t += schedule.next(debouncer.pending())) {
                const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(t).count());
                const auto counted = debouncer.read(levelAt(steps, ms), Debouncer::Time() + 1h + t);
                if (counted && !first)
                    seen.append(*counted);
                first = false;
            }
            QVERIFY2(seen == published, qPrintable(QStringLiteral("seed %1: %2 published").arg(seed).arg(seen.size())));
        }
    }

    void scheduleStaysWithinTheReadInterval()
    {
        ReadSchedule schedule{10ms, 7};
        std::chrono::microseconds shortest{10ms}, longest{0}, sum{0};
        for (int i = 0; i < 1000; ++i) {
            const auto wait = schedule.next(false);
            shortest = std::min(shortest, wait);
            longest = std::max(longest, wait);
            sum += wait;
            QVERIFY(schedule.next(true) <= 1ms);
        }
        QVERIFY(shortest >= 5ms && longest <= 10ms);
        QVERIFY(longest - shortest > 4ms);  // drawn, not fixed
    }

    void firstReadCountsAtOnce()
    {
        Debouncer debouncer{20ms};
        QCOMPARE(debouncer.read(true, Debouncer::Time() + 1h), std::optional<bool>(true));
        QCOMPARE(debouncer.level(), std::optional<bool>(true));
    }
};

QTEST_APPLESS_MAIN(TestDebounce)
#include "tst_debounce.moc"
