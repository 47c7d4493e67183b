#include "boards/boardname.h"
#include "boards/boardportio.h"
#include "boards/i2c/i2cname.h"
#include "memoryboard.h"

#include <QtTest>

using namespace velmora;

class TestBoardName : public QObject {
    Q_OBJECT
private slots:
    void names_data();
    void names();
    void hidSerials_data();
    void hidSerials();
    void i2cSpellings_data();
    void i2cSpellings();
    void channelCounts_data();
    void channelCounts();
    void frameGaps_data();
    void frameGaps();
    void windowAdapterKeysBoardsWithoutAddress();
};

// Every spelling of a board that every program takes, and what each is refused with.
void TestBoardName::names_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("parsed");  // kind|field, or the refusal's words
    QTest::newRow("lpt1") << "lpt1" << "parallel 888";
    QTest::newRow("LPT2") << "LPT2" << "parallel 632";
    QTest::newRow("address") << "0xd010" << "parallel 53264";
    QTest::newRow("decimal address") << "956" << "parallel 956";
    QTest::newRow("ppdev device") << "/dev/parport1" << "parallel /dev/parport1";
    QTest::newRow("hid") << "hid" << "hid (only)";
    QTest::newRow("hid serial") << "hid:VLM01" << "hid VLM01";
    QTest::newRow("hid short serial") << "hid:A" << "hid A";
    QTest::newRow("hid escaped serial") << "hid:AB%01" << "hid AB%01";
    QTest::newRow("hid by USB port") << "hid:usb-1-2" << "hid at 1-2";
    QTest::newRow("hid by USB port behind hubs") << "hid:usb-3-10.4.2" << "hid at 3-10.4.2";
    QTest::newRow("hid serial like a USB port") << "hid:usb-1" << "hid usb-1";
    QTest::newRow("hid by USB port, no port") << "hid:usb-1-" << "refused: such as hid:usb-1-2";
    QTest::newRow("hid by USB port, port 0") << "hid:usb-1-0" << "refused: not 'hid:usb-1-0'";
    QTest::newRow("hid by USB port, interface") << "hid:usb-1-2:1.0" << "refused: not 'hid:usb-1-2:1.0'";
    QTest::newRow("hid by USB port, a path") << "hid:usb-1-2/../x" << "refused: hid:usb- takes";
    QTest::newRow("hid by USB port, 8 tiers") << "hid:usb-1-1.1.1.1.1.1.1.1" << "refused: hid:usb- takes";
    QTest::newRow("serial") << "serial:/dev/ttyUSB0" << "serial /dev/ttyUSB0";
    QTest::newRow("ftdi, the only one") << "ftdi" << "ftdi (only)";
    QTest::newRow("ftdi serial") << "ftdi:A50285BI" << "ftdi A50285BI";
    QTest::newRow("ftdi serial with - and _") << "ftdi:RLY-8_01" << "ftdi RLY-8_01";
    QTest::newRow("ftdi longest serial") << "ftdi:" + QString(64, 'F') << "ftdi " + QString(64, 'F');
    QTest::newRow("serial by id") << "serial:/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0"
                                  << "serial /dev/serial/by-id/usb-1a86_USB_Serial-if00-port0";
    QTest::newRow("sim") << "sim" << "sim sim";
    QTest::newRow("sim named") << "sim:kitchen" << "sim kitchen";
    QTest::newRow("sim named with - and _") << "sim:a-b_C9" << "sim a-b_C9";
    QTest::newRow("gpio offsets") << "gpio:gpiochip0:17,27,22" << "gpio gpiochip0 17,27,22";
    QTest::newRow("gpio names, active-low") << "gpio:pinctrl-bcm2835:GPIO26,GPIO20,GPIO21:active-low"
                                            << "gpio pinctrl-bcm2835 GPIO26,GPIO20,GPIO21 active-low";
    QTest::newRow("gpio device") << "gpio:/dev/gpiochip1:0" << "gpio /dev/gpiochip1 0";
    QTest::newRow("gpio label with a colon") << "gpio:INT34C5:00:3,4" << "gpio INT34C5:00 3,4";
    QTest::newRow("gpio eight lines") << "gpio:cp2112_gpio:0,1,2,3,4,5,6,7" << "gpio cp2112_gpio 0,1,2,3,4,5,6,7";
    QTest::newRow("gpio nine lines") << "gpio:gpiochip0:1,2,3,4,5,6,7,8,9" << "refused: a GPIO board has 1 to 8 lines, one a channel, not 9";
    QTest::newRow("gpio no lines") << "gpio:gpiochip0" << "refused: gpio: takes CHIP:LINES or CHIP:LINES:active-low";
    QTest::newRow("gpio flag, no lines") << "gpio:gpiochip0:active-low" << "refused: not 'gpio:gpiochip0'";
    QTest::newRow("gpio empty line") << "gpio:gpiochip0:17,,27" << "refused: a line is missing in '17,,27'";
    QTest::newRow("gpio line twice") << "gpio:gpiochip0:17,17" << "refused: GPIO line 17 is named twice";
    QTest::newRow("gpio other device") << "gpio:/dev/ttyUSB0:1" << "refused: a GPIO chip's device is /dev/gpiochipN, not '/dev/ttyUSB0'";
    QTest::newRow("gpio leading zero") << "gpio:gpiochip0:017" << "refused: without leading zeros, not '017'";
    QTest::newRow("gpio space in a line") << "gpio:gpiochip0:GPIO 17" << "refused: not 'GPIO 17'";
    QTest::newRow("gpio no chip") << "gpio::17" << "refused: gpio: takes CHIP:LINES";
    QTest::newRow("i2c mcp23008") << "i2c:1:0x20:mcp23008" << "i2c bus 1 address 32 mcp23008";
    QTest::newRow("i2c mcp23017, active-low") << "i2c:0:0x27:mcp23017:active-low" << "i2c bus 0 address 39 mcp23017 active-low";
    QTest::newRow("i2c pca9554") << "i2c:1:0x38:pca9554" << "i2c bus 1 address 56 pca9554";
    QTest::newRow("i2c tca6408") << "i2c:1:0x21:tca6408" << "i2c bus 1 address 33 tca6408";
    QTest::newRow("i2c pcf8574 active-low") << "i2c:11:0x3f:pcf8574:active-low" << "i2c bus 11 address 63 pcf8574 active-low";
    QTest::newRow("i2c bus device, decimal address") << "i2c:/dev/i2c-1:32:mcp23008" << "i2c bus 1 address 32 mcp23008";
    QTest::newRow("i2c lowest address") << "i2c:1:0x03:pcf8574" << "i2c bus 1 address 3 pcf8574";
    QTest::newRow("i2c highest address") << "i2c:1:0x77:pcf8574" << "i2c bus 1 address 119 pcf8574";
    QTest::newRow("i2c reserved address") << "i2c:1:0x02:pcf8574" << "refused: an I2C device's address is 0x03 to 0x77";
    QTest::newRow("i2c address beyond 7 bits") << "i2c:1:0x78:pcf8574" << "refused: not '0x78'";
    QTest::newRow("i2c address, three hex digits") << "i2c:1:0x020:pcf8574" << "refused: not '0x020'";
    QTest::newRow("i2c address, leading zero") << "i2c:1:032:pcf8574" << "refused: not '032'";
    QTest::newRow("i2c address, not a number") << "i2c:1:0xzz:pcf8574" << "refused: not '0xzz'";
    QTest::newRow("i2c unknown chip") << "i2c:1:0x20:mcp23s08" << "refused: mcp23008, mcp23017 (its port A), pca9554, tca6408 or pcf8574, not 'mcp23s08'";
    QTest::newRow("i2c upper-case chip") << "i2c:1:0x20:MCP23008" << "refused: not 'MCP23008'";
    QTest::newRow("i2c bus a path") << "i2c:/dev/ttyUSB0:0x20:mcp23008" << "refused: an I2C bus is its number N or /dev/i2c-N";
    QTest::newRow("i2c bus, leading zero") << "i2c:01:0x20:mcp23008" << "refused: not '01'";
    QTest::newRow("i2c bus negative") << "i2c:-1:0x20:mcp23008" << "refused: not '-1'";
    QTest::newRow("i2c no chip") << "i2c:1:0x20" << "refused: i2c: takes BUS:ADDRESS:CHIP";
    QTest::newRow("i2c other flag") << "i2c:1:0x20:mcp23008:active-high" << "refused: the last field is active-low, not 'active-high'";
    QTest::newRow("i2c too many fields") << "i2c:1:0x20:mcp23008:active-low:x" << "refused: i2c: takes BUS:ADDRESS:CHIP";
    QTest::newRow("i2c empty") << "i2c:" << "refused: i2c: takes BUS:ADDRESS:CHIP";
    QTest::newRow("modbus rtu") << "modbus:/dev/ttyUSB0:1" << "modbus /dev/ttyUSB0 9600 8N1 unit 1 first 0";
    QTest::newRow("modbus rtu, first") << "modbus:/dev/ttyUSB0:2:8" << "modbus /dev/ttyUSB0 9600 8N1 unit 2 first 8";
    QTest::newRow("modbus rtu, baud") << "modbus:/dev/ttyUSB0@19200:1" << "modbus /dev/ttyUSB0 19200 8N1 unit 1 first 0";
    QTest::newRow("modbus rtu, frame") << "modbus:/dev/ttyUSB0@9600,8E1:247:65535"
                                       << "modbus /dev/ttyUSB0 9600 8E1 unit 247 first 65535";
    QTest::newRow("modbus rtu, 7O2") << "modbus:/dev/ttyS1@115200,7O2:3" << "modbus /dev/ttyS1 115200 7O2 unit 3 first 0";
    QTest::newRow("modbus rtu, by-path with colons")
        << "modbus:/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0:5:16"
        << "modbus /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0 9600 8N1 unit 5 first 16";
    QTest::newRow("modbus tcp") << "modbus-tcp:192.0.2.7:1" << "modbus-tcp 192.0.2.7 502 unit 1 first 0";
    QTest::newRow("modbus tcp, port") << "modbus-tcp:relays.local:1502:3" << "modbus-tcp relays.local 1502 unit 3 first 0";
    QTest::newRow("modbus tcp, first") << "modbus-tcp:192.0.2.7:502:1:8" << "modbus-tcp 192.0.2.7 502 unit 1 first 8";
    QTest::newRow("modbus tcp, ipv6") << "modbus-tcp:[2001:db8::7]:1" << "modbus-tcp 2001:db8::7 502 unit 1 first 0";
    QTest::newRow("modbus tcp, ipv6, all") << "modbus-tcp:[::1]:5020:17:100" << "modbus-tcp ::1 5020 unit 17 first 100";
    QTest::newRow("modbus tcp, unit 255") << "modbus-tcp:192.0.2.7:255" << "modbus-tcp 192.0.2.7 502 unit 255 first 0";
    QTest::newRow("modbus rtu, unit 0") << "modbus:/dev/ttyUSB0:0" << "refused: unit 0 is Modbus's broadcast";
    QTest::newRow("modbus tcp, unit 0") << "modbus-tcp:192.0.2.7:502:0" << "refused: unit 0 is Modbus's broadcast";
    QTest::newRow("modbus rtu, unit 248") << "modbus:/dev/ttyUSB0:248" << "refused: from 1 to 247, not '248'";
    QTest::newRow("modbus rtu, unit 255") << "modbus:/dev/ttyUSB0:255" << "refused: from 1 to 247, not '255'";
    QTest::newRow("modbus rtu, unit 01") << "modbus:/dev/ttyUSB0:01" << "refused: not '01'";
    QTest::newRow("modbus rtu, no unit") << "modbus:/dev/ttyUSB0" << "refused: modbus: takes DEVICE:UNIT";
    QTest::newRow("modbus rtu, relative") << "modbus:ttyUSB0:1" << "refused: the path of the RS-485 adapter's serial port";
    QTest::newRow("modbus rtu, odd baud") << "modbus:/dev/ttyUSB0@12345:1" << "refused: not '12345'";
    QTest::newRow("modbus rtu, bad frame") << "modbus:/dev/ttyUSB0@9600,8X1:1" << "refused: not '9600,8X1'";
    QTest::newRow("modbus rtu, first too big") << "modbus:/dev/ttyUSB0:1:65536" << "refused: from 0 to 65535";
    QTest::newRow("modbus tcp, no unit") << "modbus-tcp:192.0.2.7" << "refused: modbus-tcp: takes HOST:UNIT";
    QTest::newRow("modbus tcp, bare ipv6") << "modbus-tcp:2001:db8::7:1" << "refused: an IPv6 address goes in brackets";
    QTest::newRow("modbus tcp, port 0") << "modbus-tcp:192.0.2.7:0:1" << "refused: a Modbus TCP port is a whole number";
    QTest::newRow("modbus tcp, host with a slash") << "modbus-tcp:a/b:1" << "refused: a name or an IPv4 address";
    QTest::newRow("modbus tcp, empty host") << "modbus-tcp::1" << "refused: not ''";
    QTest::newRow("modbus tcp, bad brackets") << "modbus-tcp:[zz::1]:1" << "refused: hexadecimal groups";
    QTest::newRow("modbus tcp, five fields") << "modbus-tcp:h:502:1:8:9" << "refused: modbus-tcp: takes HOST:UNIT";
    QTest::newRow("hid serial too long") << "hid:ABCDEF" << "refused: a HID relay board's serial is 1 to 5";
    QTest::newRow("hid empty serial") << "hid:" << "refused: not ''";
    QTest::newRow("hid serial with a slash") << "hid:../x" << "refused: not '../x'";
    QTest::newRow("hid serial, escaped letter") << "hid:%41" << "refused: not '%41'";
    QTest::newRow("hid serial, escaped zero") << "hid:A%00" << "refused: not 'A%00'";
    QTest::newRow("hid serial, half escape") << "hid:A%4" << "refused: not 'A%4'";
    QTest::newRow("serial relative") << "serial:ttyUSB0" << "refused: serial: takes the path of the board's serial port";
    QTest::newRow("serial empty") << "serial:" << "refused: not ''";
    QTest::newRow("ftdi empty serial") << "ftdi:" << "refused: an FTDI board's serial is 1 to 64";
    QTest::newRow("ftdi serial too long") << "ftdi:" + QString(65, 'F') << "refused: an FTDI board's serial";
    QTest::newRow("ftdi serial a path") << "ftdi:../x" << "refused: not '../x'";
    QTest::newRow("ftdi serial with a space") << "ftdi:A B" << "refused: not 'A B'";
    QTest::newRow("ftdi device path") << "ftdi:/dev/ttyUSB0" << "refused: not '/dev/ttyUSB0'";
    QTest::newRow("upper-case ftdi") << "FTDI" << "refused: not 'FTDI'";
    QTest::newRow("ftdi without colon") << "ftdiA5" << "refused: an FTDI bit-bang board ftdi or ftdi:SERIAL";
    QTest::newRow("sim path") << "sim:../../etc/passwd" << "refused: a simulated board's name is 1 to 32";
    QTest::newRow("sim empty") << "sim:" << "refused: not ''";
    QTest::newRow("sim too long") << "sim:" + QString(33, 'a') << "refused: a simulated board's name";
    QTest::newRow("sim dot") << "sim:." << "refused: not '.'";
    QTest::newRow("unknown") << "usb" << "refused: a port is lpt1, lpt2, an I/O address (0x378, 888), a device "
                                         "(/dev/parport0), hid, hid:SERIAL, serial:DEVICE, sim or sim:NAME, not 'usb'";
    QTest::newRow("upper-case hid") << "HID" << "refused: not 'HID'";
}

void TestBoardName::names()
{
    QFETCH(QString, text);
    QFETCH(QString, parsed);
    std::string why;
    const auto name = parseBoardName(text.toStdString(), &why);
    if (parsed.startsWith("refused: ")) {
        QVERIFY(!name);
        QVERIFY2(QString::fromStdString(why).contains(parsed.mid(9)), why.c_str());
        return;
    }
    QVERIFY2(name, why.c_str());
    QString shown;
    switch (name->kind) {
    case BoardKind::Parallel:
        shown = "parallel " + (name->port.device.empty() ? QString::number(name->port.address) : QString::fromStdString(name->port.device));
        break;
    case BoardKind::Hid:
        shown = !name->usbPort.empty() ? "hid at " + QString::fromStdString(name->usbPort)
            : "hid " + (name->serial.empty() ? QStringLiteral("(only)") : QString::fromStdString(name->serial));
        break;
    case BoardKind::Serial: shown = "serial " + QString::fromStdString(name->device); break;
    case BoardKind::Ftdi: shown = "ftdi " + (name->serial.empty() ? QStringLiteral("(only)") : QString::fromStdString(name->serial)); break;
    case BoardKind::Simulated: shown = "sim " + QString::fromStdString(name->sim); break;
    case BoardKind::Gpio:
        shown = "gpio " + QString::fromStdString(name->gpio.chip) + " ";
        for (std::size_t i = 0; i < name->gpio.lines.size(); ++i)
            shown += (i ? "," : "") + QString::fromStdString(name->gpio.lines[i]);
        shown += name->gpio.activeLow ? " active-low" : "";
        break;
    case BoardKind::I2c:
        shown = QString("i2c bus %1 address %2 %3%4")
                    .arg(name->i2c.bus)
                    .arg(name->i2c.address)
                    .arg(QString::fromStdString(i2cChipName(name->i2c.chip)), name->i2c.activeLow ? " active-low" : "");
        break;
    case BoardKind::Modbus: {
        const ModbusTarget& m = name->modbus;
        shown = m.tcp ? "modbus-tcp " + QString::fromStdString(m.host) + " " + QString::number(m.port)
                      : "modbus " + QString::fromStdString(m.device) + " " + QString::number(m.baud) + " "
                            + QString::number(m.dataBits) + QChar(m.parity) + QString::number(m.stopBits);
        shown += " unit " + QString::number(m.unit) + " first " + QString::number(m.first);
        break;
    }
    }
    QCOMPARE(shown, parsed);
    QCOMPARE(name->channels, 8);
    // Written back, a name reads as itself.
    QCOMPARE(parseBoardName(boardNameText(*name)), name);
    // An I2C board has one spelling (i2cSpellings).
    if (!text.startsWith("LPT") && text != "956" && name->kind != BoardKind::I2c)
        QCOMPARE(QString::fromStdString(boardNameText(*name)), text == "0xd010" ? "0xd010" : text);
}

void TestBoardName::hidSerials_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("letters and digits") << QByteArray("VLM01") << "VLM01";
    QTest::newRow("ends at a zero byte") << QByteArray("AB\0CD", 5) << "AB";
    QTest::newRow("dash and underscore") << QByteArray("a-b_c") << "a-b_c";
    QTest::newRow("others escaped") << QByteArray("A/\x01 .") << "A%2F%01%20%2E";
    QTest::newRow("high bytes") << QByteArray("\xff\x80") << "%FF%80";
}

void TestBoardName::hidSerials()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(hidSerialText(bytes.toStdString())), text);
    const auto back = hidSerialBytes(text.toStdString());
    QVERIFY(back);
    QCOMPARE(QByteArray::fromStdString(*back), bytes.left(bytes.indexOf('\0') < 0 ? bytes.size() : bytes.indexOf('\0')));
}

void TestBoardName::frameGaps_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("ms");  // -1: refused
    QTest::newRow("0: none") << "0" << 0;
    QTest::newRow("20") << "20" << 20;
    QTest::newRow("50") << "50" << 50;
    QTest::newRow("51") << "51" << -1;
    QTest::newRow("-1") << "-1" << -1;
    QTest::newRow("020") << "020" << -1;
    QTest::newRow("0x10") << "0x10" << -1;
    QTest::newRow("10ms") << "10ms" << -1;
}

void TestBoardName::frameGaps()
{
    QFETCH(QString, text);
    QFETCH(int, ms);
    std::string why;
    const auto gap = parseFrameGap(text.toStdString(), &why);
    QCOMPARE(gap.value_or(-1), ms);
    if (!gap)
        QVERIFY2(QString::fromStdString(why).contains("from 0 (none) to 50, not '" + text + "'"), why.c_str());
    QCOMPARE(BoardName{}.frameGapMs, DefaultSerialFrameGapMs);
    QVERIFY(!BoardName{}.askState);
}

// One spelling for each I2C board, so that its lock file and its name in velmorad's history are one.
void TestBoardName::i2cSpellings_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("spelled");
    QTest::newRow("as spelled") << "i2c:1:0x20:mcp23008" << "i2c:1:0x20:mcp23008";
    QTest::newRow("bus device") << "i2c:/dev/i2c-1:0x20:mcp23008" << "i2c:1:0x20:mcp23008";
    QTest::newRow("decimal address") << "i2c:1:39:pcf8574:active-low" << "i2c:1:0x27:pcf8574:active-low";
    QTest::newRow("upper-case hex") << "i2c:2:0X3F:tca6408" << "i2c:2:0x3f:tca6408";
    QTest::newRow("one hex digit") << "i2c:2:0x7:pca9554" << "i2c:2:0x07:pca9554";
}

void TestBoardName::i2cSpellings()
{
    QFETCH(QString, text);
    QFETCH(QString, spelled);
    const auto name = parseBoardName(text.toStdString());
    QVERIFY(name);
    QCOMPARE(QString::fromStdString(boardNameText(*name)), spelled);
}

void TestBoardName::channelCounts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("count");  // 0: refused
    QTest::newRow("1") << "1" << 1;
    QTest::newRow("4") << "4" << 4;
    QTest::newRow("8") << "8" << 8;
    QTest::newRow("0") << "0" << 0;
    QTest::newRow("9") << "9" << 0;
    QTest::newRow("04") << "04" << 0;
    QTest::newRow("+4") << "+4" << 0;
    QTest::newRow("four") << "four" << 0;
}

void TestBoardName::channelCounts()
{
    QFETCH(QString, text);
    QFETCH(int, count);
    std::string why;
    QCOMPARE(parseChannelCount(text.toStdString(), &why).value_or(0), count);
    if (!count)
        QCOMPARE(QString::fromStdString(why), "a board's channel count must be a whole number from 1 to 8, not '" + text + "'");
}

// The window's seam: a board without an I/O address answers at its key, and its failures carry
// that key, so that the window's rule (shown once per port and reason) holds for boards too.
void TestBoardName::windowAdapterKeysBoardsWithoutAddress()
{
    MemoryBoard hid(4, "USB relay board VLM01");
    MemoryBoard parallel(8, "LPT 1", BoardKind::Parallel);
    BoardPortIo io;
    io.add(-1, hid);
    io.add(888, parallel);
    std::uint8_t value = 0;
    QVERIFY(!io.writeData(-1, 0xFF));
    QCOMPARE(int(hid.state), 0x0F);
    QVERIFY(!io.updateData(888, [](std::uint8_t c) { return std::uint8_t(c | 2); }, value));
    QCOMPARE(int(parallel.state), 0x02);
    QCOMPARE(io.info(-1)->channels, 4);
    QVERIFY(!io.info(632));

    hid.failure = PortError{PortErrorKind::DeviceGone, PortOperation::Write, 0, {}, "it is not plugged in", "Plug it in.",
                            "USB relay board VLM01"};
    const PortResult gone = io.writeData(-1, 1);
    QCOMPARE(gone->address, -1);
    QCOMPARE(QString::fromStdString(describe(*gone)), QStringLiteral("Cannot write to USB relay board VLM01: it is not plugged in. Plug it in."));
    parallel.failure = PortError{PortErrorKind::PermissionDenied, PortOperation::Read, 888, "/dev/parport0", "Permission denied", "Join lp."};
    QCOMPARE(io.readData(888, value)->address, 888);
    QCOMPARE(io.readStatus(632, value)->kind, PortErrorKind::NoPort);
}

QTEST_APPLESS_MAIN(TestBoardName)
#include "tst_boardname.moc"
