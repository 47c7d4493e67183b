#include "fakeparporttree.h"
#include "fakesyscalls.h"
#include "linuxportio.h"

#include <QtTest>

#include <cerrno>
#include <filesystem>

using namespace velmora;

class TestLinuxPortIo : public QObject {
    Q_OBJECT
private slots:
    void findsDeviceByBaseAddress_data();
    void findsDeviceByBaseAddress();
    void opensOnceAndScansOnce();
    void fallsBackToDevPortWhenPpdevIsNotLoaded();
    void readsBackTheDataRegister();
    void failures_data();
    void failures();
    void reopensAVanishedDevice();
    void listsKernelPortsInOrder();
};

void TestLinuxPortIo::findsDeviceByBaseAddress_data()
{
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

    const std::string path = tree.dev(device.toStdString());
    const std::vector<std::string> expected{"open " + path, "PPCLAIM " + path, "PPWDATA " + path + " 129",
                                            "PPRELEASE " + path};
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
    QCOMPARE(sys.count("open "), 1);
    QCOMPARE(sys.count("PPCLAIM "), 3);
    QCOMPARE(sys.count("PPRELEASE "), 3);
    QCOMPARE(int(sys.dataRegister[tree.dev("parport0")]), 3);
}

void TestLinuxPortIo::fallsBackToDevPortWhenPpdevIsNotLoaded()
{
    FakeParportTree tree;
    std::filesystem::remove(tree.root / "dev/parport0");  // the kernel lists it, ppdev made no node
    FakeSyscalls sys;
    LinuxPortIo port(tree.config(), sys);

    QVERIFY(!port.writeData(888, 0xFB));
    QVERIFY(!port.writeData(956, 0x5A));  // no driver knows 0x3bc: written all the same

    QCOMPARE(int(tree.devPortByte(888)), 0xFB);
    QCOMPARE(int(tree.devPortByte(956)), 0x5A);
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
    QCOMPARE(sys.count("PPRELEASE "), 2);
}

// Each fault gives its message; the fault then clears and the next write reopens and succeeds.
void TestLinuxPortIo::failures_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");  // {dev} is the fake /dev

    QTest::newRow("permission denied")
        << 888 << "open parport0 EACCES" << int(PortErrorKind::PermissionDenied)
        << "Cannot write to LPT 1 (0x378): {dev}/parport0: Permission denied. "
           "Add your user to the group lp and log in again.";
    QTest::newRow("no port at the address")
        << 956 << "open port ENOENT" << int(PortErrorKind::NoPort)
        << "Cannot write to port 0x3bc: no parallel port at this address ({dev}/port: No such file or "
           "directory). Load the drivers with 'sudo modprobe parport_pc ppdev' and check that "
           "/proc/sys/dev/parport/*/base-addr lists 956.";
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
    QCOMPARE(QString::fromStdString(describe(*result)), message.replace("{dev}", QString::fromStdString(tree.config().devDir)));
    QCOMPARE(sys.openFiles(), 0);  // nothing half-open is kept for the next write

    sys.openErrno.clear();
    sys.ioctlErrno.clear();
    sys.claimBlocks = false;
    tree.addPort("parport1", 632);
    QVERIFY(!port.writeData(address, 0x02));
}

void TestLinuxPortIo::reopensAVanishedDevice()
{
    FakeParportTree tree;
    FakeSyscalls sys;
    LinuxPortIo port(tree.config(), sys);
    QVERIFY(!port.writeData(888, 0x01));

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
    tree.addPort("parport10", 0xbc00);
    tree.addPort("parport2", 956);
    std::vector<std::pair<std::string, int>> seen;
    for (const auto& port : listKernelPorts(tree.config().procRoot))
        seen.emplace_back(port.name, port.baseAddress);
    const std::vector<std::pair<std::string, int>> expected{
        {"parport0", 888}, {"parport1", 632}, {"parport2", 956}, {"parport10", 0xbc00}};
    QCOMPARE(seen, expected);
}

QTEST_APPLESS_MAIN(TestLinuxPortIo)
#include "tst_linuxportio.moc"
