// Runs inside the emulated PC: a Silicon Labs CP2112 USB HID-to-SMBus bridge made with the
// kernel's uhid, so that the kernel's own hid-cp2112 driver binds it and registers its eight GPIO
// pins as the gpiochip "cp2112_gpio", which our GPIO boards reach through the uAPI as they reach
// any chip. It is test code of ours and knows only the chip's side of the feature reports the
// driver uses (hid-cp2112.c of Linux 6.1, after AN495):
//
//   0x02 GPIO configuration, 5 bytes: id, direction (1 = output), push-pull (1 = push-pull,
//        0 = open-drain), special functions, clock divider; read, and written back changed
//   0x03 GPIO get, 2 bytes: id, the level of every pin
//   0x04 GPIO set, 3 bytes: id, levels, mask; the chip takes levels for its outputs alone
//        (AN495: a value written to an input is not kept, which is why the driver turns a line
//        into an output before it writes its value)
//   0x05 version, 3 bytes: id, part number (0x0C), device version; read at probe
//   0x06 SMBus configuration, 14 bytes; read at probe and written back with one retry
//   0x20 lock byte, 2 bytes: which PROM fields may still be written (all: 0xFF); read at probe
//
// The pins start as the chip leaves its reset: inputs (open-drain with the latch at 1, held high
// by the weak pull-up). A pin's level is its latch when it is a push-pull output, low when it is
// an open-drain output with the latch at 0, and the outside's level otherwise (high unless the
// control FIFO says otherwise).
//
//   cp2112board [CONTROL-FIFO]
//
// Prints "CP2112 plugged in: gpiochipN" once the kernel has made the chip (and then creates
// /tmp/cp2112.ready). Every write that can change a pin is printed before it is answered, so the
// line comes before the output of the program that caused it:
//
//   CP2112 config out 01 push-pull ff -> pins 1-------
//   CP2112 set 00 mask 01 -> pins 0-------
//
// "pins" shows GPIO.0 to GPIO.7 from left to right: 1 driven high, 0 driven low, - not driven
// (an input, or an open-drain output at 1). Reads are not printed: the driver polls the levels
// while a line waits for edges. A line "input N L" on the control FIFO sets the outside level of
// pin N ("CP2112 outside 5 -> 0"). SIGTERM unplugs it (UHID_DESTROY): "CP2112 unplugged".
#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>

namespace {

volatile sig_atomic_t unplug = 0;
extern "C" void onTerm(int) { unplug = 1; }

// A vendor-defined collection with the chip's reports: the feature reports above, and the SMBus
// transfer reports (output 0x10-0x12, 0x14, 0x15, 0x17; input 0x13, 0x16) that hid-cp2112 sends
// through its I2C adapter and this emulator leaves unanswered (there is no SMBus device on it).
#define FEATURE(id, count) 0x85, id, 0x95, count, 0x09, 0x01, 0xB1, 0x02
#define OUTPUT(id) 0x85, id, 0x95, 63, 0x09, 0x01, 0x91, 0x02
#define INPUT(id) 0x85, id, 0x95, 63, 0x09, 0x01, 0x81, 0x02
const unsigned char Descriptor[] = {
    0x06, 0x00, 0xFF,  // Usage Page (Vendor Defined 0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    FEATURE(0x02, 4), FEATURE(0x03, 1), FEATURE(0x04, 2), FEATURE(0x05, 2), FEATURE(0x06, 13), FEATURE(0x20, 1),
    OUTPUT(0x10), OUTPUT(0x11), OUTPUT(0x12), OUTPUT(0x14), OUTPUT(0x15), OUTPUT(0x17),
    INPUT(0x13), INPUT(0x16),
    0xC0,  // End Collection
};

struct Chip {
    unsigned char direction = 0x00;  // all inputs after reset
    unsigned char pushPull = 0x00;   // open-drain
    unsigned char special = 0x00;
    unsigned char clockDivider = 0x00;
    unsigned char latch = 0xFF;
    unsigned char outside = 0xFF;  // the weak pull-ups
    unsigned char smbus[13] = {0x00, 0x01, 0x86, 0xA0, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

    unsigned char levels() const
    {
        unsigned char out = 0;
        for (int pin = 0; pin < 8; ++pin) {
            const unsigned bit = 1u << pin;
            bool high = outside & bit;
            if ((direction & bit) && (pushPull & bit))
                high = latch & bit;
            else if ((direction & bit) && !(latch & bit))
                high = false;
            out |= high ? bit : 0;
        }
        return out;
    }

    std::string pins() const
    {
        std::string text;
        for (int pin = 0; pin < 8; ++pin) {
            const unsigned bit = 1u << pin;
            if ((direction & bit) && (pushPull & bit))
                text += (latch & bit) ? '1' : '0';
            else if ((direction & bit) && !(latch & bit))
                text += '0';
            else
                text += '-';
        }
        return text;
    }
};

bool send(int fd, const uhid_event& ev)
{
    return ::write(fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev);
}

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

// The gpiochip the kernel made under the CP2112's HID device, or empty while there is none.
std::string gpiochipMade()
{
    std::string found;
    DIR* hid = ::opendir("/sys/bus/hid/devices");
    if (!hid)
        return found;
    while (const dirent* device = ::readdir(hid)) {
        if (!std::strstr(device->d_name, ":10C4:EA90."))
            continue;
        DIR* inside = ::opendir((std::string("/sys/bus/hid/devices/") + device->d_name).c_str());
        while (inside && found.empty())
            if (const dirent* entry = ::readdir(inside)) {
                if (std::strncmp(entry->d_name, "gpiochip", 8) == 0)
                    found = entry->d_name;
            } else
                break;
        if (inside)
            ::closedir(inside);
    }
    ::closedir(hid);
    return found;
}

void answerGet(int fd, const uhid_event& in, const Chip& chip)
{
    uhid_event out{};
    out.type = UHID_GET_REPORT_REPLY;
    out.u.get_report_reply.id = in.u.get_report.id;
    unsigned char* data = out.u.get_report_reply.data;
    data[0] = in.u.get_report.rnum;
    switch (in.u.get_report.rnum) {
    case 0x02:
        data[1] = chip.direction;
        data[2] = chip.pushPull;
        data[3] = chip.special;
        data[4] = chip.clockDivider;
        out.u.get_report_reply.size = 5;
        break;
    case 0x03:
        data[1] = chip.levels();
        out.u.get_report_reply.size = 2;
        break;
    case 0x05:
        data[1] = 0x0C;  // CP2112
        data[2] = 0x02;  // a version with repeated starts (write-read transfers)
        out.u.get_report_reply.size = 3;
        break;
    case 0x06:
        std::memcpy(data + 1, chip.smbus, sizeof chip.smbus);
        out.u.get_report_reply.size = 1 + sizeof chip.smbus;
        break;
    case 0x20:
        data[1] = 0xFF;
        out.u.get_report_reply.size = 2;
        break;
    default:
        out.u.get_report_reply.err = EIO;
        break;
    }
    send(fd, out);
}

void answerSet(int fd, const uhid_event& in, Chip& chip)
{
    const unsigned char* data = in.u.set_report.data;  // the report id, then the report
    const unsigned size = in.u.set_report.size;
    uhid_event out{};
    out.type = UHID_SET_REPORT_REPLY;
    out.u.set_report_reply.id = in.u.set_report.id;
    switch (in.u.set_report.rnum) {
    case 0x02:
        if (size < 5) {
            out.u.set_report_reply.err = EIO;
            break;
        }
        chip.direction = data[1];
        chip.pushPull = data[2];
        chip.special = data[3];
        chip.clockDivider = data[4];
        say("CP2112 config out %02x push-pull %02x -> pins %s\n", chip.direction, chip.pushPull, chip.pins().c_str());
        break;
    case 0x04:
        if (size < 3) {
            out.u.set_report_reply.err = EIO;
            break;
        }
        chip.latch = static_cast<unsigned char>((chip.latch & ~(data[2] & chip.direction)) | (data[1] & data[2] & chip.direction));
        say("CP2112 set %02x mask %02x -> pins %s\n", data[1], data[2], chip.pins().c_str());
        break;
    case 0x06:
        if (size < 1 + sizeof chip.smbus) {
            out.u.set_report_reply.err = EIO;
            break;
        }
        std::memcpy(chip.smbus, data + 1, sizeof chip.smbus);
        break;
    default:
        out.u.set_report_reply.err = EIO;
        break;
    }
    send(fd, out);
}

// "input N L": the outside's level on pin N.
void control(int fd, Chip& chip, std::string& pending)
{
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0)
        return;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        unsigned pin = 0, level = 0;
        if (std::sscanf(pending.substr(0, end).c_str(), "input %u %u", &pin, &level) == 2 && pin < 8) {
            const unsigned char bit = static_cast<unsigned char>(1u << pin);
            chip.outside = static_cast<unsigned char>(level ? chip.outside | bit : chip.outside & ~bit);
            say("CP2112 outside %u -> %u\n", pin, level ? 1 : 0);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2) {
        std::fprintf(stderr, "usage: cp2112board [CONTROL-FIFO]\n");
        return 2;
    }
    struct sigaction term {};
    term.sa_handler = onTerm;
    sigaction(SIGTERM, &term, nullptr);
    int controlFd = -1;
    if (argc == 2) {
        ::unlink(argv[1]);
        if (::mkfifo(argv[1], 0600) != 0 || (controlFd = ::open(argv[1], O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
            std::perror(argv[1]);
            return 1;
        }
    }

    const int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::perror("/dev/uhid");
        return 1;
    }
    uhid_event ev{};
    ev.type = UHID_CREATE2;
    std::snprintf(reinterpret_cast<char*>(ev.u.create2.name), sizeof ev.u.create2.name, "Velmora test CP2112");
    std::snprintf(reinterpret_cast<char*>(ev.u.create2.phys), sizeof ev.u.create2.phys, "velmora-test");
    std::snprintf(reinterpret_cast<char*>(ev.u.create2.uniq), sizeof ev.u.create2.uniq, "CP2112-1");
    ev.u.create2.rd_size = sizeof Descriptor;
    ev.u.create2.bus = 0x03;  // BUS_USB
    ev.u.create2.vendor = 0x10c4;
    ev.u.create2.product = 0xea90;
    std::memcpy(ev.u.create2.rd_data, Descriptor, sizeof Descriptor);
    if (!send(fd, ev)) {
        std::perror("UHID_CREATE2");
        return 1;
    }

    Chip chip;
    std::string pending;
    bool announced = false;
    while (!unplug) {
        if (!announced) {
            if (const std::string made = gpiochipMade(); !made.empty()) {
                say("CP2112 plugged in: %s\n", made.c_str());
                if (FILE* ready = std::fopen("/tmp/cp2112.ready", "w"))
                    std::fclose(ready);
                announced = true;
            }
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {controlFd, POLLIN, 0}};
        if (::poll(p, controlFd >= 0 ? 2 : 1, announced ? 1000 : 10) <= 0)
            continue;
        if (controlFd >= 0 && (p[1].revents & POLLIN))
            control(controlFd, chip, pending);
        if (!(p[0].revents & POLLIN))
            continue;
        uhid_event in{};
        if (::read(fd, &in, sizeof in) <= 0)
            continue;
        if (in.type == UHID_GET_REPORT)
            answerGet(fd, in, chip);
        else if (in.type == UHID_SET_REPORT)
            answerSet(fd, in, chip);
    }
    uhid_event destroy{};
    destroy.type = UHID_DESTROY;
    send(fd, destroy);
    ::close(fd);
    say("CP2112 unplugged\n");
    ::unlink("/tmp/cp2112.ready");
    return 0;
}
