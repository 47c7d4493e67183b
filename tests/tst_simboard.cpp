/*
 * Runs SimulatedBoard against real files in temporary directories, since a simulated board lives
 * in a state file and a lock file named after it. A PortResult is true when it carries an error,
 * so QVERIFY(!board.write(...)) asks for success and QVERIFY(result) for a refusal. The tests
 * follow a state from one object through the file to another, then put links, a FIFO, foreign
 * owners, bad names and damaged text in the way. They check both the error given and that the
 * files on disk are as they should be.
 */
#include "relaycommand.h"
#include "boards/sim/simboard.h"

#include <QtTest>

#include <QTemporaryDir>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace velmora;

namespace {

// The 200 ms is how long a call may wait for the lock; takesTurns() measures against it, so its
// bounds must change along with this value.
SimConfig in(const QString& dir)
{
    SimConfig c;
    c.dir = dir.toStdString();
    c.timeout = std::chrono::milliseconds(200);
    return c;
}

// Gives the first line only, without its newline. A file that is missing or empty gives an empty
// string, so a comparison with real text fails for those too.
std::string content(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::string text;
    std::getline(file, text);
    return text;
}

}  // namespace

// Qt Test runs the private slots in the order declared. A slot ending in _data is not a test: it
// fills the table whose rows the slot of the same name is run with, once per row.
class TestSimBoard : public QObject {
    Q_OBJECT
private slots:
    void programsShareTheRelays();
    void saysItIsSimulated();
    void directory();
    void neverAWayToAnotherFile_data();
    void neverAWayToAnotherFile();
    void takesTurns();
    void anotherUsersDirectory();
    void aDamagedFileIsAnError_data();
    void aDamagedFileIsAnError();
    void aWriteReplacesTheFileWhole();
};

// Two programs (two objects) on one simulated board see and keep each other's relays.
void TestSimBoard::programsShareTheRelays()
{
    QTemporaryDir tmp;
    const QString dir = tmp.filePath("velmora");
    SimulatedBoard window("sim", in(dir));
    SimulatedBoard ctl("sim", in(dir));
    SimulatedBoard other("kitchen", in(dir));
    // Starts as neither 0 nor a state used here, so the 0 expected below must have been stored by
    // read().
    std::uint8_t state = 0xAA;
    StateOrigin origin{};
    QVERIFY(!window.read(state, origin));  // a board never written is all off
    QCOMPARE(int(state), 0);
    QCOMPARE(origin, StateOrigin::Board);
    // Channel n is bit n-1: channels 1 and 8 give 0x81, and ctl's channel 3 adds 0x04, making
    // 0x85. Had ctl started from a state of its own instead of the file's, it would get 0x04 back.
    QVERIFY(!window.update([](std::uint8_t c) { return switchChannels(c, Switch::On, {1, 8}); }, state));
    std::uint8_t back = 0;
    QVERIFY(!ctl.update([](std::uint8_t c) { return switchChannels(c, Switch::On, {3}); }, back));
    QCOMPARE(int(back), 0x85);
    QVERIFY(!window.read(state, origin));
    QCOMPARE(int(state), 0x85);
    QVERIFY(!other.read(state, origin));
    QCOMPARE(int(state), 0);
    QCOMPARE(content(dir.toStdString() + "/sim-sim.state"), std::string("0x85"));
    // A write sets all eight channels instead of adding to them: of 0x85 nothing stays, and only
    // channel 5 (0x10) is on.
    QVERIFY(!ctl.write(0x10));
    QVERIFY(!window.read(state, origin));
    QCOMPARE(int(state), 0x10);
    // The directory is private; the files are the user's alone.
    QCOMPARE(std::filesystem::status(dir.toStdString()).permissions(), std::filesystem::perms::owner_all);
    QCOMPARE(std::filesystem::status(dir.toStdString() + "/sim-sim.state").permissions(),
             std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

void TestSimBoard::saysItIsSimulated()
{
    QTemporaryDir tmp;
    // The default board keeps the bare name "sim", while any other name gets the "sim:" prefix,
    // the form the --port option takes. The title leaves the prefix out in both cases.
    const BoardInfo plain = SimulatedBoard("sim", in(tmp.path())).info();
    QCOMPARE(plain.name, std::string("sim"));
    QCOMPARE(plain.title, std::string("simulated board sim"));
    QCOMPARE(plain.model, std::string("Simulated relay board (no hardware)"));
    QVERIFY(plain.simulated && plain.readsBack && !plain.hasInputs);
    QCOMPARE(plain.channels, 8);
    const BoardInfo named = SimulatedBoard("kitchen", in(tmp.path())).info();
    QCOMPARE(named.name, std::string("sim:kitchen"));
    QCOMPARE(named.title, std::string("simulated board kitchen"));
    std::uint8_t status = 0;
    SimulatedBoard board("sim", in(tmp.path()));
    QCOMPARE(QString::fromStdString(describe(*board.readInputs(status))),
             QStringLiteral("Cannot read from simulated board sim: it has no input lines. Only a parallel port has them "
                            "(pins 10, 11, 12, 13 and 15)."));
}

void TestSimBoard::directory()
{
    // The environment belongs to the whole process, so it is put back for the tests that follow. A
    // null QByteArray means the variable was unset, which differs from set but empty; isNull()
    // below keeps the two apart.
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", "/run/user/4321");
    QCOMPARE(simDirectory(), std::string("/run/user/4321/velmora"));
    qunsetenv("XDG_RUNTIME_DIR");
    QCOMPARE(simDirectory(), "/tmp/velmora-" + std::to_string(::geteuid()));
    // A relative path counts as no path at all: the result is the same /tmp fallback as with the
    // variable unset.
    qputenv("XDG_RUNTIME_DIR", "relative");
    QCOMPARE(simDirectory(), "/tmp/velmora-" + std::to_string(::geteuid()));
    if (saved.isNull())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", saved);
}

// Whatever is planted where its files go, a simulated board writes nothing but its own files.
void TestSimBoard::neverAWayToAnotherFile_data()
{
    // An empty plant puts nothing in the way; in those rows the name itself must be refused.
    QTest::addColumn<QString>("plant");
    QTest::addColumn<QString>("name");
    QTest::newRow("state file is a link") << "state-link" << "sim";
    QTest::newRow("lock file is a link") << "lock-link" << "sim";
    QTest::newRow("state file is a FIFO") << "state-fifo" << "sim";
    QTest::newRow("directory is a link") << "dir-link" << "sim";
    QTest::newRow("directory others may write to") << "dir-open" << "sim";
    QTest::newRow("a name with a path") << "" << "../victim";
    QTest::newRow("an empty name") << "" << "";
}

void TestSimBoard::neverAWayToAnotherFile()
{
    QFETCH(QString, plant);
    QFETCH(QString, name);
    QTemporaryDir tmp;
    const std::filesystem::path dir = tmp.filePath("velmora").toStdString();
    const std::filesystem::path victim = tmp.filePath("victim").toStdString();
    std::ofstream(victim) << "precious\n";
    if (plant == "dir-link") {
        std::filesystem::create_directory(tmp.filePath("real").toStdString());
        std::filesystem::create_directory_symlink(tmp.filePath("real").toStdString(), dir);
    } else {
        // Only the dir-open row gets an open directory. The others get a private one, so that the
        // planted file or the name is what write() refuses, not the directory's mode.
        std::filesystem::create_directory(dir);
        std::filesystem::permissions(dir, plant == "dir-open" ? std::filesystem::perms::all : std::filesystem::perms::owner_all);
    }
    if (plant == "state-link")
        std::filesystem::create_symlink(victim, dir / "sim-sim.state");
    if (plant == "lock-link")
        std::filesystem::create_symlink(victim, dir / "sim-sim.lock");
    if (plant == "state-fifo")
        QCOMPARE(::mkfifo((dir / "sim-sim.state").c_str(), 0600), 0);

    // The constructor accepts even a bad name or directory; the refusal comes from the first
    // write().
    SimulatedBoard board(name.toStdString(), in(QString::fromStdString(dir.string())));
    QElapsedTimer clock;
    clock.start();
    const PortResult result = board.write(0xFF);
    QVERIFY(result);
    QVERIFY(clock.elapsed() < 2500);  // refused, never waited on; a FIFO opened would block for good
    QCOMPARE(content(victim), std::string("precious"));
    // Nine bytes are the eight of "precious" and its newline. content() sees just the first line,
    // so the size is what would reveal anything appended after it.
    QCOMPARE(std::filesystem::file_size(victim), std::uintmax_t(9));
    // Where the name "../victim" would lead if it were used as a path out of the directory.
    QVERIFY(!std::filesystem::exists(tmp.filePath("victim.state").toStdString()));
    if (plant == "dir-link")
        QVERIFY(std::filesystem::is_empty(tmp.filePath("real").toStdString()));
}

void TestSimBoard::takesTurns()
{
    QTemporaryDir tmp;
    SimulatedBoard board("sim", in(tmp.path()));
    // This first write creates the lock file, which the open() below expects to find, as it passes
    // no O_CREAT.
    QVERIFY(!board.write(1));
    // An flock lock belongs to the open file description, so this separate open() shuts the board
    // out although both are in one process.
    const int held = ::open(qPrintable(tmp.filePath("sim-sim.lock")), O_RDONLY);
    QCOMPARE(::flock(held, LOCK_EX), 0);
    QElapsedTimer clock;
    clock.start();
    // Must wait and then give up: the lower bound of 150 ms catches a write that is refused at
    // once without waiting its turn.
    const PortResult busy = board.write(2);
    // Its 200 ms limit, with room for a busy machine; a wait that lost its limit would last as
    // long as the lock is held.
    QVERIFY(clock.elapsed() >= 150 && clock.elapsed() < 2500);
    QCOMPARE(busy->kind, PortErrorKind::Busy);
    QCOMPARE(QString::fromStdString(describe(*busy)),
             QStringLiteral("Cannot write to simulated board sim: the board is in use by another program. Try again; our "
                            "programs take turns at it."));
    ::close(held);
    // Closing the only descriptor released the lock, and the same board object works again after
    // its Busy error.
    QVERIFY(!board.write(2));
}

// /tmp/velmora-UID made by another user first: the sentence says who can remove it and what
// works without them, never "remove it" to a user who cannot.
void TestSimBoard::anotherUsersDirectory()
{
    if (::geteuid() != 0)
        QSKIP("a directory of another user's needs root");
    QTemporaryDir tmp;
    const std::string dir = tmp.filePath("velmora").toStdString();
    std::filesystem::create_directory(dir);
    // The test runs as root, who could write here regardless, so the refusal must come from
    // comparing the owner. The expected sentence also needs the system to call uid 65534 "nobody".
    QCOMPARE(::chown(dir.c_str(), 65534, 65534), 0);
    SimulatedBoard board("sim", in(QString::fromStdString(dir)));
    const PortResult result = board.write(1);
    QVERIFY(result);
    const QString sentence = QString::fromStdString(describe(*result));
    QVERIFY2(sentence.contains(QString::fromStdString(dir) + ": it belongs to user nobody (uid 65534), not to this user. "
                                                              "Only user nobody (uid 65534) or root can remove it")
                 && sentence.contains("XDG_RUNTIME_DIR") && !sentence.contains("Remove it"),
             qPrintable(sentence));
}

// The file is the board: what it holds when it is no state of ours is not taken for all off (a
// command would switch off the relays set before); the error names the file and how to fix it.
void TestSimBoard::aDamagedFileIsAnError_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("empty") << QByteArray();
    // One hex digit and no newline, as if the writing had stopped halfway.
    QTest::newRow("torn") << QByteArray("0x8");
    // Begins with a valid line, so a reader that looked at the first line alone would accept it;
    // the mebibyte after it must make it an error.
    QTest::newRow("huge") << QByteArray("0x81\n") + QByteArray(1 << 20, 'x');
    QTest::newRow("foreign") << QByteArray("relays: 1 8\n");
}

void TestSimBoard::aDamagedFileIsAnError()
{
    QFETCH(QByteArray, text);
    QTemporaryDir tmp;
    const QString dir = tmp.filePath("velmora");
    SimulatedBoard board("kitchen", in(dir));
    QVERIFY(!board.write(0x81));
    const std::string path = dir.toStdString() + "/sim-kitchen.state";
    // Overwrites the file in place, so owner and mode stay as the board made them and the content
    // alone is wrong.
    std::ofstream(path, std::ios::trunc | std::ios::binary).write(text.constData(), text.size());
    std::uint8_t state = 0;
    StateOrigin origin{};
    const PortResult read = board.read(state, origin);
    QVERIFY(read);
    QCOMPARE(QString::fromStdString(describe(*read)),
             "Cannot read from simulated board kitchen: " + QString::fromStdString(path)
                 + ": it holds no state of the simulated board (it should be one line such as 0x81). Set every channel "
                   "to make it one again ('velmoractl --port sim:kitchen set 0x00'), or remove the file.");
    // An update builds on the old state, which cannot be read here, so it must fail. The write()
    // below sets every channel and needs no old state, which is why it can repair the file.
    QVERIFY(board.update([](std::uint8_t c) { return switchChannels(c, Switch::On, {2}); }, state));
    QCOMPARE(std::filesystem::file_size(path), std::uintmax_t(text.size()));  // left for the user to see
    QVERIFY(!board.write(0x03));
    QVERIFY(!board.read(state, origin));
    QCOMPARE(int(state), 0x03);
}

// Another program that opened the file just before a write reads the whole old state, never an
// empty or half-written file: the new one is a file of its own, renamed over it.
void TestSimBoard::aWriteReplacesTheFileWhole()
{
    QTemporaryDir tmp;
    const QString dir = tmp.filePath("velmora");
    SimulatedBoard board("sim", in(dir));
    QVERIFY(!board.write(0x81));
    const std::string path = dir.toStdString() + "/sim-sim.state";
    // Opened before the second write but read after it: this stream stays on the old file even
    // once its name leads to the new one. Writing in place would let it see 0x42 or a part of it.
    std::ifstream before(path);
    QVERIFY(!board.write(0x42));
    std::string text;
    std::getline(before, text);
    QCOMPARE(text, std::string("0x81"));
    QCOMPARE(content(path), std::string("0x42"));
    QCOMPARE(std::distance(std::filesystem::directory_iterator(dir.toStdString()), {}), 2);  // lock and state only
    QCOMPARE(std::filesystem::status(path).permissions(),
             std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Provides main() without creating an application object. The .moc include is needed because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_APPLESS_MAIN(TestSimBoard)
#include "tst_simboard.moc"
