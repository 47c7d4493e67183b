// Interlocked channels as plain rules: what a command writes, and in which order, on a port that
// holds a given byte; which commands are refused; which bytes break a group.
#include "policies/interlocks.h"

#include <QtTest>

using namespace velmora::daemon;

Q_DECLARE_METATYPE(std::optional<std::uint8_t>)

class TestInterlocks : public QObject {
    Q_OBJECT

    // Channels 1/2 (a motor's two directions) and 3/4/5 (a three-way valve).
    const Interlocks locks{{0x03, 0x1C}};

private slots:
    void plan_data()
    {
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("mask");
        QTest::addColumn<std::optional<std::uint8_t>>("breakFirst");
        QTest::addColumn<int>("make");
        // Switching one on while the other runs: the other goes off alone first.
        QTest::newRow("on 2 while 1 is on") << 0x01 << 0x02 << 0x02 << std::optional<std::uint8_t>(0x00) << 0x02;
        QTest::newRow("on 2, others kept") << 0xC1 << 0x02 << 0x02 << std::optional<std::uint8_t>(0xC0) << 0xC2;
        QTest::newRow("on 5 while 3 is on") << 0x04 << 0x10 << 0x10 << std::optional<std::uint8_t>(0x00) << 0x10;
        QTest::newRow("both groups at once") << 0x05 << 0x12 << 0x12 << std::optional<std::uint8_t>(0x00) << 0x12;
        // Nothing of the group on: no break, just the command.
        QTest::newRow("on 2 alone") << 0x00 << 0x02 << 0x02 << std::optional<std::uint8_t>() << 0x02;
        QTest::newRow("on 1 already on") << 0x01 << 0x01 << 0x01 << std::optional<std::uint8_t>() << 0x01;
        QTest::newRow("off 1") << 0x01 << 0x00 << 0x01 << std::optional<std::uint8_t>() << 0x00;
        QTest::newRow("channel of no group") << 0x01 << 0x80 << 0x80 << std::optional<std::uint8_t>() << 0x81;
        // A byte that switches 1 off and 2 on in one write: 1 goes off first all the same.
        QTest::newRow("byte 1 to 2") << 0x01 << 0x02 << 0xFF << std::optional<std::uint8_t>(0x00) << 0x02;
        // A byte that names 2 on but leaves 1 out of its mask: 1 goes off first.
        QTest::newRow("masked byte") << 0x81 << 0x02 << 0x02 << std::optional<std::uint8_t>(0x80) << 0x82;
        // A clash from before (another program wrote it): the one asked for stays, the other goes.
        QTest::newRow("old clash") << 0x03 << 0x01 << 0x01 << std::optional<std::uint8_t>() << 0x01;
    }
    void plan()
    {
        QFETCH(int, current);
        QFETCH(int, value);
        QFETCH(int, mask);
        QFETCH(std::optional<std::uint8_t>, breakFirst);
        QFETCH(int, make);
        QVERIFY(!locks.refusal(std::uint8_t(value), std::uint8_t(mask)));
        const Interlocks::Plan plan = locks.plan(std::uint8_t(current), std::uint8_t(value), std::uint8_t(mask));
        QCOMPARE(plan.breakFirst, breakFirst);
        QCOMPARE(int(plan.make), make);
        // Whatever the order, no write holds two of a group.
        if (plan.breakFirst)
            QCOMPARE(int(locks.clashes(*plan.breakFirst)), 0);
        QCOMPARE(int(locks.clashes(plan.make)), 0);
    }

    void refusal_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("mask");
        QTest::addColumn<QString>("why");
        QTest::newRow("1 and 2") << 0x03 << 0xFF << "channels 1 and 2 are interlocked";
        QTest::newRow("3, 4 and 5") << 0x1C << 0x1C << "channels 3, 4 and 5 are interlocked";
        QTest::newRow("two outside the mask") << 0x03 << 0x01 << "";
        QTest::newRow("one of each") << 0x09 << 0xFF << "";
        QTest::newRow("all off") << 0x00 << 0xFF << "";
    }
    void refusal()
    {
        QFETCH(int, value);
        QFETCH(int, mask);
        QFETCH(QString, why);
        const auto refused = locks.refusal(std::uint8_t(value), std::uint8_t(mask));
        QCOMPARE(bool(refused), !why.isEmpty());
        if (refused)
            QVERIFY2(QString::fromStdString(*refused).startsWith(why), refused->c_str());
    }

    // Every byte on every port state: the plan never holds two of a group in any write it makes.
    void neverTwoOfAGroup()
    {
        for (int current = 0; current < 256; ++current) {
            if (locks.clashes(std::uint8_t(current)))
                continue;
            for (int value = 0; value < 256; ++value)
                for (const int mask : {0xFF, 0x01, 0x02, 0x03, 0x10, 0x1E}) {
                    if (locks.refusal(std::uint8_t(value), std::uint8_t(mask)))
                        continue;
                    const auto plan = locks.plan(std::uint8_t(current), std::uint8_t(value), std::uint8_t(mask));
                    QVERIFY(!plan.breakFirst || !locks.clashes(*plan.breakFirst));
                    QVERIFY(!locks.clashes(plan.make));
                    // The command's own channels end as it asked.
                    QCOMPARE(plan.make & mask & ~0x1F, value & mask & ~0x1F);
                    QCOMPARE(plan.make & value & mask, value & mask);
                }
        }
    }

    void clashes()
    {
        QCOMPARE(int(locks.clashes(0x03)), 0x03);
        QCOMPARE(int(locks.clashes(0x0D)), 0x0C);
        QCOMPARE(int(locks.clashes(0x89)), 0);
        QCOMPARE(int(locks.plan(0x80, 0x83, 0xFF).make), 0x80);  // not a command's: the group stays off
        QVERIFY(Interlocks().empty());
        QCOMPARE(QString::fromStdString(Interlocks::channelList(0x80)), QString("channel 8"));
    }
};

QTEST_APPLESS_MAIN(TestInterlocks)
#include "tst_interlocks.moc"
