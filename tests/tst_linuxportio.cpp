/*
 * Drives LinuxPortIo against a fake /proc and /dev tree and a fake system call layer that logs
 * what it is asked and can be told to fail. A test builds the tree, then the fake, then the port
 * from tree.config(), and judges the outcome by the log, by the registers or by the error. A
 * PortResult is empty on success, so !port.writeData(...) means the write went through. Most state
 * is local to a test, but the signal handler that initTestCase installs belongs to the whole
 * process and stays in place until the last slot checks it.
 */
#include "fakeparporttree.h"
#include "fakesyscalls.h"
#include "boards/parallel/linuxportio.h"

#include <QtTest>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <thread>

using namespace velmora;

class TestLinuxPortIo : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs a slot with the one of the same name plus _data and runs it once per row, so
    // the two must be renamed together.
    void findsDeviceByBaseAddress_data();
    void findsDeviceByBaseAddress();
    void opensOnceAndScansOnce();
    void namedDeviceServesItsAddress();
    void fallsBackToDevPortWhenPpdevIsNotLoaded();
    void readsBackTheDataRegister();
    void readsTheStatusRegister();
    void failures_data();
    void failures();
    void reopensAVanishedDevice();
    void listsKernelPortsInOrder();
    void updateIsOneTransaction_data();
    void updateIsOneTransaction();
    void ourProgramsTakeTurns();
    void claimTimeoutCannotBeLost_data();
    void claimTimeoutCannotBeLost();
    void refusesWhatIsNoParallelPort_data();
    void refusesWhatIsNoParallelPort();
    // Qt Test reserves this name and calls it before the first test, wherever it is declared. The
    // foreign handler is therefore installed before any LinuxPortIo exists.
    void initTestCase();
    // Slots run in the order they are declared. This one stays last, because it can tell something
    // only after the earlier tests have made ports and timed claims.
    void leavesAnotherLibrarysSignalAlone();
};

void TestLinuxPortIo::findsDeviceByBaseAddress_data()
{
    // The addresses are decimal here: 888 is 0x378 and 632 is 0x278, the forms the error messages
    // use.
    QTest::addColumn<int>("address");
    QTest::addColumn<QString>("device");
    QTest::newRow("LPT 1 is parport0") << 888 << "parport0";
    QTest::newRow("LPT 2 is parport1") << 632 << "parport1";
}

void TestLinuxPortIo::findsDeviceByBaseAddress()
{
    QFETCH(int, address);
    QFETCH(QString, device);
    FakeParportTree tree;
    FakeSyscalls sys;
    LinuxPortIo port(tree.config(), sys);

    QVERIFY(!port.writeData(address, 0x81));

    // Our lock first, then the claim, and both given back.
    const std::string path = tree.dev(device.toStdString());
    const std::string lock = tree.lock(address);
    // The whole log is compared, so an extra call fails the test as surely as a missing one. The
    // lock file appears twice because the first open finds none and the second creates it. The
    // claim lies inside the lock and is released before it. 129 is the written 0x81 in decimal.
    const std::vector<std::string> expected{"open " + path,          "open " + lock,   "open " + lock,
                                            "flock " + lock + " EX", "PPCLAIM " + path, "PPWDATA " + path + " 129",
                                            "PPRELEASE " + path,     "flock " + lock + " UN"};
    QCOMPARE(sys.log, expected);
}

void TestLinuxPortIo::opensOnceAndScansOnce()
{
    FakeParportTree tree;
    FakeSyscalls sys;
    LinuxPortIo port(tree.config(), sys);
    QVERIFY(!port.writeData(888, 1));
    // Later writes neither look the port up again nor reopen it.
    std::filesystem::remove_all(tree.root / "proc");
    QVERIFY(!port.writeData(888, 2));
    QVERIFY(!port.writeData(888, 3));
    // Three writes share one open device, yet each has a claim and a release of its own, so the
    // port is free for other programs between writes.
    QCOMPARE(sys.count("open " + tree.dev("parport0")), 1);
    QCOMPARE(sys.count("open " + tree.lock(888)), 2);  // missing, then made
    QCOMPARE(sys.count("PPCLAIM "), 3);
    QCOMPARE(sys.count("PPRELEASE "), 3);
    QCOMPARE(int(sys.dataRegister[tree.dev("parport0")]), 3);
}

// velmora --lpt1 /dev/parport1: that device serves the address it was given for; others as ever.
void TestLinuxPortIo::namedDeviceServesItsAddress()
{
    FakeParportTree tree;
    FakeSyscalls sys;
    LinuxPortConfig config = tree.config();
    // The kernel's list gives parport1 the base 632, not 0xd010, so this write can reach it only
    // through the map. The write to 888 then shows that an entry in the map leaves the ordinary
    // lookup working.
    config.devices[0xd010] = tree.dev("parport1");
    LinuxPortIo port(config, sys);
    QVERIFY(!port.writeData(0xd010, 0x11));
    QVERIFY(!port.writeData(888, 0x22));
    QCOMPARE(int(sys.dataRegister[tree.dev("parport1")]), 0x11);
    QCOMPARE(int(sys.dataRegister[tree.dev("parport0")]), 0x22);
}

void TestLinuxPortIo::fallsBackToDevPortWhenPpdevIsNotLoaded()
{
    FakeParportTree tree;
    std::filesystem::remove(tree.root / "dev/parport0");  // the kernel lists it, ppdev made no node
    FakeSyscalls sys;
    LinuxPortIo port(tree.config(), sys);

    QVERIFY(!port.writeData(888, 0xFB));
    // 956 is 0x3bc. Unlike 0xcf9 and 0x64, which refusesWhatIsNoParallelPort expects to be
    // refused, this address is accepted although the tree lists no port there.
    QVERIFY(!port.writeData(956, 0x5A));  // no driver knows 0x3bc: written all the same

    QCOMPARE(int(tree.devPortByte(888)), 0xFB);
    QCOMPARE(int(tree.devPortByte(956)), 0x5A);
    // Claiming is a ppdev ioctl, so the way through /dev/port has none. There the port address
    // itself is the file offset, hence @888 in the log.
    QCOMPARE(sys.count("PPCLAIM"), 0);
    QCOMPARE(sys.count("pwrite " + tree.dev("port") + " @888"), 1);
}

void TestLinuxPortIo::readsBackTheDataRegister()
{
    FakeParportTree tree;
    FakeSyscalls sys;
    LinuxPortIo port(tree.config(), sys);
    QVERIFY(!port.writeData(632, 0x42));
    std::uint8_t value = 0;
    QVERIFY(!port.readData(632, value));
    QCOMPARE(int(value), 0x42);
    QCOMPARE(sys.count("PPRDATA " + tree.dev("parport1")), 1);
    // One release belongs to the write and one to the read: reading the data register claims the
    // port as well.
    QCOMPARE(sys.count("PPRELEASE "), 2);
}

// The input lines: PPRSTATUS through ppdev, base + 1 through /dev/port; inside lock and claim.
void TestLinuxPortIo::readsTheStatusRegister()
{
    FakeParportTree tree;
    std::filesystem::remove(tree.root / "dev/parport0");
    {
        // LPT 1's status register, reached through /dev/port.
        std::fstream devPort(tree.root / "dev/port", std::ios::in | std::ios::out | std::ios::binary);
        // The status register lies one above the base address, so for LPT 1 it is 888 + 1 = 889.
        devPort.seekp(889);
        devPort.put(char(0x5F));
    }
    FakeSyscalls sys;
    sys.statusRegister[tree.dev("parport1")] = 0xA8;
    LinuxPortIo port(tree.config(), sys);
    std::uint8_t value = 0;
    QVERIFY(!port.readStatus(632, value));
    QCOMPARE(int(value), 0xA8);
    QCOMPARE(sys.count("PPRSTATUS " + tree.dev("parport1")), 1);
    // value still holds 0xA8 from the first read, so finding 0x5F afterwards proves that this call
    // stored a new byte.
    QVERIFY(!port.readStatus(888, value));
    QCOMPARE(int(value), 0x5F);
    QCOMPARE(sys.count("pread " + tree.dev("port") + " @889"), 1);
    // Two reads but one release: 632 went through ppdev, while 888 has no node and was read
    // through /dev/port without a claim.
    QCOMPARE(sys.count("PPRELEASE "), 1);
    QCOMPARE(sys.count("flock "), 4);  // each read took our lock and gave it back
}

// Each fault gives its message; the fault then clears and the next write reopens and succeeds.
void TestLinuxPortIo::failures_data()
{
    // A fault is a small script of steps separated by "; ". "open X ERR" makes opening that node
    // fail, "unlink X" removes it, "claim blocks" makes the claim sleep, and "IOCTL ERR" makes
    // that ioctl fail.
    QTest::addColumn<int>("address");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");  // {dev} is the fake /dev

    QTest::newRow("permission denied")
        << 888 << "open parport0 EACCES" << int(PortErrorKind::PermissionDenied)
        << "Cannot write to LPT 1 (0x378): {dev}/parport0: Permission denied. "
           "Add your user to the group lp and log in again.";
    // No kernel port has the base 956, so the write goes to /dev/port and the fault is set on that
    // node.
    QTest::newRow("no port at the address")
        << 956 << "open port ENOENT" << int(PortErrorKind::NoPort)
        << "Cannot write to port 0x3bc: no parallel port at this address ({dev}/port: No such file or "
           "directory). Load the drivers with 'sudo modprobe parport_pc ppdev' and check that "
           "/proc/sys/dev/parport/*/base-addr lists 956.";
    // Both steps are needed: with parport1 gone the write turns to /dev/port, and the second step
    // then refuses that too. The message names /dev/port, the last thing tried, but advises
    // loading ppdev.
    QTest::newRow("no ppdev node, no /dev/port access")
        << 632 << "unlink parport1; open port EPERM" << int(PortErrorKind::PermissionDenied)
        << "Cannot write to LPT 2 (0x278): {dev}/port: Operation not permitted. Load the ppdev module with "
           "'sudo modprobe ppdev', add your user to the group lp and log in again.";
    QTest::newRow("busy") << 888 << "claim blocks" << int(PortErrorKind::Busy)
                          << "Cannot write to LPT 1 (0x378): {dev}/parport0: the port is in use by another "
                             "program. Close the other program that uses the port (see 'fuser -v "
                             "{dev}/parport0') and try again.";
    QTest::newRow("i/o error") << 888 << "PPWDATA EIO" << int(PortErrorKind::IoError)
                               << "Cannot write to LPT 1 (0x378): {dev}/parport0: Input/output error. "
                                  "Check the port's card and cable; the next command tries again.";
    QTest::newRow("device gone") << 632 << "PPCLAIM ENODEV" << int(PortErrorKind::DeviceGone)
                                 << "Cannot write to LPT 2 (0x278): {dev}/parport1: No such device. The port "
                                    "has gone; reconnect its card or adapter, and the next command opens it again.";
}

void TestLinuxPortIo::failures()
{
    QFETCH(int, address);
    QFETCH(QString, fault);
    QFETCH(int, kind);
    QFETCH(QString, message);
    FakeParportTree tree;
    FakeSyscalls sys;
    for (const QString& step : fault.split("; ")) {
        const QStringList words = step.split(' ');
        // The last word names the errno. Anything not listed becomes ENODEV, so a row with a new
        // error name needs a new branch here. The unlink and claim steps ignore the value.
        const int err = words.last() == "EACCES" ? EACCES
            : words.last() == "ENOENT"           ? ENOENT
            : words.last() == "EPERM"            ? EPERM
            : words.last() == "EIO"              ? EIO
                                                 : ENODEV;
        if (words[0] == "open")
            sys.openErrno[tree.dev(words[1].toStdString())] = err;
        else if (words[0] == "unlink")
            std::filesystem::remove(tree.dev(words[1].toStdString()));
        else if (words[0] == "claim")
            sys.claimBlocks = true;
        else
            sys.ioctlErrno[words[0].toStdString()] = err;
    }
    LinuxPortIo port(tree.config(), sys);

    const PortResult result = port.writeData(address, 0x01);
    QVERIFY(result);
    QCOMPARE(int(result->kind), kind);
    // The texts are compared whole, so a change of wording in describe() has to be made in the
    // rows as well. {dev} is filled in here because the tree's path is not known when the rows are
    // built.
    QCOMPARE(QString::fromStdString(describe(*result)), message.replace("{dev}", QString::fromStdString(tree.config().devDir)));
    QCOMPARE(sys.openFiles(), 0);  // nothing half-open is kept for the next write

    sys.openErrno.clear();
    sys.ioctlErrno.clear();
    sys.claimBlocks = false;
    // This runs for every row, though only the unlink row has lost parport1.
    tree.addPort("parport1", 632);
    // The same port object is used again: it must recover by itself, without being built anew.
    QVERIFY(!port.writeData(address, 0x02));
}

void TestLinuxPortIo::reopensAVanishedDevice()
{
    FakeParportTree tree;
    FakeSyscalls sys;
    LinuxPortIo port(tree.config(), sys);
    QVERIFY(!port.writeData(888, 0x01));

    // The device is already open from the first write, so the error meets a kept descriptor. The
    // failing write reports DeviceGone and closes it; opening again is left to the next write,
    // which brings the opens to two.
    sys.ioctlErrno["PPCLAIM"] = ENODEV;
    const PortResult gone = port.writeData(888, 0x03);
    QVERIFY(gone);
    QCOMPARE(gone->kind, PortErrorKind::DeviceGone);
    QCOMPARE(sys.count("close " + tree.dev("parport0")), 1);

    sys.ioctlErrno.clear();
    QVERIFY(!port.writeData(888, 0x03));
    QCOMPARE(sys.count("open " + tree.dev("parport0")), 2);
    QCOMPARE(int(sys.dataRegister[tree.dev("parport0")]), 0x03);
}

void TestLinuxPortIo::listsKernelPortsInOrder()
{
    FakeParportTree tree;
    // Added before parport2 and sorting ahead of it as text, this entry shows that the order goes
    // by number: 2 comes before 10.
    tree.addPort("parport10", 0xbc00);
    tree.addPort("parport2", 956);
    // Not ports, or no I/O base: left out, and a huge base does not alias 0x378.
    tree.addPort("parportX", 888);
    // Cut to 32 bits, 0x100000378 would become 0x378, which is 888, and the entry would pass for a
    // second LPT 1.
    tree.addPort("parport3", 0x100000378LL);
    tree.addPort("parport4", -888);
    std::vector<std::pair<std::string, int>> seen;
    for (const auto& port : listKernelPorts(tree.config().procRoot))
        seen.emplace_back(port.name, port.baseAddress);
    const std::vector<std::pair<std::string, int>> expected{
        {"parport0", 888}, {"parport1", 632}, {"parport2", 956}, {"parport10", 0xbc00}};
    QCOMPARE(seen, expected);
}

// A read-modify-write reads, writes and reads back under one lock and one claim, through ppdev and
// /dev/port.
void TestLinuxPortIo::updateIsOneTransaction_data()
{
    QTest::addColumn<bool>("ppdev");
    QTest::addColumn<QStringList>("expected");
    // The start value is 0x81 and the change sets 0x04, so the byte written is 0x85, logged as
    // 133. The second PPRDATA is the read back, still before the release.
    QTest::newRow("ppdev") << true
                           << QStringList{"flock {lock} EX", "PPCLAIM {dev}",    "PPRDATA {dev}",   "PPWDATA {dev} 133",
                                          "PPRDATA {dev}",   "PPRELEASE {dev}", "flock {lock} UN"};
    // Without ppdev there is no claim, so the lock alone spans the three accesses. It is asked for
    // without blocking (NB), unlike in the ppdev row.
    QTest::newRow("/dev/port") << false
                               << QStringList{"flock {lock} EX|NB", "pread {dev} @888", "pwrite {dev} @888",
                                              "pread {dev} @888", "flock {lock} UN"};
}

void TestLinuxPortIo::updateIsOneTransaction()
{
    QFETCH(bool, ppdev);
    QFETCH(QStringList, expected);
    FakeParportTree tree;
    if (!ppdev)
        std::filesystem::remove(tree.root / "dev/parport0");
    FakeSyscalls sys;
    LinuxPortIo port(tree.config(), sys);
    // This write sets the start value and also gets the opens out of the way. With the log cleared
    // after it, what remains is the update alone.
    QVERIFY(!port.writeData(888, 0x81));
    sys.log.clear();

    // No byte can be -1, so a callback that was never run would show.
    int seen = -1;
    std::uint8_t written = 0;
    QVERIFY(!port.updateData(888, [&](std::uint8_t current) { seen = current; return std::uint8_t(current | 0x04); }, written));
    QCOMPARE(seen, 0x81);
    QCOMPARE(int(written), 0x85);
    const QString dev = QString::fromStdString(tree.dev(ppdev ? "parport0" : "port"));
    const QString lock = QString::fromStdString(tree.lock(888));
    QStringList log;
    for (const auto& entry : sys.log)
        log << QString::fromStdString(entry);
    QCOMPARE(log, expected.replaceInStrings("{dev}", dev).replaceInStrings("{lock}", lock));
}

// While one of ours holds the port, another waits for our lock, not in PPCLAIM, and gives up at
// its deadline; once the first is done it gets through.
void TestLinuxPortIo::ourProgramsTakeTurns()
{
    FakeParportTree tree;
    FakeSyscalls sys;
    LinuxPortConfig quick = tree.config();
    // The second port gives up after 100 ms, which keeps the test short; the first keeps the
    // tree's own limit.
    quick.claimTimeout = std::chrono::milliseconds(100);
    LinuxPortIo first(tree.config(), sys);
    LinuxPortIo second(quick, sys);

    PortResult waited;
    int claimsWhileHeld = 0;
    std::uint8_t written = 0;
    // The callback runs between the first port's read and its write, while that port holds lock
    // and claim. The second write is made from inside it, on the same thread, so it cannot succeed
    // and has to end by its own deadline.
    QVERIFY(!first.updateData(888, [&](std::uint8_t current) {
        const int claims = sys.count("PPCLAIM ");
        waited = second.writeData(888, 0x40);
        claimsWhileHeld = sys.count("PPCLAIM ") - claims;
        return std::uint8_t(current | 0x01);
    }, written));
    QVERIFY(waited);
    QCOMPARE(waited->kind, PortErrorKind::Busy);
    // Had the second port gone on to PPCLAIM before giving up, the count would have risen while
    // the callback ran.
    QCOMPARE(claimsWhileHeld, 0);
    QVERIFY(!second.writeData(888, 0x40));
    QCOMPARE(int(sys.dataRegister[tree.dev("parport0")]), 0x40);
}

// A claim that sleeps is ended at the deadline even when the timer's first expiry came before
// the claim was entered, and from whichever thread the write comes.
void TestLinuxPortIo::claimTimeoutCannotBeLost_data()
{
    // The four rows are all the combinations of the two flags.
    QTest::addColumn<bool>("firesEarly");
    QTest::addColumn<bool>("otherThread");
    QTest::newRow("on time") << false << false;
    QTest::newRow("fired before the claim") << true << false;
    QTest::newRow("second thread") << false << true;
    QTest::newRow("second thread, fired before the claim") << true << true;
}

void TestLinuxPortIo::claimTimeoutCannotBeLost()
{
    QFETCH(bool, firesEarly);
    QFETCH(bool, otherThread);
    FakeParportTree tree;
    FakeSyscalls sys;
    LinuxPortConfig config = tree.config();
    config.claimTimeout = std::chrono::milliseconds(200);
    LinuxPortIo port(config, sys);
    QVERIFY(!port.writeData(888, 0x01));  // the first thread has made its timer

    // Set after the first write, which has to succeed. From here on a claim sleeps until a signal
    // interrupts it or the fake gives up.
    sys.claimBlocks = true;
    sys.timerFiresEarly = firesEarly;
    PortResult result;
    auto write = [&] { result = port.writeData(888, 0x02); };
    QElapsedTimer clock;
    clock.start();
    // join() returns after the write has ended, so result, which the lambda fills by reference,
    // can be read below without a lock.
    if (otherThread)
        std::thread(write).join();
    else
        write();
    QVERIFY(result);
    QCOMPARE(result->kind, PortErrorKind::Busy);  // ETIME would mean the fake gave up after 3 s
    // Its 200 ms limit, with room for a busy machine; a wait that lost its limit runs to the
    // fake's own 3 s (or to the holder's release) and is caught.
    QVERIFY2(clock.elapsed() < 2500, qPrintable(QString::number(clock.elapsed())));
}

// Nothing is opened for an address that only /dev/port could reach, or for a file that is no
// ppdev device; such a file is closed before any ioctl.
void TestLinuxPortIo::refusesWhatIsNoParallelPort_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QStringList>("expected");
    // An empty list means no system call at all: the address is refused before anything is opened,
    // the lock file included.
    QTest::newRow("reset control register") << 0xcf9 << "" << "no parallel port is known at 0xcf9" << QStringList{};
    QTest::newRow("keyboard controller") << 0x64 << "" << "io=0x64 irq=none" << QStringList{};
    // Here the address is a good one and the file is at fault. It takes an open to find that out,
    // so the log holds that open and the close.
    QTest::newRow("plain file as device") << 888 << "notaport" << "not a parallel port device (ppdev)"
                                          << QStringList{"open {dev}", "close {dev}"};
}

void TestLinuxPortIo::refusesWhatIsNoParallelPort()
{
    QFETCH(int, address);
    QFETCH(QString, device);
    QFETCH(QString, reason);
    QFETCH(QStringList, expected);
    FakeParportTree tree;
    FakeSyscalls sys;
    LinuxPortConfig config = tree.config();
    if (!device.isEmpty()) {
        // The temporary stream creates an empty file and closes it at the end of the statement.
        std::ofstream(tree.dev(device.toStdString()));
        config.fixedDevice = tree.dev(device.toStdString());
    }
    LinuxPortIo port(config, sys);
    const PortResult result = port.writeData(address, 0x0e);
    QVERIFY(result);
    QCOMPARE(result->kind, PortErrorKind::NoPort);
    QVERIFY2(QString::fromStdString(describe(*result)).contains(reason), describe(*result).c_str());
    QStringList log;
    for (const auto& entry : sys.log)
        log << QString::fromStdString(entry);
    QCOMPARE(log, expected.replaceInStrings("{dev}", QString::fromStdString(config.fixedDevice)));
    // The mask folds the address into the range 0 to 0x3ff: 0x64 and 888 stay as they are, 0xcf9
    // becomes 0xf9. The byte there must still be 0, not the 0x0e that was asked for.
    QCOMPARE(tree.devPortByte(address & 0x3ff), 0);
}

namespace {
// Its body does not matter, only its address, which the last test compares. It has C linkage
// because sigaction takes a C function pointer.
extern "C" void otherLibrarysHandler(int) {}
}

// Another library's handler on the first signal we would pick stays; we take the next free one.
void TestLinuxPortIo::initTestCase()
{
    struct sigaction action {};
    action.sa_handler = otherLibrarysHandler;
    sigemptyset(&action.sa_mask);
    // The number must be the first one LinuxPortIo would try, and the same as in
    // leavesAnotherLibrarysSignalAlone; otherwise the two never meet and the test proves nothing.
    // If this check fails, Qt Test runs none of the tests.
    QCOMPARE(sigaction(SIGRTMIN + 4, &action, nullptr), 0);
}

void TestLinuxPortIo::leavesAnotherLibrarysSignalAlone()
{
    struct sigaction now {};
    // With a null new action, sigaction changes nothing and just reports the handler in place.
    QCOMPARE(sigaction(SIGRTMIN + 4, nullptr, &now), 0);
    QVERIFY(now.sa_handler == otherLibrarysHandler);
}

// No application object is created, so the tests here cannot count on a Qt event loop.
QTEST_APPLESS_MAIN(TestLinuxPortIo)
#include "tst_linuxportio.moc"
