#include "fakehid.h"
#include "boards/boards.h"
#include "boards/hid/hidboard.h"
#include "relaycommand.h"

#include <QtTest>

#include <set>

#include <sys/file.h>

using namespace velmora;

namespace {

QString joined(const std::vector<std::string>& lines)
{
    QStringList out;
    for (const auto& line : lines)
        out << QString::fromStdString(line);
    return out.join(QStringLiteral("; "));
}

QString sentence(const PortResult& result) { return result ? QString::fromStdString(describe(*result)) : QString(); }

}  // namespace

class TestHidBoard : public QObject {
    Q_OBJECT
private slots:
    void commands_data();
    void commands();
    void findsBoardsBySerial();
    void absentSerialIsGoneAndNothingIsSent();
    void shortAnswerIsAFailure();
    void unplugAndReplug();
    void permissionDenied();
    void everyCallIsBounded_data();
    void everyCallIsBounded();
    void listsRelayBoardsOnly();
    void twoBoardsWithOneSerialAreNeitherTaken();
    void aBoardWithoutSerialStaysWhereItWasFound();
    void anAbsentSerialAmongFailingBoards();
    void boardsWithoutAUsableSerialAreNamedByTheirPort();
    void theListNamesEachBoard_data();
    void theListNamesEachBoard();
};

// What each call sends to a board as feature reports, and what the board holds after it.
void TestHidBoard::commands_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("start");
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("requests");
    QTest::addColumn<int>("state");   // the board's afterwards
    QTest::addColumn<int>("result");  // what the call gives back (read, update), else -1

    QTest::newRow("read") << 8 << 0x81 << "read" << "GET hidraw0" << 0x81 << 0x81;
    QTest::newRow("write one relay on") << 8 << 0 << "write 0x04" << "GET hidraw0; SET hidraw0 ff 03; GET hidraw0" << 0x04 << -1;
    QTest::newRow("write all on") << 8 << 0x01 << "write 0xff" << "GET hidraw0; SET hidraw0 fe 00; GET hidraw0" << 0xFF << -1;
    QTest::newRow("write all on, already on") << 8 << 0xFF << "write 0xff" << "GET hidraw0; SET hidraw0 fe 00; GET hidraw0" << 0xFF << -1;
    QTest::newRow("write all off") << 8 << 0x5A << "write 0x00" << "GET hidraw0; SET hidraw0 fc 00; GET hidraw0" << 0x00 << -1;
    QTest::newRow("write four changes, in channel order") << 8 << 0x81 << "write 0x06"
        << "GET hidraw0; SET hidraw0 fd 01; SET hidraw0 ff 02; SET hidraw0 ff 03; SET hidraw0 fd 08; GET hidraw0" << 0x06 << -1;
    QTest::newRow("write what it holds: nothing sent") << 8 << 0x05 << "write 0x05" << "GET hidraw0; GET hidraw0" << 0x05 << -1;
    QTest::newRow("on keeps the others") << 8 << 0x81 << "on 3" << "GET hidraw0; SET hidraw0 ff 03; GET hidraw0" << 0x85 << 0x85;
    QTest::newRow("off") << 8 << 0x81 << "off 8" << "GET hidraw0; SET hidraw0 fd 08; GET hidraw0" << 0x01 << 0x01;
    QTest::newRow("toggle two") << 8 << 0x01 << "toggle 1 2" << "GET hidraw0; SET hidraw0 fd 01; SET hidraw0 ff 02; GET hidraw0" << 0x02 << 0x02;
    QTest::newRow("on, last one off: all on") << 8 << 0xFB << "on 3" << "GET hidraw0; SET hidraw0 fe 00; GET hidraw0" << 0xFF << 0xFF;
    QTest::newRow("4 channels: all on is its four") << 4 << 0 << "write 0xff" << "GET hidraw0; SET hidraw0 fe 00; GET hidraw0" << 0x0F << -1;
    QTest::newRow("4 channels: channels beyond are ignored") << 4 << 0x03 << "write 0xf1"
        << "GET hidraw0; SET hidraw0 fd 02; GET hidraw0" << 0x01 << -1;
    QTest::newRow("4 channels: read gives its four") << 4 << 0xF5 << "read" << "GET hidraw0" << 0xF5 << 0x05;
    QTest::newRow("2 channels: toggle") << 2 << 0x01 << "toggle 1 2" << "GET hidraw0; SET hidraw0 fd 01; SET hidraw0 ff 02; GET hidraw0" << 0x02 << 0x02;
}

void TestHidBoard::commands()
{
    QFETCH(int, channels);
    QFETCH(int, start);
    QFETCH(QString, call);
    QFETCH(QString, requests);
    QFETCH(int, state);
    QFETCH(int, result);
    FakeHid hid;
    hid.plug(0, "AB12Z", channels).state = std::uint8_t(start);
    HidRelayBoard board("AB12Z", hid.config(), hid);
    QVERIFY(!board.open());
    hid.take();  // the search

    const QStringList words = call.split(' ');
    std::uint8_t got = 0;
    PortResult outcome;
    if (words[0] == "read") {
        StateOrigin origin{};
        outcome = board.read(got, origin);
        QCOMPARE(origin, StateOrigin::Board);
    } else if (words[0] == "write") {
        outcome = board.write(*parseByte(words[1].toStdString()));
    } else {
        std::vector<int> list;
        for (const QString& w : words.mid(1))
            list.push_back(w.toInt());
        const Switch how = words[0] == "on" ? Switch::On : words[0] == "off" ? Switch::Off : Switch::Toggle;
        outcome = board.update([&](std::uint8_t current) { return switchChannels(current, how, list); }, got);
    }
    QVERIFY2(!outcome, qPrintable(sentence(outcome)));
    QCOMPARE(joined(hid.take()), requests);
    QCOMPARE(int(hid.boards[hid.dev(0)].state), state);
    if (result >= 0)
        QCOMPARE(int(got), result);
    // Our programs took turns through the board's own lock file.
    QVERIFY(QFile::exists(QString::fromStdString(hid.lock("AB12Z"))));
}

// Several boards: each by its serial; "hid" alone only when one is plugged in, and it keeps that one.
void TestHidBoard::findsBoardsBySerial()
{
    FakeHid hid;
    hid.plug(0, "AAAAA", 8);
    hid.plug(3, "BBBBB", 4);
    HidRelayBoard b(std::string("BBBBB"), hid.config(), hid);
    QCOMPARE(b.info().found, false);
    QCOMPARE(b.info().title, std::string("USB relay board BBBBB"));
    QVERIFY(!b.write(0x02));
    QCOMPARE(int(hid.boards[hid.dev(3)].state), 0x02);
    QCOMPARE(int(hid.boards[hid.dev(0)].state), 0);
    const BoardInfo info = b.info();
    QCOMPARE(info.channels, 4);
    QCOMPARE(info.device, hid.dev(3));
    QCOMPARE(info.serial, std::string("BBBBB"));
    QCOMPARE(info.model, std::string("USB HID relay board (USBRelay4)"));
    QVERIFY(info.found && info.readsBack && !info.hasInputs && !info.simulated);

    // "hid" with two plugged in: an error that lists them, and nothing is sent to either.
    HidRelayBoard any({}, hid.config(), hid);
    hid.take();
    const PortResult several = any.write(0xFF);
    QCOMPARE(sentence(several), QStringLiteral("Cannot write to USB relay board: 2 are plugged in (AAAAA, BBBBB). "
                                               "Name one, e.g. hid:AAAAA."));
    QCOMPARE(several->kind, PortErrorKind::NoPort);
    QVERIFY(!joined(hid.take()).contains("SET"));
    QCOMPARE(hid.openFiles(), 2);  // b's node and lock file; the nodes asked were closed

    // With one left, "hid" takes it and keeps it when another is plugged in after.
    hid.unplug(3);
    QVERIFY(!any.write(0x01));
    QCOMPARE(any.info().title, std::string("USB relay board AAAAA"));
    hid.plug(5, "CCCCC");
    QVERIFY(!any.write(0x03));
    QCOMPARE(int(hid.boards[hid.dev(0)].state), 0x03);
    QCOMPARE(int(hid.boards[hid.dev(5)].state), 0);
    hid.unplug(0);
    const PortResult gone = any.write(0x00);
    QCOMPARE(gone->kind, PortErrorKind::DeviceGone);
    QCOMPARE(int(hid.boards[hid.dev(5)].state), 0);
}

void TestHidBoard::absentSerialIsGoneAndNothingIsSent()
{
    FakeHid hid;
    hid.plug(0, "AAAAA");
    // A HID device of another kind, and one with our id that is no relay board.
    hid.plug(1, "AAAAA", 8, "Logitech USB Receiver", 0x046d, 0xc52b);
    hid.plug(2, "AAAAA", 8, "Some V-USB gadget");
    HidRelayBoard board(std::string("ZZZZZ"), hid.config(), hid);
    const PortResult result = board.write(0x01);
    QCOMPARE(result->kind, PortErrorKind::DeviceGone);
    QCOMPARE(sentence(result), QStringLiteral("Cannot write to USB relay board ZZZZZ: it is not plugged in. Plug it in; the next "
                                              "command finds it again by its serial ('velmoractl list' shows the boards found)."));
    QCOMPARE(joined(hid.take()), QStringLiteral("GET hidraw0"));  // only the relay board was asked
    QCOMPARE(hid.openFiles(), 0);

    FakeHid none;
    HidRelayBoard only({}, none.config(), none);
    QCOMPARE(sentence(only.write(1)), QStringLiteral("Cannot write to USB relay board: none is plugged in (USB id 16c0:05df, "
                                                     "named USBRelay1 to USBRelay8). Plug one in; 'velmoractl list' shows the boards found."));
}

void TestHidBoard::shortAnswerIsAFailure()
{
    FakeHid hid;
    HidRelayBoard board(std::string("AAAAA"), hid.config(), hid);
    FakeHid::Board& fake = hid.plug(0, "AAAAA");
    QVERIFY(!board.open());
    fake.answerBytes = 5;
    hid.take();
    const PortResult result = board.write(0xFF);
    QCOMPARE(result->kind, PortErrorKind::IoError);
    QVERIFY2(sentence(result).startsWith("Cannot write to USB relay board AAAAA: " + QString::fromStdString(hid.dev(0))
                                         + ": the board answered with 4 bytes instead of a report of 8."),
             qPrintable(sentence(result)));
    QCOMPARE(joined(hid.take()), QStringLiteral("GET hidraw0"));
    QCOMPARE(int(fake.state), 0);
    // A board that answers short while it is looked for is not taken.
    HidRelayBoard fresh({}, hid.config(), hid);
    QVERIFY(sentence(fresh.open()).contains("4 bytes instead of a report of 8"));
}

// Unplugged between two calls: a failure naming the board, the same sentence every time (the
// window shows it once); plugged in again, under another node, the same object works.
void TestHidBoard::unplugAndReplug()
{
    FakeHid hid;
    hid.plug(0, "VLM01");
    HidRelayBoard board(std::string("VLM01"), hid.config(), hid);
    QVERIFY(!board.write(0x01));
    hid.unplug(0);
    const PortResult first = board.write(0x03);  // the open node answers ENODEV
    const PortResult second = board.write(0x03); // the board is looked for and not found
    QCOMPARE(first->kind, PortErrorKind::DeviceGone);
    QCOMPARE(sentence(first), sentence(second));
    QCOMPARE(first->reason, second->reason);
    QCOMPARE(hid.openFiles(), 1);  // the lock file alone

    hid.plug(2, "VLM01").state = 0x10;
    std::uint8_t state = 0;
    StateOrigin origin{};
    QVERIFY(!board.read(state, origin));
    QCOMPARE(int(state), 0x10);
    QVERIFY(!board.write(0x03));
    QCOMPARE(int(hid.boards[hid.dev(2)].state), 0x03);
    QCOMPARE(board.info().device, hid.dev(2));

    // Unplugged between two requests of one transaction: the change fails, nothing is half told.
    hid.boards[hid.dev(2)].setErrno = ENODEV;
    const PortResult midway = board.write(0x00);
    QCOMPARE(midway->kind, PortErrorKind::DeviceGone);
    QCOMPARE(sentence(midway), sentence(second));
}

void TestHidBoard::permissionDenied()
{
    FakeHid hid;
    hid.plug(0, "AAAAA");
    hid.openErrno[hid.dev(0)] = EACCES;
    HidRelayBoard named(std::string("AAAAA"), hid.config(), hid);
    const PortResult result = named.write(1);
    QCOMPARE(result->kind, PortErrorKind::PermissionDenied);
    QCOMPARE(sentence(result), "Cannot write to USB relay board AAAAA: " + QString::fromStdString(hid.dev(0))
                                   + ": Permission denied. Install velmora-common (its udev rule gives USB relay boards "
                                     "to the group lp), add your user to the group lp and log in again.");
    // "hid" with one board it may open and one it may not: which one is meant is not known.
    hid.plug(1, "BBBBB");
    HidRelayBoard any({}, hid.config(), hid);
    const PortResult several = any.write(1);
    QVERIFY2(sentence(several).contains("2 are plugged in (BBBBB, and 1 that cannot be asked ("), qPrintable(sentence(several)));
    QCOMPARE(int(hid.boards[hid.dev(1)].state), 0);
}

// A board that does not answer, or another program that keeps the lock: the call ends near the
// time limit with a sentence, and the next one tries again.
void TestHidBoard::everyCallIsBounded_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason");
    QTest::newRow("board does not answer") << "silent" << "the board did not answer within 200 ms";
    QTest::newRow("lock held by another program") << "locked" << "the board is in use by another program";
    QTest::newRow("silent while looked for") << "silent-find" << "the board did not answer within 200 ms";
}

void TestHidBoard::everyCallIsBounded()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);
    FakeHid hid;
    FakeHid::Board& fake = hid.plug(0, "AAAAA");
    HidRelayBoard board(std::string("AAAAA"), hid.config(), hid);
    if (fault != "silent-find")
        QVERIFY(!board.open());
    int held = -1;
    if (fault == "locked") {
        held = ::open(hid.lock("AAAAA").c_str(), O_RDONLY | O_CREAT, 0644);
        QCOMPARE(::flock(held, LOCK_EX), 0);
    } else {
        fake.silent = true;
    }
    QElapsedTimer clock;
    clock.start();
    const PortResult result = board.write(0x01);
    const qint64 ms = clock.elapsed();
    QVERIFY(result);
    QCOMPARE(QString::fromStdString(result->reason), reason);
    // Its 200 ms limit, with room for a busy machine; a wait that lost its limit runs to the
    // fake's own 3 s (or to the holder's release) and is caught.
    QVERIFY2(ms >= 150 && ms < 2500, qPrintable(QString::number(ms)));
    QCOMPARE(int(fake.state), 0);
    if (held >= 0)
        ::close(held);
    fake.silent = false;
    QVERIFY(!board.write(0x01));
    QCOMPARE(int(fake.state), 0x01);
}

void TestHidBoard::listsRelayBoardsOnly()
{
    FakeHid hid;
    hid.plug(4, "BBBBB", 4);
    hid.plug(2, "AAAAA", 8);
    hid.plug(11, std::string("X\x01Y", 3), 1);
    hid.plug(5, "CCCCC", 2);
    hid.openErrno[hid.dev(5)] = EACCES;
    hid.plug(1, "DDDDD", 8, "Logitech USB Receiver", 0x046d, 0xc52b);
    hid.plug(6, "EEEEE", 8, "www.dcttech.com USBRelay9");
    hid.plug(7, "FFFFF", 8, "www.dcttech.com USBRelay10");
    const std::vector<HidBoardFound> boards = listHidBoards(hid.config(), hid);
    QStringList shown;
    for (const HidBoardFound& b : boards)
        shown << QStringLiteral("%1 %2 %3 %4")
                     .arg(QString::fromStdString(std::filesystem::path(b.node).filename().string()))
                     .arg(b.channels)
                     .arg(QString::fromStdString(b.serial), QString::fromStdString(b.problem).replace(QString::fromStdString(hid.root.string()), ""));
    QCOMPARE(shown, (QStringList{"hidraw2 8 AAAAA ", "hidraw4 4 BBBBB ", "hidraw5 2  /dev/hidraw5: Permission denied",
                                 "hidraw11 1 X%01Y "}));
    QCOMPARE(boards[0].hidName, std::string("www.dcttech.com USBRelay8"));
    QCOMPARE(hid.openFiles(), 0);
    // What the kernel's names tell, without asking a board.
    QCOMPARE(hidRelayChannelCounts(hid.config()), (std::set<int>{1, 2, 4, 8}));
    // The escaped serial names the board.
    HidRelayBoard odd(std::string("X%01Y"), hid.config(), hid);
    QVERIFY(!odd.write(1));
    QCOMPARE(int(hid.boards[hid.dev(11)].state), 1);
}

// Boards sold with one serial for all: hid:SERIAL cannot tell which is meant, and switches none.
void TestHidBoard::twoBoardsWithOneSerialAreNeitherTaken()
{
    FakeHid hid;
    hid.plug(0, "VLM01", 8);
    hid.plug(2, "VLM01", 4);
    HidRelayBoard b(std::string("VLM01"), hid.config(), hid);
    const PortResult twice = b.write(0x01);
    QVERIFY(twice);
    QVERIFY2(sentence(twice).startsWith("Cannot write to USB relay board VLM01: 2 boards answer to this serial ("),
             qPrintable(sentence(twice)));
    QVERIFY(!joined(hid.take()).contains("SET"));
    hid.unplug(2);
    QVERIFY(!b.write(0x01));
    QCOMPARE(int(hid.boards[hid.dev(0)].state), 0x01);
}

// "hid" on a board with an empty serial, unplugged during its work: a board plugged in after it is
// never switched in its place; the board back in its USB port is.
void TestHidBoard::aBoardWithoutSerialStaysWhereItWasFound()
{
    FakeHid hid;
    hid.plug(0, "", 8);
    HidRelayBoard board({}, hid.config(), hid);
    QVERIFY(!board.write(0x01));
    hid.unplug(0);
    hid.plug(0, "", 8, {}, 0x16c0, 0x05df, 7);  // another board without a serial, another USB port
    hid.take();
    const PortResult other = board.write(0x03);
    QVERIFY(other);
    QCOMPARE(other->kind, PortErrorKind::DeviceGone);
    QCOMPARE(sentence(other), QStringLiteral("Cannot write to USB relay board: it is not plugged in at usb-0000:00:14.0-1/input0, "
                                             "where it was found (it has no serial to be found by elsewhere). Plug it in there "
                                             "again; another board is never switched in its place."));
    QVERIFY(!joined(hid.take()).contains("SET"));
    QCOMPARE(int(hid.boards[hid.dev(0)].state), 0);
    hid.unplug(0);
    hid.plug(4, "", 8, {}, 0x16c0, 0x05df, 1);  // the first one back in its port, under another node
    QVERIFY(!board.write(0x03));
    QCOMPARE(int(hid.boards[hid.dev(4)].state), 0x03);
    QCOMPARE(board.info().device, hid.dev(4));
}

// hid:MOUSE, a serial no board has, among boards of which one fails: the sentence says that none
// has the serial and what is there, not the other board's failure as its own. And two boards with
// one serial under "hid": no hint names a serial that then fails.
void TestHidBoard::anAbsentSerialAmongFailingBoards()
{
    FakeHid hid;
    hid.plug(0, "VLM01");
    hid.plug(1, "VLM02").answerBytes = 5;
    HidRelayBoard mouse(std::string("MOUSE"), hid.config(), hid);
    const PortResult result = mouse.write(1);
    QCOMPARE(result->kind, PortErrorKind::DeviceGone);
    QCOMPARE(sentence(result).replace(QString::fromStdString(hid.root.string()), ""),
             QStringLiteral("Cannot write to USB relay board MOUSE: it is not plugged in: no board plugged in answers to its "
                            "serial (there: VLM01; /dev/hidraw1 could not be asked (the board answered with 4 bytes instead of a "
                            "report of 8)). Plug it in; the next command finds it again by its serial ('velmoractl list' shows "
                            "the boards found)."));

    FakeHid twins;
    twins.plug(0, "VLM01");
    twins.plug(1, "VLM01");
    twins.plug(2, "VLM03");
    HidRelayBoard any({}, twins.config(), twins);
    QVERIFY(sentence(any.write(1)).endsWith("Name one, e.g. hid:VLM03."));
    twins.unplug(2);
    QCOMPARE(sentence(any.write(1)), QStringLiteral("Cannot write to USB relay board: 2 are plugged in (VLM01, VLM01). None of "
                                                    "them can be named: they share the serial VLM01. Unplug all but the one to "
                                                    "switch and use hid; it then stays bound to that board."));
    QVERIFY(!joined(twins.take()).contains("SET"));
}

// Two boards whose serial is five zero bytes: "hid" cannot tell them apart, hid:usb-PORT can. The
// board in the port is switched, and stays so when it comes back into that port under another
// hidraw node; another board in another port never is. A board with a serial in the port is
// the board meant too: the port names it.
void TestHidBoard::boardsWithoutAUsableSerialAreNamedByTheirPort()
{
    FakeHid hid;
    hid.plug(0, "", 8, {}, 0x16c0, 0x05df, 2);
    hid.plug(1, "", 4, {}, 0x16c0, 0x05df, 3);
    HidRelayBoard any({}, hid.config(), hid);
    QVERIFY(sentence(any.write(1)).contains("they share an empty serial"));
    const auto name = parseBoardName("hid:usb-1-3");
    QVERIFY(name);
    BoardPlaces places;
    places.hid = hid.config();
    const auto board = openBoard(*name, places, hid);
    QCOMPARE(board->info().name, std::string("hid:usb-1-3"));
    QCOMPARE(board->info().title, std::string("USB relay board in USB port 1-3"));
    hid.take();
    QVERIFY(!board->write(0x05));
    QCOMPARE(int(hid.boards[hid.dev(1)].state), 0x05);
    QCOMPARE(int(hid.boards[hid.dev(0)].state), 0);
    QVERIFY(!joined(hid.take()).contains("hidraw0"));  // the other port's board is not even asked
    QCOMPARE(board->info().channels, 4);

    // Unplugged, and a board put into another port: not this one.
    hid.unplug(1);
    QCOMPARE(board->write(0x01)->kind, PortErrorKind::DeviceGone);
    hid.plug(7, "", 4, {}, 0x16c0, 0x05df, 4);
    const PortResult elsewhere = board->write(0x01);
    QCOMPARE(elsewhere->kind, PortErrorKind::DeviceGone);
    QCOMPARE(sentence(elsewhere), QStringLiteral("Cannot write to USB relay board in USB port 1-3: no relay board is plugged "
                                                 "into USB port 1-3. Plug it in there; 'velmoractl list' shows the boards "
                                                 "found and the ports they are in."));
    QCOMPARE(int(hid.boards[hid.dev(7)].state), 0);
    // Back in its port under the next free node: found and switched.
    hid.plug(9, "", 4, {}, 0x16c0, 0x05df, 3).state = 0x02;
    std::uint8_t state = 0;
    StateOrigin origin{};
    QVERIFY(!board->read(state, origin));
    QCOMPARE(int(state), 0x02);
    QCOMPARE(origin, StateOrigin::Board);
    QVERIFY(!board->write(0x08));
    QCOMPARE(int(hid.boards[hid.dev(9)].state), 0x08);
    QCOMPARE(int(hid.boards[hid.dev(7)].state), 0);
    QCOMPARE(board->info().device, hid.dev(9));
    // Another board, with a serial, in that port: the port names it.
    hid.unplug(9);
    QVERIFY(board->write(0x01));
    hid.plug(3, "VLM07", 2, {}, 0x16c0, 0x05df, 3);
    QVERIFY(!board->write(0x03));
    QCOMPARE(int(hid.boards[hid.dev(3)].state), 0x03);
    QCOMPARE(board->info().serial, std::string("VLM07"));
}

// What list tells of each board: the name to use, and why it is not the serial when it is not.
void TestHidBoard::theListNamesEachBoard_data()
{
    QTest::addColumn<QString>("scene");   // serial@port per board, ! = cannot be asked, port -1 = none (uhid)
    QTest::addColumn<QStringList>("names");  // name | note | problem, per board
    QTest::newRow("one, no serial") << "@2" << QStringList{"hid:usb-1-2|it has no serial (its five serial bytes are zero)|"};
    QTest::newRow("one, no serial, no USB port") << "@-1" << QStringList{"hid|it has no serial (its five serial bytes are zero)|"};
    QTest::newRow("two without serial, one with") << "@2 VLM01@3 @4"
        << QStringList{"hid:usb-1-2|it has no serial (its five serial bytes are zero)|", "hid:VLM01||",
                       "hid:usb-1-4|it has no serial (its five serial bytes are zero)|"};
    QTest::newRow("one serial for two") << "TWINS@2 TWINS@3"
        << QStringList{"hid:usb-1-2|its serial TWINS is another board's here too|",
                       "hid:usb-1-3|its serial TWINS is another board's here too|"};
    QTest::newRow("two on no USB port") << "@-1 VLM02@-1"
        << QStringList{"|it has no serial (its five serial bytes are zero); it is on no USB port to be named by: unplug the "
                       "others and use hid|", "hid:VLM02||"};
    QTest::newRow("one cannot be asked") << "VLM01@2 !@3"
        << QStringList{"hid:VLM01||", "hid:usb-1-3||/dev/hidraw1: Permission denied"};
}

void TestHidBoard::theListNamesEachBoard()
{
    QFETCH(QString, scene);
    QFETCH(QStringList, names);
    FakeHid hid;
    int n = 0;
    for (const QString& board : scene.split(' ')) {
        const QStringList parts = board.split('@');
        hid.plug(n, parts[0].startsWith('!') ? "X" : parts[0].toStdString(), 8, {}, 0x16c0, 0x05df, parts[1].toInt());
        if (parts[0].startsWith('!'))
            hid.openErrno[hid.dev(n)] = EACCES;
        ++n;
    }
    QStringList shown;
    for (const HidBoardFound& b : listHidBoards(hid.config(), hid))
        shown << QString::fromStdString(b.name + "|" + b.note + "|" + b.problem).replace(QString::fromStdString(hid.root.string()), "");
    QCOMPARE(shown, names);
    // Each name given selects that board alone.
    for (int i = 0; i < n; ++i) {
        const std::string name = names[i].section('|', 0, 0).toStdString();
        if (name.empty() || names[i].section('|', 2).size())
            continue;
        const auto parsed = parseBoardName(name);
        QVERIFY(parsed);
        BoardPlaces places;
        places.hid = hid.config();
        const auto board = openBoard(*parsed, places, hid);
        QVERIFY2(!board->write(0x01), qPrintable(sentence(board->write(0x01))));
        for (int k = 0; k < n; ++k)
            QCOMPARE(int(hid.boards[hid.dev(k)].state), k == i ? 1 : 0);
        QVERIFY(!board->write(0x00));
    }
}

QTEST_APPLESS_MAIN(TestHidBoard)
#include "tst_hidboard.moc"
