// The file power_on = "restore" reads and writes, and when it is written: only its exact form is
// restored; a file that cannot be brought up to date is removed; saves lag a change by at most the
// save interval, and wait longer while the disk fails.
#include "policies/poweronstore.h"

#include <QtTest>

#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

using namespace velmora::daemon;
using namespace std::chrono_literals;

namespace {

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

class TestPowerOnStore : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::string path(const char* name) const { return m_dir.filePath(name).toStdString(); }

private slots:
    void onlyTheExactFormIsRestored_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("byte");  // -1: none
        QTest::newRow("as written") << QByteArray("0x81\n") << 0x81;
        QTest::newRow("zero") << QByteArray("0x00\n") << 0x00;
        QTest::newRow("one digit") << QByteArray("0x8\n") << -1;
        QTest::newRow("cut before the newline") << QByteArray("0x81") << -1;
        QTest::newRow("cut in the middle") << QByteArray("0x8") << -1;
        QTest::newRow("upper case") << QByteArray("0X81\n") << -1;
        QTest::newRow("decimal") << QByteArray("129\n") << -1;
        QTest::newRow("too big") << QByteArray("0x1ff\n") << -1;
        QTest::newRow("trailing text") << QByteArray("0x81\nx") << -1;
        QTest::newRow("empty") << QByteArray() << -1;
    }

    void onlyTheExactFormIsRestored()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, byte);
        writeFile(path("p.byte"), text.toStdString());
        const SavedByte saved = readSavedByte(path("p.byte"));
        QCOMPARE(saved.byte ? int(*saved.byte) : -1, byte);
        QCOMPARE(saved.why.empty(), byte >= 0);
    }

    // Never blocks on, or follows, what stands in place of the file.
    void onlyARegularFileIsRead()
    {
        QVERIFY(::mkfifo(path("fifo").c_str(), 0600) == 0);
        QVERIFY(readSavedByte(path("fifo")).why.find("not a regular file") != std::string::npos);
        writeFile(path("real"), "0x42\n");
        QVERIFY(::symlink(path("real").c_str(), path("link").c_str()) == 0);
        QVERIFY(!readSavedByte(path("link")).byte);
        QVERIFY(readSavedByte(path("missing")).why.find("No such file") != std::string::npos);
    }

    void saveWritesTheExactForm()
    {
        bool stale = true;
        QCOMPARE(saveByte(path("s.byte"), 0x05, stale), std::string());
        QVERIFY(!stale);
        QCOMPARE(readFile(path("s.byte")), std::string("0x05\n"));
        QCOMPARE(readSavedByte(path("s.byte")).byte, std::optional<std::uint8_t>(0x05));
        QVERIFY(!QFile::exists(m_dir.filePath("s.byte.new")));
    }

    // A save that fails leaves no older byte behind for the next start to restore.
    void failedSaveRemovesTheOldFile()
    {
        bool stale = false;
        QCOMPARE(saveByte(path("f.byte"), 0x81, stale), std::string());
        QVERIFY(::mkdir(path("f.byte.new").c_str(), 0700) == 0);  // the temporary file cannot be made
        const std::string why = saveByte(path("f.byte"), 0x00, stale);
        QVERIFY(why.find("f.byte.new") != std::string::npos);
        QVERIFY(!stale);
        QVERIFY(!QFile::exists(m_dir.filePath("f.byte")));
        QVERIFY(!readSavedByte(path("f.byte")).byte);
        ::rmdir(path("f.byte.new").c_str());
        QCOMPARE(saveByte(path("f.byte"), 0x03, stale), std::string());  // and the next one works again
        QCOMPARE(readFile(path("f.byte")), std::string("0x03\n"));
    }

    void markers()
    {
        const RuntimeMarkers markers(m_dir.filePath("run").toStdString());
        QVERIFY(!markers.set("p", RuntimeMarkers::PowerOnDone, true).empty());  // no such directory: said why
        QVERIFY(QDir(m_dir.path()).mkdir("run"));
        QVERIFY(!markers.has("p", RuntimeMarkers::PowerOnDone));
        QCOMPARE(markers.set("p", RuntimeMarkers::PowerOnDone, true), std::string());
        QVERIFY(markers.has("p", RuntimeMarkers::PowerOnDone));
        QVERIFY(!markers.has("q", RuntimeMarkers::PowerOnDone));
        QCOMPARE(markers.set("p", RuntimeMarkers::PowerOnDone, false), std::string());
        QVERIFY(!markers.has("p", RuntimeMarkers::PowerOnDone));
    }

    // 3,000 changes a second: the file gets the latest byte every 100 ms, never more than that
    // behind, and one save at a time.
    void savesLagAChangeByAtMostTheInterval()
    {
        SaveSchedule schedule;
        const auto t0 = SaveSchedule::Time() + 1h;
        QCOMPARE(schedule.due(), std::nullopt);
        schedule.changed(1, t0);
        QVERIFY(*schedule.due() <= t0);
        QCOMPARE(schedule.start(t0), 1);
        schedule.changed(2, t0 + 1ms);
        QCOMPARE(schedule.due(), std::nullopt);  // one at a time
        schedule.finished(true, t0 + 5ms);
        QCOMPARE(schedule.due(), t0 + 100ms);
        for (int i = 3; i < 300; ++i)
            schedule.changed(static_cast<std::uint8_t>(i), t0 + std::chrono::milliseconds(i / 3));
        QCOMPARE(schedule.due(), t0 + 100ms);
        QCOMPARE(schedule.start(t0 + 100ms), std::uint8_t(299));
        schedule.finished(true, t0 + 105ms);
        QCOMPARE(schedule.due(), std::nullopt);
        QVERIFY(!schedule.changed(std::uint8_t(299), t0 + 200ms));  // the file holds it: no save
        QCOMPARE(schedule.due(), std::nullopt);
    }

    void failedSavesAreTriedAgainLater()
    {
        SaveSchedule schedule;
        const auto t0 = SaveSchedule::Time() + 1h;
        schedule.changed(7, t0);
        schedule.start(t0);
        QVERIFY(schedule.finished(false, t0));  // news: the first failure
        QVERIFY(schedule.failing());
        schedule.changed(7, t0 + 1ms);  // the same byte again keeps it due, not sooner
        QCOMPARE(schedule.due(), t0 + 1s);
        schedule.start(t0 + 1s);
        QVERIFY(!schedule.finished(false, t0 + 1s));
        QCOMPARE(schedule.due(), t0 + 3s);
        schedule.start(t0 + 3s);
        QVERIFY(schedule.finished(true, t0 + 3s));  // news: up to date again
        QVERIFY(!schedule.failing());
    }
};

QTEST_APPLESS_MAIN(TestPowerOnStore)
#include "tst_poweronstore.moc"
