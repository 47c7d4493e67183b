/*
 * Checks how the relay window picks its two printer ports, from the command line to the bytes
 * written. The table-driven options and ports tests run parseWindowOptions on a word list, and
 * ports then passes the parsed WindowPorts to resolveWindowPorts with a made-up kernel list. Both
 * functions return an empty optional to carry on or an exit status to stop, which the tables show
 * as -1, 0 or 2. The last test skips parsing and clicks through a real window built on two given
 * addresses.
 */
#include "commandline.h"
#include "hexwrites.h"
#include "memoryportio.h"
#include "program.h"
#include "tform1.h"

#include <QAction>
#include <QToolButton>
#include <QtTest>

#include <sstream>

using namespace velmora;

class TestCommandLine : public QObject {
    Q_OBJECT
private slots:
    void options_data();
    void options();
    void ports_data();
    void ports();
    void windowWritesToTheChosenPorts();
};

void TestCommandLine::options_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<int>("status");  // -1: the window opens
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("lpt1");
    QTest::addColumn<QString>("lpt2");
    QTest::newRow("none") << "" << -1 << "" << "888" << "632";
    QTest::newRow("a card's address") << "--lpt1 0xd010" << -1 << "" << "53264" << "632";
    QTest::newRow("a device") << "--lpt2=/dev/parport1" << -1 << "" << "888" << "/dev/parport1";
    // The words lpt1 and lpt2 stand for fixed addresses, 888 and 632, not for whatever the other
    // option has just set, so a swap works in one command.
    QTest::newRow("swapped") << "--lpt1 lpt2 --lpt2 lpt1" << -1 << "" << "632" << "888";
    // Qt's options must pass in both forms, joined by = and as two words; offscreen must not count
    // as an unexpected argument.
    QTest::newRow("Qt's own options") << "-platform offscreen --lpt2 956 -style=fusion" << -1 << "" << "888" << "956";
    QTest::newRow("sharing the port") << "--follow --lpt2 0x3bc" << -1 << "" << "888" << "956";
    QTest::newRow("help") << "--help" << 0 << "Usage: velmora [--lpt1 PORT] [--lpt2 PORT]" << "" << "";
    QTest::newRow("version") << "-V" << 0 << "velmora " VELMORA_VERSION << "" << "";
    QTest::newRow("unknown option") << "--bogus" << 2 << "unknown option '--bogus'" << "" << "";
    QTest::newRow("argument") << "lpt2" << 2 << "unexpected argument 'lpt2'" << "" << "";
    QTest::newRow("no port") << "--lpt1" << 2 << "option --lpt1 needs a port" << "" << "";
    QTest::newRow("bad port") << "--lpt2 lpt3" << 2 << "--lpt2: a port is lpt1, lpt2" << "" << "";
    // A value starting with a hyphen is still taken as the port of --lpt1 and rejected as such,
    // not reported as an unknown option.
    QTest::newRow("signed address") << "--lpt1 -0x378" << 2 << "not '-0x378'" << "" << "";
}

void TestCommandLine::options()
{
    QFETCH(QString, args);
    QFETCH(int, status);
    QFETCH(QString, output);
    QFETCH(QString, lpt1);
    QFETCH(QString, lpt2);
    std::vector<std::string> words;
    // Without SkipEmptyParts a blank args column would give one empty word instead of no words.
    for (const QString& word : args.split(' ', Qt::SkipEmptyParts))
        words.push_back(word.toStdString());
    WindowPorts ports;
    std::ostringstream out, err;
    const auto result = parseWindowOptions(words, ports, out, err);
    QCOMPARE(result.value_or(-1), status);
    // Usage errors are printed to err, while help and version text goes to out.
    const QString printed = QString::fromStdString(status == 2 ? err.str() : out.str());
    QVERIFY2(printed.contains(output), qPrintable(printed));
    if (status == 2)
        QVERIFY(printed.startsWith("velmora: ") && printed.contains("velmora --help") && out.str().empty());
    // A device path wins over the address, and addresses are shown in decimal: 0xd010 is compared
    // as 53264.
    auto shown = [](const PortTarget& t) { return t.device.empty() ? QString::number(t.address) : QString::fromStdString(t.device); };
    if (status == -1) {
        QCOMPARE(shown(ports.lpt1), lpt1);
        QCOMPARE(shown(ports.lpt2), lpt2);
        QCOMPARE(ports.follow, args.contains("--follow"));
    }
}

// As velmoractl: an address must be a parallel port, a device a ppdev device the kernel lists.
void TestCommandLine::ports_data()
{
    QTest::addColumn<QString>("lpt1");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("address");
    QTest::addColumn<QString>("message");
    QTest::newRow("card the kernel lists") << "0xd010" << -1 << 0xd010 << "";
    // 0x3bc is accepted although the kernel list in ports() lacks it.
    QTest::newRow("third standard base") << "0x3bc" << -1 << 0x3bc << "";
    QTest::newRow("device") << "/dev/parport2" << -1 << 0xd010 << "";
    QTest::newRow("chipset register") << "0xcf9" << 2 << 0 << "--lpt1: no parallel port is known at 0xcf9";
    QTest::newRow("not a ppdev device") << "/dev/zero" << 2 << 0 << "--lpt1: /dev/zero is not a parallel port device";
    QTest::newRow("device the kernel does not list") << "/dev/parport7" << 2 << 0 << "no base address for /dev/parport7";
}

void TestCommandLine::ports()
{
    QFETCH(QString, lpt1);
    QFETCH(int, status);
    QFETCH(int, address);
    QFETCH(QString, message);
    WindowPorts ports;
    std::ostringstream out, err;
    // Parsing accepts every row, even 0xcf9 and /dev/zero; the refusals come from
    // resolveWindowPorts.
    QVERIFY(!parseWindowOptions({"--lpt1", lpt1.toStdString()}, ports, out, err));
    // /dev/parport2 gets its address 0xd010 from this list.
    const std::vector<KernelPort> kernel{{"parport0", 888}, {"parport1", 632}, {"parport2", 0xd010}};
    // Accepts by prefix alone, so /dev/parport7 passes here and fails only for want of a list
    // entry.
    const auto check = [](const std::string& path) {
        return path.rfind("/dev/parport", 0) == 0 ? std::string() : path + " is not a parallel port device";
    };
    QCOMPARE(resolveWindowPorts(ports, kernel, check, err).value_or(-1), status);
    QVERIFY2(QString::fromStdString(err.str()).contains(message), err.str().c_str());
    if (status == -1)
        QCOMPARE(ports.lpt1.address, address);
}

// The menu still says "LPT 1" and "LPT 2"; the bytes go to the chosen addresses, and a failure
// names the real one.
void TestCommandLine::windowWritesToTheChosenPorts()
{
    FailingPortIo port(PortError{PortErrorKind::IoError, PortOperation::Write, 0, "/dev/parport2", "Input/output error", ""});
    // With failing off, the writes are recorded in port.writes for the comparison below.
    port.failing = false;
    Program program(port, 0xd010, 0x3bc);
    program.form1().show();
    QVERIFY(QTest::qWaitForWindowExposed(&program.form1()));
    auto* lpt2 = program.form1().findChild<QAction*>("LPT21");
    QCOMPARE(lpt2->text(), QStringLiteral("LPT 2"));
    QTest::mouseClick(program.form1().findChild<QToolButton*>("SpeedButton1"), Qt::LeftButton);
    // Switching between the two clicks sends the first byte to 0xd010 (53264) and the second to
    // 0x3bc (956).
    lpt2->trigger();
    QTest::mouseClick(program.form1().findChild<QToolButton*>("SpeedButton9"), Qt::LeftButton);
    QCOMPARE(hexWrites(port.writes), QStringLiteral("53264:01 956:FF"));
    QCOMPARE(QString::fromStdString(portName(0xd010)), QStringLiteral("port 0xd010"));
}

// The windows are widgets and need the application object this macro creates.
QTEST_MAIN(TestCommandLine)
#include "tst_commandline.moc"
