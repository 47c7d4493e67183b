// The record of pulses in flight that a restart after a crash ends: only its exact form is taken
// up, and only for this boot and this board; on disk it holds a pulse from before its "on" until
// its off was written, and is gone when no pulse is left.
#include "policies/pulserecord.h"

#include <QtTest>

#include <QTemporaryDir>

#include <sys/stat.h>

#include <fstream>

using namespace velmora::daemon;
using namespace std::chrono_literals;

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// "3=1500 5=9000", or "-" when the text is no record.
QString describe(const std::optional<PulseRecordForm>& record)
{
    if (!record)
        return "-";
    QStringList out;
    for (int n = 1; n <= 8; ++n)
        if (const auto& end = record->ends[static_cast<std::size_t>(n - 1)])
            out << QString("%1=%2").arg(n).arg(*end);
    return out.join(' ');
}

QString describe(const PulseEnds& ends) { return describe(PulseRecordForm{"b", "lpt1", ends}); }

}  // namespace

class TestPulseRecord : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::string path(const char* name) const { return m_dir.filePath(name).toStdString(); }

private slots:
    void onlyTheExactFormIsTakenUp_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("pulses");  // "-": damaged
        const QByteArray head = "boot 4f0c\nboard lpt1\n";
        QTest::newRow("as written") << head + "channel 3 ends 1500\nchannel 8 ends 90000\n" << "3=1500 8=90000";
        QTest::newRow("no pulse") << head << "";
        QTest::newRow("board with a path") << QByteArray("boot 4f0c\nboard serial:/dev/serial/by-id/a b\n") << "";
        QTest::newRow("cut") << head + "channel 3 ends 15" << "-";
        QTest::newRow("cut in the head") << QByteArray("boot 4f0c\nboa") << "-";
        QTest::newRow("empty") << QByteArray() << "-";
        QTest::newRow("channel 0") << head + "channel 0 ends 1500\n" << "-";
        QTest::newRow("channel 9") << head + "channel 9 ends 1500\n" << "-";
        QTest::newRow("a channel twice") << head + "channel 3 ends 1500\nchannel 3 ends 1600\n" << "-";
        QTest::newRow("negative end") << head + "channel 3 ends -1\n" << "-";
        QTest::newRow("leading zero") << head + "channel 3 ends 01500\n" << "-";
        QTest::newRow("plus sign") << head + "channel 3 ends +1500\n" << "-";
        QTest::newRow("trailing space") << head + "channel 3 ends 1500 \n" << "-";
        QTest::newRow("end too big") << head + "channel 3 ends 99999999999999999999\n" << "-";
        QTest::newRow("unknown line") << head + "pulse 3 1500\n" << "-";
        QTest::newRow("head swapped") << QByteArray("board lpt1\nboot 4f0c\n") << "-";
        QTest::newRow("two boot ids") << QByteArray("boot 4f0c 5e1d\nboard lpt1\n") << "-";
    }

    void onlyTheExactFormIsTakenUp()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, pulses);
        const auto record = parsePulseRecord(text.toStdString());
        QCOMPARE(describe(record), pulses);
        if (record)
            QCOMPARE(pulseRecordText(*record), text.toStdString());
    }

    // A pulse's life as the file shows it at every step, as a kill -9 there would leave it.
    void aPulseFromBeforeItsOnUntilItsOff()
    {
        const std::string file = path("life.pulses");
        PulseRecord record(file, "lpt1", "4f0c");
        auto onDisk = [&] { return describe(parsePulseRecord(readFile(file))); };
        QCOMPARE(record.begin(3, 3000ms, 1000), std::string());
        QCOMPARE(onDisk(), "3=4000");  // before the "on": the earliest end it can have
        QCOMPARE(record.landed(3, 4200), std::string());
        QCOMPARE(onDisk(), "3=4200");
        record.begin(5, 500ms, 2000);
        record.landed(5, 2510);
        QCOMPARE(onDisk(), "3=4200 5=2510");
        QCOMPARE(record.ended(0x10), std::string());
        QCOMPARE(onDisk(), "3=4200");
        QCOMPARE(record.ended(0x04), std::string());
        QVERIFY(!QFile::exists(QString::fromStdString(file)));
        QVERIFY(!QFile::exists(QString::fromStdString(file + ".new")));
    }

    // A new pulse over a running one: until its "on" lands the earlier end stays; an "on" that
    // fails leaves the record as it was, and one on a channel without a pulse leaves nothing.
    void anOnThatFailsLeavesTheRecordAsItWas()
    {
        const std::string file = path("fail.pulses");
        PulseRecord record(file, "lpt1", "4f0c");
        record.begin(2, 1000ms, 0);
        record.landed(2, 1000);
        record.begin(2, 5000ms, 500);
        QCOMPARE(describe(record.ends()), "2=1000");
        record.failed(2);
        QCOMPARE(describe(parsePulseRecord(readFile(file))), "2=1000");
        record.begin(2, 5000ms, 600);
        record.landed(2, 5600);
        QCOMPARE(describe(parsePulseRecord(readFile(file))), "2=5600");
        record.ended(0x02);
        record.begin(4, 100ms, 7000);
        QVERIFY(QFile::exists(QString::fromStdString(file)));
        record.failed(4);
        QVERIFY(!QFile::exists(QString::fromStdString(file)));
    }

    void aRestartTakesUpOnlyItsOwn_data()
    {
        QTest::addColumn<QByteArray>("text");  // "fifo": a FIFO in the record's place
        QTest::addColumn<QString>("pulses");
        QTest::addColumn<QString>("why");      // "": taken up
        QTest::newRow("this boot and board") << QByteArray("boot 4f0c\nboard lpt1\nchannel 2 ends 70\n") << "2=70" << "";
        QTest::newRow("the board written otherwise")
            << QByteArray("boot 4f0c\nboard 0x378\nchannel 2 ends 70\n") << "2=70" << "";
        QTest::newRow("another boot") << QByteArray("boot 9999\nboard lpt1\nchannel 2 ends 70\n") << "" << "another boot";
        QTest::newRow("another board")
            << QByteArray("boot 4f0c\nboard lpt2\nchannel 2 ends 70\n") << "" << "is of board lpt2, not lpt1";
        QTest::newRow("damaged") << QByteArray("boot 4f0c\nboard lpt1\nchannel 2 ends") << "" << "damaged";
        QTest::newRow("fifo") << QByteArray("fifo") << "" << "damaged";
    }

    void aRestartTakesUpOnlyItsOwn()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, pulses);
        QFETCH(QString, why);
        const std::string file = path("restart.pulses");
        ::unlink(file.c_str());
        if (text == "fifo")
            QVERIFY(::mkfifo(file.c_str(), 0600) == 0);
        else
            std::ofstream(file, std::ios::binary) << text.toStdString();
        PulseRecord record(file, "lpt1", "4f0c");
        const PulseRecord::Found found = record.recover();
        QCOMPARE(describe(found.ends), pulses);
        QCOMPARE(describe(record.ends()), pulses);
        QVERIFY2(QString::fromStdString(found.why).contains(why), found.why.c_str());
        QCOMPARE(found.why.empty(), why.isEmpty());
        // One not taken up is gone, so that no later start takes it up either.
        QCOMPARE(QFile::exists(QString::fromStdString(file)), why.isEmpty());
    }

    void noRecordIsNoNews()
    {
        PulseRecord record(path("none.pulses"), "lpt1", "4f0c");
        const PulseRecord::Found found = record.recover();
        QVERIFY(!anyPulse(found.ends));
        QCOMPARE(found.why, std::string());
    }

    void aDirectoryThatIsNotThereIsSaid()
    {
        PulseRecord record(path("missing/p.pulses"), "lpt1", "4f0c");
        QVERIFY(record.begin(1, 100ms, 0).find("No such file or directory") != std::string::npos);
    }
};

QTEST_APPLESS_MAIN(TestPulseRecord)
#include "tst_pulserecord.moc"
