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

    void firstReadCountsAtOnce()
    {
        Debouncer debouncer{20ms};
        QCOMPARE(debouncer.read(true, Debouncer::Time() + 1h), std::optional<bool>(true));
        QCOMPARE(debouncer.level(), std::optional<bool>(true));
    }
};

QTEST_APPLESS_MAIN(TestDebounce)
#include "tst_debounce.moc"
