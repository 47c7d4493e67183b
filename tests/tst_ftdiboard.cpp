#include "fakeftdi.h"
#include "boards/boards.h"
#include "relaycommand.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/file.h>

using namespace velmora;

namespace {

QString sentence(const PortResult& result) { return result ? QString::fromStdString(describe(*result)) : QString(); }

// Runs "read", "write 0xNN" or "on N" on a board; the state or read-back it gives, or -1.
int call(RelayBoard& board, const QString& what, PortResult& result)
{
    std::uint8_t value = 0;
    if (what == "read") {
        StateOrigin origin{};
        result = board.read(value, origin);
        return result ? -1 : value;
    }
    if (what.startsWith("write ")) {
        result = board.write(static_cast<std::uint8_t>(what.mid(6).toInt(nullptr, 16)));
        return -1;
    }
    const int channel = what.mid(3).toInt();
    result = board.update([&](std::uint8_t current) { return switchChannels(current, what.startsWith("on") ? Switch::On : Switch::Off, {channel}); },
                          value);
    return result ? -1 : value;
}

}  // namespace

class TestFtdiBoard : public QObject {
    Q_OBJECT
private slots:
    void requests_data();
    void requests();
    void noPinEverFlickers_data();
    void noPinEverFlickers();
    void aReplugIsAFreshChip();
    void namesAndSerials();
    void theOnlyOneKeepsItsSerial();
    void errorsNameTheBoardAndWhatToDo_data();
    void errorsNameTheBoardAndWhatToDo();
    void ourProgramsTakeTurns();
    void aPinTheBoardHoldsIsAFailure();
    void factoryAndInfo();
    void aChipsStringsAreNoPathAndNoControl();
    void ftdiSioIsTakenOnceAndGivenBackByWhoTookIt();
};

// The requests each call makes of the chip, and the pins afterwards. "driven": an earlier call of
// ours left the chip in bit-bang mode (its marker is there); "fresh": just plugged in.
void TestFtdiBoard::requests_data()
{
    QTest::addColumn<bool>("driven");
    QTest::addColumn<int>("channels");
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("requests");
    QTest::addColumn<int>("pins");
    QTest::addColumn<int>("result");

    const QString fresh = "find; open 1/2; pins; mode 00 bitbang; write %1; mode %2 bitbang; pins; close";
    const QString driven = "find; open 1/2; pins; mode %2 bitbang; write %1; pins; close";
    QTest::newRow("read, fresh: the mode is left alone") << false << 8 << "read" << "find; open 1/2; pins; close" << 0x00 << 0x00;
    QTest::newRow("read, driven") << true << 8 << "read" << "find; open 1/2; pins; close" << 0x81 << 0x81;
    QTest::newRow("write, fresh: latch first, outputs after") << false << 8 << "write 0x05" << fresh.arg("05", "ff") << 0x05 << -1;
    QTest::newRow("write, driven: outputs at once") << true << 8 << "write 0x05" << driven.arg("05", "ff") << 0x05 << -1;
    QTest::newRow("on 3, driven, others kept") << true << 8 << "on 3" << driven.arg("85", "ff") << 0x85 << 0x85;
    QTest::newRow("off 8, driven") << true << 8 << "off 8" << driven.arg("01", "ff") << 0x01 << 0x01;
    QTest::newRow("on 1, fresh") << false << 8 << "on 1" << fresh.arg("01", "ff") << 0x01 << 0x01;
    QTest::newRow("4 channels: only D0..D3 outputs") << false << 4 << "write 0xff" << fresh.arg("0f", "0f") << 0x0f << -1;
    QTest::newRow("4 channels, driven, on 4") << true << 4 << "on 4" << driven.arg("09", "0f") << 0x09 << 0x09;
}

void TestFtdiBoard::requests()
{
    QFETCH(bool, driven);
    QFETCH(int, channels);
    QFETCH(QString, what);
    QFETCH(QString, requests);
    QFETCH(int, pins);
    QFETCH(int, result);
    FakeFtdi usb;
    FakeFtdi::Chip& chip = usb.plug("A50285BI");
    if (driven) {
        {
            FtdiRelayBoard earlier("A50285BI", channels, usb.config());
            QVERIFY(!earlier.write(0x81));
        }
        usb.takeLog();
    }
    FtdiRelayBoard board("A50285BI", channels, usb.config());
    PortResult failure;
    const int got = call(board, what, failure);
    QVERIFY2(!failure, qPrintable(sentence(failure)));
    QCOMPARE(QString::fromStdString(usb.takeLog()), requests);
    QCOMPARE(int(chip.pins()), pins);
    QCOMPARE(got, result);
    QVERIFY2(chip.mostChanges() <= (driven ? 2 : 1), qPrintable(QString::number(chip.mostChanges())));
}

// Whatever the chip's latch and pins when we come, and whatever the program before us: each pin
// goes from what it showed straight to what was asked, once at most.
void TestFtdiBoard::noPinEverFlickers_data()
{
    QTest::addColumn<int>("latch");       // the chip's latch after power-on
    QTest::addColumn<int>("inputLevel");  // what the board pulls undriven pins to
    QTest::newRow("latch ones, pulled low") << 0xFF << 0x00;
    QTest::newRow("latch zeros, pulled high") << 0x00 << 0xFF;
    QTest::newRow("latch mixed") << 0x5A << 0x0F;
}

void TestFtdiBoard::noPinEverFlickers()
{
    QFETCH(int, latch);
    QFETCH(int, inputLevel);
    FakeFtdi usb;
    FakeFtdi::Chip& chip = usb.plug("A1");
    chip.latch = static_cast<std::uint8_t>(latch);
    chip.inputLevel = static_cast<std::uint8_t>(inputLevel);
    chip.levels = {chip.pins()};
    const std::vector<int> targets = {inputLevel, 0x01, 0x03, 0x02, 0xFF, 0x00, 0x80};
    std::uint8_t previous = chip.pins();
    for (const int target : targets) {
        // A board object per command, as velmoractl has.
        FtdiRelayBoard board("A1", 8, usb.config());
        chip.levels = {previous};
        QVERIFY(!board.write(static_cast<std::uint8_t>(target)));
        QCOMPARE(int(chip.pins()), target);
        QVERIFY2(chip.mostChanges() <= 1, qPrintable(QString("to 0x%1: a pin changed %2 times").arg(target, 2, 16, QChar('0')).arg(chip.mostChanges())));
        previous = chip.pins();
    }
    // velmorad's "keep": read before anything is written, and the pins stay as they were.
    FakeFtdi fresh;
    FakeFtdi::Chip& other = fresh.plug("B1");
    other.inputLevel = static_cast<std::uint8_t>(inputLevel);
    other.latch = static_cast<std::uint8_t>(latch);
    other.levels = {other.pins()};
    FtdiRelayBoard keep("B1", 8, fresh.config());
    std::uint8_t state = 0, back = 0;
    StateOrigin origin{};
    QVERIFY(!keep.read(state, origin));
    QCOMPARE(int(state), inputLevel);
    QCOMPARE(origin, StateOrigin::Board);
    QVERIFY(!keep.update([](std::uint8_t current) { return current; }, back));
    QCOMPARE(int(back), inputLevel);
    QCOMPARE(other.levels.size(), std::size_t(1));
}

// A chip plugged in again has a new address and its power-on latch: the marker of its old address
// is not taken for it, and no pin flickers.
void TestFtdiBoard::aReplugIsAFreshChip()
{
    FakeFtdi usb;
    FakeFtdi::Chip& chip = usb.plug("A1");
    FtdiRelayBoard board("A1", 8, usb.config());
    QVERIFY(!board.write(0x10));
    usb.replug(chip);
    chip.levels = {chip.pins()};
    usb.takeLog();
    QVERIFY(!board.write(0x11));
    QCOMPARE(QString::fromStdString(usb.takeLog()), "find; open 1/3; pins; mode 00 bitbang; write 11; mode ff bitbang; pins; close");
    QCOMPARE(chip.mostChanges(), 1);
    // One marker, for the address it has now.
    int markers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(usb.lockDir))
        markers += entry.path().filename().string().find(".bitbang-") != std::string::npos;
    QCOMPARE(markers, 1);
    QVERIFY(std::filesystem::exists(usb.lockDir + "/velmora-ftdi-A1.bitbang-1-3"));
    // Unplugged: gone, nothing opened.
    chip.plugged = false;
    std::uint8_t state = 0;
    StateOrigin origin{};
    const PortResult gone = board.read(state, origin);
    QVERIFY(gone);
    QCOMPARE(gone->kind, PortErrorKind::DeviceGone);
    QVERIFY2(sentence(gone).contains("FTDI relay board A1") && sentence(gone).contains("not plugged in"), qPrintable(sentence(gone)));
    chip.plugged = true;
    QVERIFY(!board.read(state, origin));
    QCOMPARE(int(state), 0x11);
}

void TestFtdiBoard::namesAndSerials()
{
    FakeFtdi usb;
    FakeFtdi::Chip& a = usb.plug("A1");
    FakeFtdi::Chip& b = usb.plug("B2");
    b.description = "FT232R USB UART";
    // Two plugged in: `ftdi` switches neither and lists both.
    FtdiRelayBoard only("", 8, usb.config());
    const PortResult two = only.write(0x01);
    QVERIFY(two);
    QCOMPARE(two->kind, PortErrorKind::NoPort);
    QVERIFY2(sentence(two).contains("2 FTDI chips are plugged in (A1 (FT245R USB FIFO), B2 (FT232R USB UART))"), qPrintable(sentence(two)));
    QVERIFY2(sentence(two).contains("ftdi:A1"), qPrintable(sentence(two)));
    QCOMPARE(QString::fromStdString(usb.takeLog()), "find");
    // By serial: that one alone.
    FtdiRelayBoard second("B2", 8, usb.config());
    QVERIFY(!second.write(0x02));
    QCOMPARE(int(b.pins()), 0x02);
    QCOMPARE(int(a.pins()), 0x00);
    // A serial nobody has: gone, with what is there.
    FtdiRelayBoard absent("C3", 8, usb.config());
    const PortResult none = absent.write(0x01);
    QVERIFY(none);
    QCOMPARE(none->kind, PortErrorKind::DeviceGone);
    QVERIFY2(sentence(none).contains("FTDI relay board C3") && sentence(none).contains("A1 (FT245R USB FIFO), B2"), qPrintable(sentence(none)));
    // None plugged in.
    FakeFtdi empty;
    FtdiRelayBoard nothing("", 8, empty.config());
    const PortResult missing = nothing.write(0x01);
    QVERIFY(missing);
    QVERIFY2(sentence(missing).contains("none is plugged in (USB id 0403:6001"), qPrintable(sentence(missing)));
    // Two with one serial: neither.
    b.serial = "A1";
    FtdiRelayBoard twins("A1", 8, usb.config());
    const PortResult both = twins.write(0x01);
    QVERIFY(both);
    QVERIFY2(sentence(both).contains("2 FTDI chips answer to this serial"), qPrintable(sentence(both)));
    // A chip whose strings cannot be read may be the one: its reason is told.
    FakeFtdi locked;
    FakeFtdi::Chip& c = locked.plug("A1");
    c.problem = "/dev/bus/usb/001/002: Permission denied";
    FtdiRelayBoard unreadable("", 8, locked.config());
    const PortResult denied = unreadable.write(0x01);
    QVERIFY(denied);
    QCOMPARE(denied->kind, PortErrorKind::PermissionDenied);
    QVERIFY2(sentence(denied).contains("Permission denied") && sentence(denied).contains("udev"), qPrintable(sentence(denied)));
}

// `ftdi` keeps the serial of the chip it found: one plugged in later is never taken for it.
void TestFtdiBoard::theOnlyOneKeepsItsSerial()
{
    FakeFtdi usb;
    FakeFtdi::Chip& a = usb.plug("A1");
    FtdiRelayBoard board("", 8, usb.config());
    QCOMPARE(QString::fromStdString(board.info().name), "ftdi");
    QVERIFY(!board.write(0x04));
    QCOMPARE(QString::fromStdString(board.info().serial), "A1");
    FakeFtdi::Chip& b = usb.plug("B2");
    QVERIFY(!board.write(0x06));
    QCOMPARE(int(a.pins()), 0x06);
    QCOMPARE(int(b.pins()), 0x00);
    a.plugged = false;
    const PortResult gone = board.write(0x07);
    QVERIFY(gone);
    QCOMPARE(gone->kind, PortErrorKind::DeviceGone);
    QCOMPARE(int(b.pins()), 0x00);
}

void TestFtdiBoard::errorsNameTheBoardAndWhatToDo_data()
{
    QTest::addColumn<int>("openErrno");
    QTest::addColumn<QString>("openWhy");
    QTest::addColumn<int>("transferErrno");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("says");
    QTest::newRow("permission") << EACCES << "/dev/bus/usb/001/002: Permission denied" << 0 << int(PortErrorKind::PermissionDenied)
                                << "FTDI relay board A1.*Permission denied.*udev rule.*group lp";
    QTest::newRow("busy: who") << EBUSY << "/dev/ttyUSB0 is open in process 4242 (screen)" << 0 << int(PortErrorKind::Busy)
                               << "FTDI relay board A1.*/dev/ttyUSB0 is open in process 4242 \\(screen\\).*Close the program";
    QTest::newRow("gone between find and open") << ENODEV << "device not found" << 0 << int(PortErrorKind::DeviceGone)
                                                << "FTDI relay board A1.*not plugged in";
    QTest::newRow("a request fails") << 0 << "" << EIO << int(PortErrorKind::IoError)
                                     << "FTDI relay board A1.*usb transfer failed.*USB cable";
    QTest::newRow("built without libftdi1") << ENOSYS << "this program was built without libftdi1" << 0 << int(PortErrorKind::NoPort)
                                            << "FTDI relay board A1.*built without libftdi1";
}

void TestFtdiBoard::errorsNameTheBoardAndWhatToDo()
{
    QFETCH(int, openErrno);
    QFETCH(QString, openWhy);
    QFETCH(int, transferErrno);
    QFETCH(int, kind);
    QFETCH(QString, says);
    FakeFtdi usb;
    FakeFtdi::Chip& chip = usb.plug("A1");
    chip.openErrno = openErrno;
    chip.openWhy = openWhy.toStdString();
    chip.transferErrno = transferErrno;
    FtdiRelayBoard board("A1", 8, usb.config());
    const PortResult result = board.write(0x01);
    QVERIFY(result);
    QCOMPARE(int(result->kind), kind);
    QVERIFY2(QRegularExpression(says).match(sentence(result)).hasMatch(), qPrintable(sentence(result)));
    // The chip is let go after a failed request, and nothing was driven.
    QCOMPARE(int(chip.pins()), 0x00);
    const QString log = QString::fromStdString(usb.takeLog());
    QCOMPARE(log.count("open"), log.count("close") + (openErrno ? 1 : 0));
}

// A lock file per board: while another of our programs holds it, a call waits its bound and says
// so; once let go, the call goes through. The chip is never opened meanwhile.
void TestFtdiBoard::ourProgramsTakeTurns()
{
    FakeFtdi usb;
    FakeFtdi::Chip& chip = usb.plug("A1");
    FtdiRelayBoard board("A1", 8, usb.config());
    QVERIFY(!board.write(0x01));
    const std::string path = usb.lockDir + "/velmora-ftdi-A1.lock";
    QVERIFY(std::filesystem::exists(path));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    QCOMPARE(::flock(fd, LOCK_EX), 0);
    usb.takeLog();
    QElapsedTimer clock;
    clock.start();
    const PortResult busy = board.write(0x03);
    QVERIFY(busy);
    QCOMPARE(busy->kind, PortErrorKind::Busy);
    QVERIFY2(sentence(busy).contains("in use by another of our programs"), qPrintable(sentence(busy)));
    QVERIFY(clock.elapsed() < 60000);
    QVERIFY(!QString::fromStdString(usb.takeLog()).contains("open"));
    QCOMPARE(int(chip.pins()), 0x01);
    ::close(fd);
    QVERIFY(!board.write(0x03));
    QCOMPARE(int(chip.pins()), 0x03);
}

// Pins that do not follow what was written (a short on the board, another program driving the
// chip) are a failure, not a success with a wrong state.
void TestFtdiBoard::aPinTheBoardHoldsIsAFailure()
{
    FakeFtdi usb;
    FakeFtdi::Chip& chip = usb.plug("A1");
    chip.held = 0x04;
    chip.heldLevel = 0x00;
    FtdiRelayBoard board("A1", 8, usb.config());
    const PortResult result = board.write(0x05);
    QVERIFY(result);
    QVERIFY2(sentence(result).contains("its pins read 0x01 after 0x05 was written"), qPrintable(sentence(result)));
}

void TestFtdiBoard::factoryAndInfo()
{
    FakeFtdi usb;
    usb.plug("A1").description = "FT245R USB FIFO";
    BoardPlaces places;
    places.ftdi = usb.config();
    BoardName name = *parseBoardName("ftdi:A1");
    name.channels = 4;
    const std::unique_ptr<RelayBoard> board = openBoard(name, places);
    BoardInfo info = board->info();
    QCOMPARE(info.kind, BoardKind::Ftdi);
    QCOMPARE(QString::fromStdString(info.name), "ftdi:A1");
    QCOMPARE(info.channels, 4);
    QVERIFY(info.readsBack);
    QVERIFY(!info.hasInputs);
    std::uint8_t status = 0;
    QVERIFY(board->readInputs(status));
    QVERIFY(!board->write(0xFF));
    info = board->info();
    QCOMPARE(QString::fromStdString(info.model), "FTDI bit-bang relay board (FT245R USB FIFO)");
    QCOMPARE(QString::fromStdString(info.device), "/dev/bus/usb/001/002");
    QCOMPARE(QString::fromStdString(info.serial), "A1");
    std::uint8_t state = 0, known = 0;
    StateOrigin origin{};
    QVERIFY(!board->readKnown(state, known, origin));
    QCOMPARE(int(state), 0x0F);
    QCOMPARE(int(known), 0x0F);
    std::string problem;
    const std::vector<FtdiChip> chips = listFtdiChips(usb.config(), &problem);
    QCOMPARE(chips.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(chips[0].serial), "A1");
    QVERIFY(problem.empty());
}

// A chip's serial and description come from the device: a serial that is no name (a path, spaces)
// never becomes part of a file name, and no control character of theirs reaches a sentence or list.
void TestFtdiBoard::aChipsStringsAreNoPathAndNoControl()
{
    FakeFtdi usb;
    FakeFtdi::Chip& chip = usb.plug("../../evil");
    chip.description = "FT245R\n\x1b[2Jrm -rf";
    FtdiRelayBoard board("", 8, usb.config());
    QVERIFY(!board.write(0x01));
    QCOMPARE(int(chip.pins()), 0x01);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(usb.lockDir))
        files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    QCOMPARE(files, (std::vector<std::string>{"velmora-ftdi-usb-1-2.bitbang-1-2", "velmora-ftdi-usb-1-2.lock"}));
    QVERIFY(!std::filesystem::exists(std::filesystem::path(usb.lockDir).parent_path().parent_path() / "evil.lock"));
    // Not bound to a serial that cannot name it: `ftdi` stays the only chip.
    QCOMPARE(QString::fromStdString(board.info().name), "ftdi");
    QCOMPARE(QString::fromStdString(board.info().model), "FTDI bit-bang relay board (FT245R??[2Jrm -rf)");
    usb.plug("B2");
    const PortResult two = board.write(0x02);
    QVERIFY(two);
    QVERIFY2(!sentence(two).contains('\n') && !sentence(two).contains('\x1b'), qPrintable(sentence(two)));
    QCOMPARE(QString::fromStdString(listFtdiChips(usb.config())[0].description), "FT245R??[2Jrm -rf");
}

// ftdi_sio is taken from the chip at a board object's first call and given back at its end, not at
// every call (a daemon's polls would have the kernel bind it once a poll); a second object that
// finds it taken already (velmoractl beside the daemon) gives nothing back, and the other chip's
// is never touched.
void TestFtdiBoard::ftdiSioIsTakenOnceAndGivenBackByWhoTookIt()
{
    FakeFtdi usb;
    FakeFtdi::Chip& chip = usb.plug("A1");
    FakeFtdi::Chip& console = usb.plug("CONSOLE");
    {
        FtdiRelayBoard daemon("A1", 8, usb.config());
        std::uint8_t state = 0;
        StateOrigin origin{};
        QVERIFY(!daemon.read(state, origin));
        QVERIFY(!chip.sio);
        QVERIFY(!daemon.write(0x03));
        QVERIFY(!daemon.read(state, origin));
        {
            FtdiRelayBoard command("A1", 8, usb.config());
            QVERIFY(!command.write(0x07));
        }
        QVERIFY(!chip.sio);
        const QString log = QString::fromStdString(usb.takeLog());
        QCOMPARE(log.count("open"), 4);
        QCOMPARE(log.count("close"), 4);
        QVERIFY2(!log.contains("give back"), qPrintable(log));
    }
    QCOMPARE(QString::fromStdString(usb.takeLog()), "give back 1/2");
    QVERIFY(chip.sio);
    QVERIFY(console.sio);
    // A board object that never reached its chip gives nothing back.
    chip.openErrno = EACCES;
    { FtdiRelayBoard refused("A1", 8, usb.config()); QVERIFY(refused.write(0x01)); }
    QVERIFY(!QString::fromStdString(usb.takeLog()).contains("give back"));
}

QTEST_GUILESS_MAIN(TestFtdiBoard)
#include "tst_ftdiboard.moc"
