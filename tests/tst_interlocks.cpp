// Interlocked channels: the rule (which channels go off first, which bytes are refused or break a
// group) and its update on boards, one that reports and a serial one that sends a frame a channel
// and may know nothing: whatever the port holds and whatever the command, no write holds two of a
// group, and one goes on only after the others were written off.
#include "boards/serial/serialboard.h"
#include "fakeserial.h"
#include "hub/interlocked.h"
#include "memoryboard.h"
#include "policies/interlocks.h"
#include "relaycommand.h"

#include <QtTest>

#include <fstream>

using namespace velmora;
using namespace velmora::daemon;

namespace {

// "1- 2+": the relays a serial board's frames switch, in order.
QString frames(const std::vector<std::uint8_t>& bytes)
{
    QStringList out;
    for (std::size_t i = 0; i + 3 < bytes.size(); i += 4)
        out << QStringLiteral("%1%2").arg(bytes[i + 1]).arg(bytes[i + 2] ? '+' : '-');
    return out.join(' ');
}

}  // namespace

class TestInterlocks : public QObject {
    Q_OBJECT

    // Channels 1/2 (a motor's two directions) and 3/4/5 (a three-way valve).
    const Interlocks locks{{0x03, 0x1C}};

private slots:
    void offFirst_data()
    {
        QTest::addColumn<int>("goingOn");
        QTest::addColumn<int>("offFirst");
        QTest::newRow("2") << 0x02 << 0x01;
        QTest::newRow("4") << 0x08 << 0x14;
        QTest::newRow("one of each") << 0x11 << 0x0E;
        QTest::newRow("no group") << 0xC0 << 0x00;
        QTest::newRow("nothing") << 0x00 << 0x00;
        // Two of a group at once (a restored byte from before the interlock): the whole group.
        QTest::newRow("1 and 2") << 0x83 << 0x03;
    }
    void offFirst()
    {
        QFETCH(int, goingOn);
        QFETCH(int, offFirst);
        QCOMPARE(int(locks.offFirst(std::uint8_t(goingOn))), offFirst);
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

    void clashes()
    {
        QCOMPARE(int(locks.clashes(0x03)), 0x03);
        QCOMPARE(int(locks.clashes(0x0D)), 0x0C);
        QCOMPARE(int(locks.clashes(0x89)), 0);
        QVERIFY(Interlocks().empty());
        QCOMPARE(QString::fromStdString(Interlocks::channelList(0x80)), QString("channel 8"));
    }

    // Every port state without a clash, every command a front end can send (on, off, toggle of
    // each channel; every byte under a few masks): no write holds two of a group, the command's
    // own channels end as asked, and where one of a group was on, the others' off is a write of
    // its own before the on.
    void noWriteHoldsTwoOfAGroup()
    {
        PortThread thread;
        int checked = 0;
        for (int current = 0; current < 256; ++current) {
            if (locks.clashes(std::uint8_t(current)))
                continue;
            std::vector<std::pair<ByteChange, std::uint8_t>> commands;  // and the channels it names
            for (int n = 1; n <= 8; ++n)
                for (const Switch how : {Switch::On, Switch::Off, Switch::Toggle})
                    commands.emplace_back([how, n](std::uint8_t c) { return switchChannels(c, how, {n}); },
                                          std::uint8_t(1u << (n - 1)));
            for (int value = 0; value < 256; value += 3)
                for (const int mask : {0xFF, 0x03, 0x1E}) {
                    if (locks.refusal(std::uint8_t(value), std::uint8_t(mask)))
                        continue;
                    commands.emplace_back([value, mask](std::uint8_t c) {
                        return mergeMasked(c, std::uint8_t(value), std::uint8_t(mask));
                    }, std::uint8_t(mask));
                }
            for (const auto& [change, named] : commands) {
                MemoryBoard board(8, "LPT 1", BoardKind::Parallel);
                board.state = std::uint8_t(current);
                std::uint8_t readBack = 0;
                QVERIFY(!updateInterlocked(board, thread, locks, std::chrono::milliseconds(0), change, readBack));
                const std::uint8_t asked = change(std::uint8_t(current));
                for (const int byte : board.writes)
                    QVERIFY2(!locks.clashes(std::uint8_t(byte)), qPrintable(QString::number(byte, 16)));
                QCOMPARE(int(board.state & named), int(asked & named));
                const std::uint8_t goingOn = asked & ~current & named;
                if (goingOn && (current & locks.offFirst(goingOn))) {
                    QCOMPARE(int(board.writes.size()), 2);
                    QCOMPARE(board.writes[0] & goingOn, 0);
                } else {
                    QCOMPARE(int(board.writes.size()), 1);  // nothing to break: no extra write
                }
                ++checked;
            }
        }
        QVERIFY(checked > 10000);
    }

    // A serial board sends a frame a channel and cannot report: the others' off goes out as frames
    // of their own before the on, also where its record knows nothing.
    void aSerialBoardBreaksBeforeItMakes_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("sent");
        QTest::newRow("1 on") << "0x01" << "1-|1- 2+";
        QTest::newRow("nothing on") << "0x00" << "1- 2+";
        QTest::newRow("record gone") << "" << "1-|1- 2+";
    }
    void aSerialBoardBreaksBeforeItMakes()
    {
        QFETCH(QString, record);
        QFETCH(QString, sent);
        FakeSerial fake;
        if (!record.isEmpty())
            std::ofstream(fake.record()) << record.toStdString() << "\n";
        SerialConfig config;
        config.lockDir = fake.lockDir();
        SerialRelayBoard board(fake.dev(), 8, config, fake);
        PortThread thread;
        const Interlocks motor{{0x03}};
        const ByteChange on2 = [](std::uint8_t c) { return switchChannels(c, Switch::On, {2}); };
        std::uint8_t readBack = 0;
        QVERIFY(!updateInterlocked(board, thread, motor, std::chrono::milliseconds(0), on2, readBack));
        const QString all = frames(fake.take(fake.dev()));
        QCOMPARE(all, QString(sent).replace('|', ' '));
        QCOMPARE(int(readBack & 0x03), 0x02);
    }

    // A stop that cancels the port's work during the dead time: the group stays off, the on is
    // never written.
    void aStopInTheDeadTimeWritesNothingMore()
    {
        PortThread thread;
        MemoryBoard board(8, "LPT 1", BoardKind::Parallel);
        board.state = 0x01;
        thread.cancelQueued();
        std::uint8_t readBack = 0;
        const auto result = updateInterlocked(board, thread, locks, std::chrono::milliseconds(5000),
                                              [](std::uint8_t c) { return switchChannels(c, Switch::On, {2}); }, readBack);
        QVERIFY(result);
        QCOMPARE(board.writes, std::vector<int>{0x00});
    }
};

QTEST_APPLESS_MAIN(TestInterlocks)
#include "tst_interlocks.moc"
