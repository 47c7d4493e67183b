#include "fakeserial.h"
#include "relaycommand.h"
#include "boards/serial/serialboard.h"
#include "boards/staterecord.h"

#include <QtTest>

#include <grp.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace velmora;

namespace {

// "1+ 2- 3+": the relays the frames switch, in order; a frame that is no frame shows as "?".
QString decoded(const std::vector<std::uint8_t>& bytes)
{
    QStringList out;
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        if (i + 3 >= bytes.size() || bytes[i] != 0xA0 || bytes[i + 2] > 1
            || bytes[i + 3] != std::uint8_t(0xA0 + bytes[i + 1] + bytes[i + 2])) {
            out << QStringLiteral("?");
            break;
        }
        out << QStringLiteral("%1%2").arg(bytes[i + 1]).arg(bytes[i + 2] ? '+' : '-');
    }
    return out.join(' ');
}

QString sentence(const PortResult& result) { return result ? QString::fromStdString(describe(*result)) : QString(); }

SerialConfig config(const FakeSerial& fake)
{
    SerialConfig c;
    c.lockDir = fake.lockDir();
    c.timeout = std::chrono::milliseconds(200);
    return c;
}

}  // namespace

class TestSerialBoard : public QObject {
    Q_OBJECT
private slots:
    void framesAreTheBoardsProtocol();
    void commands_data();
    void commands();
    void portIsSetTo9600Raw();
    void aLinkAndItsDeviceAreOneBoard();
    void aFailedWriteLeavesTheStateUnknown_data();
    void aFailedWriteLeavesTheStateUnknown();
    void whatIsNoSerialPort();
    void theRecordIsNeverFollowed();
    void anotherUsersRecordInAnOpenLockDirectoryIsNotBelieved();
    void twoUsersInAnOpenLockDirectory();
    void switchedButNotSaved();
    void aRefusedDeviceNamesWhoMayOpenIt_data();
    void aRefusedDeviceNamesWhoMayOpenIt();
    void aTerminalIsNoSerialAdapter_data();
    void aTerminalIsNoSerialAdapter();
    void theBoardsAnswer_data();
    void theBoardsAnswer();
    void aPauseFollowsEachFrame_data();
    void aPauseFollowsEachFrame();
    void aPtyKeepsTheFramesAtClose();
    void aPtyNamedDirectlyOrOursIsRefused();
};

void TestSerialBoard::framesAreTheBoardsProtocol()
{
    const std::vector<std::uint8_t> frames = serialFrames(0x05, 4);
    const std::vector<std::uint8_t> expected{0xA0, 1, 1, 0xA2, 0xA0, 2, 0, 0xA2, 0xA0, 3, 1, 0xA4, 0xA0, 4, 0, 0xA4};
    QCOMPARE(frames, expected);
    QCOMPARE(serialFrames(0xFF, 8).back(), std::uint8_t(0xA9));  // 0xA0 + 8 + 1
}

// Every write sends a frame for each of the board's channels; the record beside the lock says
// what was last written, and read() says that it is no more than that.
void TestSerialBoard::commands_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<QString>("before");  // the record: a byte, "unknown", or "(none)"
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("frames");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("result");  // what read or update gives, and what of it is known

    QTest::newRow("read, never written") << 8 << "(none)" << "read" << "" << "(none)" << "unknown";
    QTest::newRow("read, last written") << 8 << "0x81" << "read" << "" << "0x81" << "0x81 last written";
    QTest::newRow("read, a failed write") << 8 << "unknown" << "read" << "" << "unknown" << "unknown";
    QTest::newRow("read, a torn record") << 8 << "0x8" << "read" << "" << "0x8" << "unknown";
    QTest::newRow("read, some known") << 8 << "0x04 known 0x0c" << "read" << "" << "0x04 known 0x0c" << "0x04 known 0x0c";
    QTest::newRow("write") << 8 << "(none)" << "write 0x05" << "1+ 2- 3+ 4- 5- 6- 7- 8-" << "0x05" << "";
    QTest::newRow("write what was written: sent again") << 8 << "0x05" << "write 0x05" << "1+ 2- 3+ 4- 5- 6- 7- 8-" << "0x05" << "";
    // A command sends only the frames of the channels it names: the others keep what they hold,
    // known or not, and a record that tells nothing is never taken for all off.
    QTest::newRow("on, no record: one frame") << 8 << "(none)" << "on 3" << "3+" << "0x04 known 0x04" << "0x04 known 0x04";
    QTest::newRow("on, a damaged record") << 8 << "0x8" << "on 3" << "3+" << "0x04 known 0x04" << "0x04 known 0x04";
    QTest::newRow("on, an empty record") << 8 << "" << "on 3" << "3+" << "0x04 known 0x04" << "0x04 known 0x04";
    QTest::newRow("on, some known") << 8 << "0x01 known 0x03" << "on 3 4" << "3+ 4+" << "0x0d known 0x0f" << "0x0d known 0x0f";
    QTest::newRow("on keeps what was written") << 8 << "0x81" << "on 3" << "3+" << "0x85" << "0x85 last written";
    QTest::newRow("off") << 8 << "0x81" << "off 8" << "8-" << "0x01" << "0x01 last written";
    QTest::newRow("toggle") << 8 << "0x01" << "toggle 1 2" << "1- 2+" << "0x02" << "0x02 last written";
    QTest::newRow("toggle, nothing known: refused") << 8 << "(none)" << "toggle 2" << "" << "(none)"
        << "the state of channel 2 is unknown (the board cannot report it), so it cannot be toggled";
    QTest::newRow("all on") << 8 << "(none)" << "write 0xff" << "1+ 2+ 3+ 4+ 5+ 6+ 7+ 8+" << "0xff" << "";
    QTest::newRow("4 channels: four frames") << 4 << "(none)" << "write 0xff" << "1+ 2+ 3+ 4+" << "0x0f" << "";
    QTest::newRow("4 channels: read gives four") << 4 << "0xf3" << "read" << "" << "0xf3" << "0x03 last written";
    QTest::newRow("4 channels: on, no record") << 4 << "(none)" << "on 2" << "2+" << "0x02 known 0xf2" << "0x02 known 0x02";
    QTest::newRow("1 channel") << 1 << "0x00" << "toggle 1" << "1+" << "0x01" << "0x01 last written";
}

void TestSerialBoard::commands()
{
    QFETCH(int, channels);
    QFETCH(QString, before);
    QFETCH(QString, call);
    QFETCH(QString, frames);
    QFETCH(QString, after);
    QFETCH(QString, result);
    FakeSerial fake;
    if (before != "(none)")
        std::ofstream(fake.record()) << before.toStdString() << "\n";
    SerialRelayBoard board(fake.dev(), channels, config(fake), fake);

    const QStringList words = call.split(' ');
    std::uint8_t got = 0;
    QString outcome;
    if (words[0] == "write") {
        QVERIFY(!board.write(*parseByte(words[1].toStdString())));
    } else if (words[0] != "read") {
        std::vector<int> list;
        for (const QString& w : words.mid(1))
            list.push_back(w.toInt());
        const Switch how = words[0] == "on" ? Switch::On : words[0] == "off" ? Switch::Off : Switch::Toggle;
        const PortResult result = board.update([&](std::uint8_t current) { return switchChannels(current, how, list); }, got);
        if (result)
            outcome = QString::fromStdString(result->reason);
    }
    if (words[0] != "write" && outcome.isEmpty()) {
        // What `get` is told after it.
        std::uint8_t known = 0;
        StateOrigin origin{};
        QVERIFY(!board.readKnown(got, known, origin));
        QVERIFY(origin != StateOrigin::Board);
        QCOMPARE(origin == StateOrigin::LastWritten, known == channelMask(channels));
        outcome = known == channelMask(channels) ? QStringLiteral("0x%1 last written").arg(got, 2, 16, QChar('0'))
            : known ? QString::fromStdString(stateRecordText(got, known)) : QStringLiteral("unknown");
    }
    QCOMPARE(decoded(fake.take(fake.dev())), frames);
    QCOMPARE(QString::fromStdString(fake.recordText()), after);
    QCOMPARE(outcome, result);
    const BoardInfo info = board.info();
    QVERIFY(!info.readsBack && !info.hasInputs && !info.simulated);
    QCOMPARE(info.channels, channels);
    QCOMPARE(info.title, "serial relay board " + fake.dev());
    QVERIFY(QFile::exists(QString::fromStdString(fake.lockDir() + "/velmora-serial-ttyUSB0.lock")));
}

void TestSerialBoard::portIsSetTo9600Raw()
{
    FakeSerial fake;
    fake.settings[fake.dev()].c_lflag = ICANON | ECHO;
    fake.settings[fake.dev()].c_cflag = CRTSCTS | PARENB | CSTOPB | HUPCL | CS7;
    SerialRelayBoard board(fake.dev(), 8, config(fake), fake);
    QVERIFY(!board.write(1));
    const termios& t = fake.settings[fake.dev()];
    QCOMPARE(cfgetospeed(&t), speed_t(B9600));
    QCOMPARE(cfgetispeed(&t), speed_t(B9600));
    QCOMPARE(t.c_cflag & CSIZE, tcflag_t(CS8));
    QCOMPARE(t.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), tcflag_t(0));
    QVERIFY((t.c_cflag & CLOCAL) && (t.c_cflag & CREAD));
    QCOMPARE(t.c_lflag & (ICANON | ECHO), tcflag_t(0));
}

// /dev/serial/by-id/... and /dev/ttyUSB0 are one board: one lock, one record.
void TestSerialBoard::aLinkAndItsDeviceAreOneBoard()
{
    FakeSerial fake;
    std::filesystem::create_directories(fake.root / "dev/serial/by-id");
    const std::string link = (fake.root / "dev/serial/by-id/usb-1a86_USB_Serial-if00-port0").string();
    std::filesystem::create_symlink("../../ttyUSB0", link);
    SerialRelayBoard byId(link, 8, config(fake), fake);
    SerialRelayBoard byName(fake.dev(), 8, config(fake), fake);
    std::uint8_t got = 0;
    QVERIFY(!byId.update([](std::uint8_t c) { return switchChannels(c, Switch::On, {2}); }, got));
    QVERIFY(!byName.update([](std::uint8_t c) { return switchChannels(c, Switch::On, {5}); }, got));
    QCOMPARE(int(got), 0x12);
    QCOMPARE(decoded(fake.take(fake.dev())), QStringLiteral("2+ 5+"));
    QCOMPARE(byId.recordPath(), byName.recordPath());
    QCOMPARE(byId.info().title, "serial relay board " + link);

    // Our lock is the board's: while another program holds it, a write waits, then gives up.
    const int held = ::open((fake.lockDir() + "/velmora-serial-ttyUSB0.lock").c_str(), O_RDONLY);
    QCOMPARE(::flock(held, LOCK_EX), 0);
    QElapsedTimer clock;
    clock.start();
    const PortResult busy = byId.write(0);
    // Its 200 ms limit, with room for a busy machine; a wait that lost its limit runs to the
    // fake's own 3 s (or to the holder's release) and is caught.
    QVERIFY2(clock.elapsed() < 2500, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(busy->kind, PortErrorKind::Busy);
    QCOMPARE(sentence(busy), "Cannot write to serial relay board " + QString::fromStdString(link)
                                 + ": the board is in use by another program. Try again; our programs take turns at it.");
    QVERIFY(fake.take(fake.dev()).empty());
    ::close(held);
}

// A write that failed, was short or did not drain: what the board holds is not known any more.
void TestSerialBoard::aFailedWriteLeavesTheStateUnknown_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason");
    QTest::newRow("write fails") << "eio" << "Input/output error";
    QTest::newRow("short write") << "short" << "the serial port took 16 of the frames' 32 bytes";
    QTest::newRow("buffer full") << "eagain" << "the serial port takes no more bytes (its buffer is full)";
    QTest::newRow("never drains") << "drain" << "the frames did not leave within 200 ms";
}

void TestSerialBoard::aFailedWriteLeavesTheStateUnknown()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);
    FakeSerial fake;
    SerialRelayBoard board(fake.dev(), 8, config(fake), fake);
    QVERIFY(!board.write(0x03));
    fake.writeErrno = fault == "eio" ? EIO : fault == "eagain" ? EAGAIN : 0;
    fake.shortWrite = fault == "short";
    fake.drainBlocks = fault == "drain";
    QElapsedTimer clock;
    clock.start();
    const PortResult result = board.write(0xF0);
    QVERIFY(clock.elapsed() < 2500);  // bounded by its 200 ms limit, not the fake's 3 s
    QVERIFY(result);
    QCOMPARE(QString::fromStdString(result->reason), reason);
    QCOMPARE(QString::fromStdString(fake.recordText()), QStringLiteral("unknown"));
    if (fault == "drain")
        QVERIFY(fake.flushes[fake.dev()] >= 1);  // nothing left behind for close() to wait on
    std::uint8_t state = 0xAA;
    StateOrigin origin{};
    fake.writeErrno = 0;
    fake.shortWrite = fake.drainBlocks = false;
    QVERIFY(!board.read(state, origin));
    QCOMPARE(origin, StateOrigin::Unknown);
    // The next write sets every channel again, and is known.
    QVERIFY(!board.write(0x01));
    QCOMPARE(QString::fromStdString(fake.recordText()), QStringLiteral("0x01"));
}

void TestSerialBoard::whatIsNoSerialPort()
{
    FakeSerial fake;
    std::ofstream(fake.root / "dev/notes");
    SerialRelayBoard file((fake.root / "dev/notes").string(), 8, config(fake), fake);
    const PortResult notTty = file.write(1);
    QCOMPARE(notTty->kind, PortErrorKind::NoPort);
    QVERIFY2(sentence(notTty).endsWith("/dev/notes: not a serial port. Name the board's serial port, such as "
                                       "serial:/dev/ttyUSB0 or serial:/dev/serial/by-id/..."),
             qPrintable(sentence(notTty)));
    QCOMPARE(::access((fake.root / "dev/notes").c_str(), F_OK), 0);
    QCOMPARE(std::filesystem::file_size(fake.root / "dev/notes"), std::uintmax_t(0));

    // Unplugged: the device is gone; plugged in again, the same object works.
    SerialRelayBoard board(fake.dev(), 8, config(fake), fake);
    QVERIFY(!board.write(1));
    fake.writeErrno = EIO;
    QVERIFY(board.write(2));
    std::filesystem::remove(fake.dev());
    const PortResult gone = board.write(2);
    QCOMPARE(gone->kind, PortErrorKind::DeviceGone);
    QCOMPARE(sentence(gone), "Cannot write to serial relay board " + QString::fromStdString(fake.dev()) + ": "
                                 + QString::fromStdString(fake.dev()) + ": No such file or directory. Plug the board in; "
                                   "the next command opens it again.");
    std::ofstream(fake.dev());
    fake.writeErrno = 0;
    QVERIFY(!board.write(4));
    QCOMPARE(fake.openFiles(), 2);  // the port and the lock
}

// A record that is a link or a FIFO is refused, and what it points to stays as it was.
void TestSerialBoard::theRecordIsNeverFollowed()
{
    FakeSerial fake;
    const auto target = fake.root / "elsewhere";
    std::ofstream(target) << "precious\n";
    std::filesystem::create_symlink(target, fake.record());
    SerialRelayBoard board(fake.dev(), 8, config(fake), fake);
    std::uint8_t state = 0;
    StateOrigin origin{};
    QVERIFY(board.read(state, origin));
    QVERIFY(board.write(0x01));
    std::ifstream in(target);
    std::string text;
    std::getline(in, text);
    QCOMPARE(text, std::string("precious"));

    std::filesystem::remove(fake.record());
    QCOMPARE(::mkfifo(fake.record().c_str(), 0600), 0);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(board.read(state, origin));
    QVERIFY(board.write(0x01));
    QVERIFY(clock.elapsed() < 2500);  // refused, never waited on; a FIFO opened would block for good
}

// Without the package's /run/lock/velmora our programs meet in /run/lock, where every user may
// write: a record another user left there, claiming every relay on, must not make "on 1" send
// eight on-frames. Ours is made for us alone there.
void TestSerialBoard::anotherUsersRecordInAnOpenLockDirectoryIsNotBelieved()
{
    if (::geteuid() != 0)
        QSKIP("making a file of another user's needs root");
    FakeSerial fake;
    std::filesystem::permissions(fake.lockDir(), std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    std::ofstream(fake.record()) << "0xff\n";
    QCOMPARE(::chown(fake.record().c_str(), 65534, 65534), 0);
    QCOMPARE(::chmod(fake.record().c_str(), 0666), 0);
    SerialRelayBoard board(fake.dev(), 8, config(fake), fake);
    std::uint8_t state = 0;
    StateOrigin origin{};
    QVERIFY(!board.read(state, origin));
    QCOMPARE(origin, StateOrigin::Unknown);
    std::uint8_t readBack = 0;
    QVERIFY(!board.update([](std::uint8_t current) { return static_cast<std::uint8_t>(current | 0x01); }, readBack));
    QCOMPARE(readBack, 0x01);

    std::filesystem::remove(fake.record());
    QVERIFY(!board.write(0x03));
    QCOMPARE(board.recordPath(), fake.record("ttyUSB0-uid0"));
    struct stat st {};
    QCOMPARE(::stat(board.recordPath().c_str(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0644u);
    QVERIFY(!board.read(state, origin));
    QCOMPARE(origin, StateOrigin::LastWritten);
    QCOMPARE(state, 0x03);
}

// Two users of a source build without /run/lock/velmora: each keeps a record of their own, the
// other's commands succeed, and what one switched makes the other's record tell nothing more,
// so that neither switches a relay of the other's by an old belief.
void TestSerialBoard::twoUsersInAnOpenLockDirectory()
{
    if (::geteuid() != 0)
        QSKIP("a second user needs root");
    FakeSerial fake;
    namespace fs = std::filesystem;
    fs::permissions(fake.root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                   | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(fake.root / "dev", fs::perms::all);
    fs::permissions(fake.dev(), fs::perms::all);
    fs::permissions(fake.lockDir(), fs::perms::all | fs::perms::sticky_bit);
    // The other user: a process of its own that switches channels and says what its record knows.
    auto asOther = [&](std::vector<int> on) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(90);
            int code = 0;
            // On a thread of its own: the claim timer of the thread that forked is not the child's.
            std::thread([&] {
                SerialRelayBoard other(fake.dev(), 8, config(fake), fake);
                std::uint8_t got = 0, known = 0;
                StateOrigin origin{};
                if (!on.empty()) {
                    const PortResult result = other.update([&](std::uint8_t c) { return switchChannels(c, Switch::On, on); }, got);
                    const std::string warning = other.takeWarning();
                    if (result || !warning.empty()) {
                        std::fprintf(stderr, "%s%s\n", result ? describe(*result).c_str() : "", warning.c_str());
                        code = 91;
                        return;
                    }
                }
                code = other.readKnown(got, known, origin) ? 92 : known == 0 ? 0 : got == 0x02 && known == 0x02 ? 2 : 93;
            }).join();
            ::_exit(code);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    SerialRelayBoard board(fake.dev(), 8, config(fake), fake);
    QVERIFY(!board.write(0x01));
    QCOMPARE(asOther({2}), 2);  // its own record, its write a success
    std::uint8_t state = 0, known = 0xFF;
    StateOrigin origin{};
    QVERIFY(!board.readKnown(state, known, origin));
    QCOMPARE(int(known), 0);
    fake.take(fake.dev());
    std::uint8_t got = 0;
    QVERIFY(!board.update([](std::uint8_t c) { return switchChannels(c, Switch::On, {3}); }, got));
    QCOMPARE(decoded(fake.take(fake.dev())), QStringLiteral("3+"));  // channel 2 stays on
    QVERIFY(!board.readKnown(state, known, origin));
    QCOMPARE(QString::fromStdString(stateRecordText(state, known)), QStringLiteral("0x04 known 0x04"));
    QCOMPARE(asOther({}), 0);  // ours is newer: the other's record tells nothing now
    QVERIFY(fs::exists(fake.record("ttyUSB0-uid65534")));
}

// The frames went out, then the record could not be saved: the command succeeded, says what it
// could not keep, and the channels it switched are unknown from then on, not their old state.
void TestSerialBoard::switchedButNotSaved()
{
    FakeSerial fake;
    std::ofstream(fake.record()) << "0x81\n";
    SerialRelayBoard board(fake.dev(), 8, config(fake), fake);
    fake.recordSavesLeft = 1;  // the record forgets channel 3, then cannot learn it
    std::uint8_t got = 0;
    QVERIFY(!board.update([](std::uint8_t c) { return switchChannels(c, Switch::On, {3}); }, got));
    QCOMPARE(decoded(fake.take(fake.dev())), QStringLiteral("3+"));
    const QString warning = QString::fromStdString(board.takeWarning());
    QVERIFY2(warning.startsWith("The relays were switched, but ") && warning.contains(QString::fromStdString(fake.record()))
                 && warning.contains("No space left on device"),
             qPrintable(warning));
    QVERIFY(board.takeWarning().empty());
    QCOMPARE(QString::fromStdString(fake.recordText()), QStringLiteral("0x81 known 0xfb"));

    // When even the first save fails, no frame goes out and the command fails.
    fake.recordSavesLeft = 0;
    QVERIFY(board.update([](std::uint8_t c) { return switchChannels(c, Switch::Off, {1}); }, got));
    QVERIFY(fake.take(fake.dev()).empty());
    QCOMPARE(QString::fromStdString(fake.recordText()), QStringLiteral("0x81 known 0xfb"));
    const auto leftovers = std::distance(std::filesystem::directory_iterator(fake.lockDir()), {});
    QCOMPARE(leftovers, 2);  // the lock and the record: no temporary file stays behind
}

// A device this user may not open: the fix named is the one that opens it (the device's own
// group, or its owner where no group may), not always the group dialout.
void TestSerialBoard::aRefusedDeviceNamesWhoMayOpenIt_data()
{
    QTest::addColumn<uint>("uid");
    QTest::addColumn<QString>("group");
    QTest::addColumn<uint>("mode");
    QTest::addColumn<QString>("hint");
    QTest::newRow("a USB adapter") << 0u << "dialout" << 0660u
                                   << "Add your user to the group dialout (Debian's group for serial ports) and log in again.";
    QTest::newRow("a board given to lp") << 0u << "lp" << 0660u << "Add your user to the group lp and log in again.";
    QTest::newRow("socat's pseudo-terminal, root's") << 0u << "tty" << 0620u
                                                      << "Only root may open it, no group may: run this as root, or let a udev rule give it to a group of yours (GROUP=\"dialout\", MODE=\"0660\"); a pseudo-terminal belongs to whoever ran socat.";
    QTest::newRow("another user's") << 65534u << "root" << 0660u
                                    << "Only nobody and root may open it, no group may: run this as nobody, or let a udev rule give it to a group of yours (GROUP=\"dialout\", MODE=\"0660\"); a pseudo-terminal belongs to whoever ran socat.";
}

void TestSerialBoard::aRefusedDeviceNamesWhoMayOpenIt()
{
    QFETCH(uint, uid);
    QFETCH(QString, group);
    QFETCH(uint, mode);
    QFETCH(QString, hint);
    const ::group* g = ::getgrnam(group.toUtf8().constData());
    if (!g)
        QSKIP("no such group here");
    FakeSerial fake;
    fake.openErrno[fake.dev()] = EACCES;
    fake.owners[fake.dev()] = {uid, g->gr_gid, mode};
    SerialRelayBoard board(fake.dev(), 8, config(fake), fake);
    const PortResult result = board.write(0x01);
    QVERIFY(result);
    QCOMPARE(result->kind, PortErrorKind::PermissionDenied);
    QCOMPARE(sentence(result), "Cannot write to serial relay board " + QString::fromStdString(fake.dev()) + ": "
                                   + QString::fromStdString(fake.dev()) + ": Permission denied. " + hint);
}

// A console or pseudo-terminal named as a board is refused before anything is set or sent; a
// pseudo-terminal reached through a link (socat's link=) is a serial port.
void TestSerialBoard::aTerminalIsNoSerialAdapter_data()
{
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("minor");
    QTest::addColumn<bool>("viaLink");
    QTest::addColumn<bool>("refused");
    const QString ptyHint = QStringLiteral("; a pseudo-terminal that socat made for a board is named by its link (socat's link=)");
    QTest::newRow("/dev/tty") << 5 << 0 << false << true;
    QTest::newRow("/dev/console") << 5 << 1 << false << true;
    QTest::newRow("/dev/console through a link") << 5 << 1 << true << true;
    QTest::newRow("/dev/tty2") << 4 << 2 << false << true;
    QTest::newRow("/dev/pts/3") << 136 << 3 << false << true;
    QTest::newRow("/dev/pts/250 through a link") << 136 << 250 << true << false;
    QTest::newRow("/dev/ttyS0") << 4 << 64 << false << false;
    QTest::newRow("/dev/ttyACM0") << 166 << 0 << false << false;
}

void TestSerialBoard::aTerminalIsNoSerialAdapter()
{
    QFETCH(int, major);
    QFETCH(int, minor);
    QFETCH(bool, viaLink);
    QFETCH(bool, refused);
    FakeSerial fake;
    fake.devices[fake.dev()] = makedev(major, minor);
    fake.settings[fake.dev()].c_lflag = ICANON | ECHO;
    const std::string named = viaLink ? (fake.root / "board").string() : fake.dev();
    if (viaLink)
        std::filesystem::create_symlink(fake.dev(), named);
    SerialRelayBoard board(named, 8, config(fake), fake);
    const PortResult result = board.write(0x01);
    QCOMPARE(bool(result), refused);
    if (!refused) {
        QCOMPARE(decoded(fake.take(fake.dev())), QStringLiteral("1+ 2- 3- 4- 5- 6- 7- 8-"));
        return;
    }
    QCOMPARE(result->kind, PortErrorKind::NoPort);
    QCOMPARE(sentence(result), "Cannot write to serial relay board " + QString::fromStdString(named) + ": "
                                   + QString::fromStdString(named)
                                   + ": a terminal (a console or a pseudo-terminal), not a serial adapter. Name the "
                                     "board's serial port, such as serial:/dev/ttyUSB0 or serial:/dev/serial/by-id/..."
                                   + (major == 136 ? "; a pseudo-terminal that socat made for a board is named by its link "
                                                     "(socat's link=)" : ""));
    QVERIFY(fake.take(fake.dev()).empty());
    QCOMPARE(fake.settings[fake.dev()].c_lflag, tcflag_t(ICANON | ECHO));  // the terminal as it was
}

// A board asked with 0xFF: what it answers, in each form boards are reported to use, is the
// state read from the board and learnt by the record; what is no answer (garbage, a line cut
// short, silence) leaves the record's state, and says so.
void TestSerialBoard::theBoardsAnswer_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<QString>("before");       // the record
    QTest::addColumn<QStringList>("earlier");  // bytes waiting in the input before the question
    QTest::addColumn<QStringList>("answer");   // chunk by chunk, one a read; \x01 as in C
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("after");        // the record after it
    QTest::addColumn<QString>("warning");      // a part of what is said, or empty

    const QStringList none;
    QTest::newRow("CR LF") << 4 << "(none)" << none << QStringList{"CH1: ON\r\nCH2: OFF\r\nCH3: ON\r\nCH4: OFF\r\n"}
                           << "0x05 board" << "0x05" << "";
    QTest::newRow("LF, lower case, no spaces") << 2 << "0x00" << none << QStringList{"ch1:on\nch2:on\n"} << "0x03 board"
                                               << "0x03" << "";
    QTest::newRow("LF CR, spaces") << 2 << "(none)" << none << QStringList{"  CH1 : OFF \n\rCH2:  ON\n\r"} << "0x02 board"
                                   << "0x02" << "";
    QTest::newRow("CR, the last line unended") << 2 << "(none)" << none << QStringList{"CH1: ON\rCH2: ON"} << "0x03 board"
                                               << "0x03" << "";
    QTest::newRow("in pieces") << 3 << "(none)" << none << QStringList{"CH1: O", "N\r", "\nCH2: OFF\r\nC", "H3: ON\r\n"}
                               << "0x05 board" << "0x05" << "";
    QTest::newRow("a byte a channel") << 4 << "0xff" << none << QStringList{QString::fromLatin1("\x01\x00\x01\x00", 4)}
                                      << "0x05 board" << "0x05" << "";
    QTest::newRow("8 relays, 4 channels used") << 4 << "(none)" << none
        << QStringList{"CH1: ON\r\nCH2: OFF\r\nCH3: OFF\r\nCH4: ON\r\nCH5: ON\r\nCH6: ON\r\nCH7: ON\r\nCH8: ON\r\n"}
        << "0x09 board" << "0x09" << "";
    // A channel the answer does not name stays as the record has it.
    QTest::newRow("fewer named, the rest as written") << 4 << "0x0c" << none << QStringList{"CH1: ON\r\nCH2: OFF\r\n"}
                                                      << "0x0d last written" << "0x0d" << "";
    QTest::newRow("fewer named, the rest unknown") << 4 << "(none)" << none << QStringList{"CH1: ON\r\nCH2: OFF\r\n"}
                                                   << "0x01 known 0x03" << "0x01 known 0xf3" << "";
    QTest::newRow("garbage") << 8 << "0x81" << none << QStringList{QString::fromLatin1("\xa0\x01\x01", 3)}
                             << "0x81 last written" << "0x81" << "with 3 bytes that tell no state (a0 01 01)";
    QTest::newRow("a line cut short") << 2 << "0x01" << none << QStringList{"CH1: ON\r\nCH2: O"} << "0x01 last written"
                                      << "0x01" << "bytes that tell no state";
    QTest::newRow("out of order") << 2 << "0x00" << none << QStringList{"CH2: ON\r\nCH1: ON\r\n"} << "0x00 last written"
                                  << "0x00" << "bytes that tell no state";
    QTest::newRow("a channel twice") << 2 << "0x00" << none << QStringList{"CH1: ON\r\nCH1: OFF\r\n"}
                                     << "0x00 last written" << "0x00" << "bytes that tell no state";
    QTest::newRow("a byte that is no state") << 2 << "0x00" << none << QStringList{QString::fromLatin1("\x01\x02", 2)}
                                             << "0x00 last written" << "0x00" << "bytes that tell no state";
    QTest::newRow("no answer") << 8 << "0x81" << none << none << "0x81 last written" << "0x81"
                               << "did not answer the question for its state (0xFF) within 150 ms";
    QTest::newRow("no answer, nothing known") << 8 << "(none)" << none << none << "unknown" << "(none)"
                                              << "did not answer";
    QTest::newRow("old bytes are no answer") << 2 << "0x00" << QStringList{"CH1: ON\r\nCH2: ON\r\n"} << none
                                             << "0x00 last written" << "0x00" << "did not answer";
}

void TestSerialBoard::theBoardsAnswer()
{
    QFETCH(int, channels);
    QFETCH(QString, before);
    QFETCH(QStringList, earlier);
    QFETCH(QStringList, answer);
    QFETCH(QString, result);
    QFETCH(QString, after);
    QFETCH(QString, warning);
    FakeSerial fake;
    if (before != "(none)")
        std::ofstream(fake.record()) << before.toStdString() << "\n";
    for (const QString& chunk : answer)
        fake.answer.push_back(chunk.toLatin1().toStdString());
    for (const QString& chunk : earlier)
        fake.input[fake.dev()].push_back(chunk.toLatin1().toStdString());
    SerialConfig c = config(fake);
    c.askState = true;
    c.timeout = std::chrono::milliseconds(60000);  // the fake's silence comes at once
    SerialRelayBoard board(fake.dev(), channels, c, fake);
    std::uint8_t got = 0, known = 0;
    StateOrigin origin{};
    QVERIFY(!board.readKnown(got, known, origin));
    const QString outcome = origin == StateOrigin::Board ? QStringLiteral("0x%1 board").arg(got, 2, 16, QChar('0'))
        : origin == StateOrigin::LastWritten             ? QStringLiteral("0x%1 last written").arg(got, 2, 16, QChar('0'))
        : known                                          ? QString::fromStdString(stateRecordText(got, known))
                                                         : QStringLiteral("unknown");
    QCOMPARE(outcome, result);
    QCOMPARE(QString::fromStdString(fake.recordText()), after);
    const std::vector<std::uint8_t> question{0xFF};
    QCOMPARE(fake.take(fake.dev()), question);  // the question alone: nothing is switched
    QVERIFY(!fake.waits.empty());
    for (const int wait : fake.waits)
        QVERIFY(wait > 0 && wait <= 150);  // each silence waited for is the bound at most
    // Asked again (a daemon's next poll): the same answer, and what it says replaces, never piles up.
    QVERIFY(!board.readKnown(got, known, origin));
    fake.take(fake.dev());
    const QString said = QString::fromStdString(board.takeWarning());
    if (warning.isEmpty())
        QVERIFY2(said.isEmpty(), qPrintable(said));
    else
        QVERIFY2(said.contains(warning) && said.count(QString::fromStdString(fake.dev())) == 1, qPrintable(said));
    // Without askState nothing is asked.
    SerialRelayBoard quiet(fake.dev(), channels, config(fake), fake);
    QVERIFY(!quiet.readKnown(got, known, origin));
    QVERIFY(fake.take(fake.dev()).empty());
    QVERIFY(origin != StateOrigin::Board);
}

// Each frame is followed by the pause before the next is sent, by this program or (the pause is
// taken before the lock is given back) by another; the question for the state too. Without one,
// the frames go out in one write as always.
void TestSerialBoard::aPauseFollowsEachFrame_data()
{
    QTest::addColumn<int>("gap");
    QTest::addColumn<bool>("ask");
    QTest::addColumn<QStringList>("timeline");
    const QString on1 = "write a0 01 01 a2", off2 = "write a0 02 00 a2", on3 = "write a0 03 01 a4";
    QTest::newRow("none") << 0 << false
                          << QStringList{"write a0 01 01 a2 a0 02 00 a2 a0 03 01 a4", "drain", "unlock"};
    QTest::newRow("20 ms") << 20 << false
                           << QStringList{on1, "drain", "pause 20", off2, "drain", "pause 20", on3, "drain", "pause 20", "unlock"};
    QTest::newRow("50 ms, then asked") << 50 << true
        << QStringList{on1, "drain", "pause 50", off2, "drain", "pause 50", on3, "drain", "pause 50", "unlock",
                       "write ff", "drain", "pause 50", "unlock"};
}

void TestSerialBoard::aPauseFollowsEachFrame()
{
    QFETCH(int, gap);
    QFETCH(bool, ask);
    QFETCH(QStringList, timeline);
    FakeSerial fake;
    SerialConfig c = config(fake);
    c.frameGap = std::chrono::milliseconds(gap);
    c.askState = ask;
    fake.answer = {"CH1: ON\r\nCH2: OFF\r\nCH3: ON\r\n"};
    SerialRelayBoard board(fake.dev(), 3, c, fake);
    QVERIFY(!board.write(0x05));
    if (ask) {
        std::uint8_t state = 0;
        StateOrigin origin{};
        QVERIFY(!board.read(state, origin));
        QCOMPARE(origin, StateOrigin::Board);
    }
    QStringList seen;
    for (const std::string& entry : fake.timeline)
        seen << QString::fromStdString(entry);
    QCOMPARE(seen, timeline);
    QCOMPARE(int(fake.clock.count()), gap * (ask ? 4 : 3));
}

namespace {

// socat making a pty for a board (link=) and writing what comes from it to a file.
struct SocatPty {
    QTemporaryDir dir;
    QProcess socat;
    QString link() const { return dir.filePath("board"); }
    QString out() const { return dir.filePath("out"); }
    bool start()
    {
        socat.start("socat", {"-u", "PTY,link=" + link() + ",rawer", "OPEN:" + out() + ",creat,trunc"});
        if (!socat.waitForStarted(60000))
            return false;
        QElapsedTimer clock;
        clock.start();
        while (!QFileInfo::exists(link()) && clock.elapsed() < 60000)
            QThread::msleep(10);
        return QFileInfo::exists(link());
    }
    ~SocatPty()
    {
        ::kill(static_cast<pid_t>(socat.processId()), SIGCONT);
        socat.terminate();
        socat.waitForFinished(60000);
    }
};

}  // namespace

// On a pty, tcdrain does not wait for the peer to read: frames written must outlive the close.
// socat is stopped while the board writes and closes, and 8 KiB written before fill the peer's
// line discipline, so that the frames still wait in the pty's buffer when the board closes (a
// flush there would throw them away); what socat writes out once it runs again must end with
// every frame.
void TestSerialBoard::aPtyKeepsTheFramesAtClose()
{
    if (QStandardPaths::findExecutable("socat").isEmpty())
        QSKIP("socat is not installed (scripts/deps.sh test installs it)");
    SocatPty pty;
    QVERIFY(pty.start());
    QTemporaryDir locks;
    SerialConfig c;
    c.lockDir = locks.path().toStdString();
    const pid_t pid = static_cast<pid_t>(pty.socat.processId());
    QCOMPARE(::kill(pid, SIGSTOP), 0);
    const QByteArray filler(8192, '\0');
    const int fill = ::open(pty.link().toLocal8Bit().constData(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    QVERIFY(fill >= 0);
    QCOMPARE(::write(fill, filler.constData(), filler.size()), ssize_t(filler.size()));
    {
        SerialRelayBoard board(pty.link().toStdString(), 8, c);
        const PortResult written = board.write(0xA5);
        QVERIFY2(!written, qPrintable(sentence(written)));
        std::uint8_t got = 0;
        QVERIFY(!board.update([](std::uint8_t current) { return switchChannels(current, Switch::Toggle, {1, 8}); }, got));
        QCOMPARE(int(got), 0x24);
    }  // closed here, nothing read yet
    ::close(fill);
    QCOMPARE(::kill(pid, SIGCONT), 0);
    QFile out(pty.out());
    QElapsedTimer clock;
    clock.start();
    while (QFileInfo(pty.out()).size() < filler.size() + 40 && clock.elapsed() < 60000)
        QThread::msleep(10);
    QVERIFY(out.open(QIODevice::ReadOnly));
    const QByteArray all = out.readAll();
    QVERIFY(all.startsWith(filler));
    const QByteArray bytes = all.mid(filler.size());
    QCOMPARE(decoded(std::vector<std::uint8_t>(bytes.begin(), bytes.end())),
             QStringLiteral("1+ 2- 3+ 4- 5- 6+ 7- 8+ 1- 8-"));
}

// A pty named as /dev/pts/N, and the terminal this program runs on even through a link, stay refused.
void TestSerialBoard::aPtyNamedDirectlyOrOursIsRefused()
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    QCOMPARE(::grantpt(master), 0);
    QCOMPARE(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    QTemporaryDir dir;
    SerialConfig c;
    c.lockDir = dir.path().toStdString();
    {
        SerialRelayBoard direct(slave, 8, c);
        const PortResult refused = direct.write(1);
        QVERIFY(refused);
        QVERIFY2(sentence(refused).contains("a terminal (a console or a pseudo-terminal)"), qPrintable(sentence(refused)));
    }
    const std::string link = dir.filePath("board").toStdString();
    std::filesystem::create_symlink(slave, link);
    const int savedIn = ::dup(0);
    const int slaveFd = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    QVERIFY(savedIn >= 0 && slaveFd >= 0);
    QCOMPARE(::dup2(slaveFd, 0), 0);  // our standard input is that terminal now
    PortResult ours;
    {
        SerialRelayBoard viaLink(link, 8, c);
        ours = viaLink.write(1);
    }
    ::dup2(savedIn, 0);
    ::close(savedIn);
    ::close(slaveFd);
    QVERIFY(ours);
    QVERIFY2(sentence(ours).contains("the terminal this program runs on"), qPrintable(sentence(ours)));
    // Not ours any more: through its link it is a serial port.
    SerialRelayBoard viaLink(link, 8, c);
    QVERIFY(!viaLink.write(1));
    char frames[64] = {};
    QCOMPARE(::read(master, frames, sizeof frames), ssize_t(32));
    ::close(master);
}

QTEST_APPLESS_MAIN(TestSerialBoard)
#include "tst_serialboard.moc"
