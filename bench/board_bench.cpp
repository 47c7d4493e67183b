// A HID relay board beside the parallel port, each on a fake device whose requests are answered in
// user space (so what is measured is our code and the real system calls around them: the lock,
// the time limit's timer): from a click in the window to the board's command (SET feature report)
// or the port's byte (PPWDATA), and a command's round trip (velmoractl on N: one read-modify-write
// transaction) on each. Offscreen. Also counts the system calls of one HID transaction. A GPIO
// board the same way, on fake uAPI v2 chips: from the click to the lines' SET_VALUES. An FTDI
// board's command round trip on a chip behind our libftdi1 seam (its lock file and marker real).
#include "fakeftdi.h"
#include "fakegpio.h"
#include "fakehid.h"
#include "fakeparporttree.h"
#include "boards/ftdi/ftdiboard.h"
#include "boards/gpio/gpioboard.h"
#include "boards/hid/hidboard.h"
#include "boards/parallel/linuxportio.h"
#include "monotonic.h"
#include "boards/parallel/parallelboard.h"
#include "program.h"
#include "relaycommand.h"
#include "tform1.h"
#include "windowboards.h"

#include <QApplication>
#include <QTest>
#include <QToolButton>

#include <linux/hidraw.h>
#include <linux/ppdev.h>
#include <sys/file.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// The fake hidraw without its log; the time of the last command, and counts.
class TimedHid : public velmora::FakeHid {
public:
    int ioctl(int, unsigned long request, void* arg) override
    {
        auto* buf = static_cast<std::uint8_t*>(arg);
        if (request == HIDIOCGFEATURE(9)) {
            ++gets;
            std::fill(buf, buf + 9, 0);
            std::copy(serial, serial + 5, buf + 1);
            buf[8] = state;
            return 9;
        }
        ++sets;
        lastCommand = monotonicNs();
        if (buf[1] == 0xFF)
            state |= std::uint8_t(1u << (buf[2] - 1));
        else if (buf[1] == 0xFD)
            state &= std::uint8_t(~(1u << (buf[2] - 1)));
        else
            state = buf[1] == 0xFE ? 0xFF : 0;
        return 9;
    }
    int flock(int fd, int operation) override
    {
        ++flocks;
        return FakeHid::flock(fd, operation);
    }
    int setTimer(timer_t timer, const itimerspec& value) override
    {
        ++timerSets;
        return FakeHid::setTimer(timer, value);
    }
    const char serial[6] = "BENCH";
    std::uint8_t state = 0;
    long long lastCommand = 0;
    long gets = 0, sets = 0, flocks = 0, timerSets = 0;
};

// The GPIO lines' values answered without the fake's log once the lines are held; the time of the
// last SET_VALUES, and counts.
class TimedGpio : public velmora::FakeGpio {
public:
    int ioctl(int fd, unsigned long request, void* arg) override
    {
        auto* values = static_cast<gpio_v2_line_values*>(arg);
        if (request == GPIO_V2_LINE_GET_VALUES_IOCTL) {
            ++gets;
            values->bits = bits & values->mask;
            return 0;
        }
        if (request == GPIO_V2_LINE_SET_VALUES_IOCTL) {
            ++sets;
            lastCommand = monotonicNs();
            bits = (bits & ~values->mask) | (values->bits & values->mask);
            return 0;
        }
        ++others;
        return FakeGpio::ioctl(fd, request, arg);
    }
    std::uint64_t bits = 0;
    long long lastCommand = 0;
    long gets = 0, sets = 0, others = 0;
};

// ppdev answered in user space: a plain file stands in for /dev/parport0.
class TimedPpdev : public velmora::PortSyscalls {
public:
    int open(const std::string& path, int flags, mode_t mode) override
    {
        const int fd = PortSyscalls::open(path, flags, mode);
        if (path.find("parport") != std::string::npos)
            deviceFd = fd;
        return fd;
    }
    int fstat(int fd, struct stat* st) override
    {
        const int rc = PortSyscalls::fstat(fd, st);
        if (fd == deviceFd) {
            st->st_mode = S_IFCHR | 0660;
            st->st_rdev = makedev(99, 0);
        }
        return rc;
    }
    int ioctl(int, unsigned long request, void* arg) override
    {
        if (request == PPWDATA) {
            data = *static_cast<std::uint8_t*>(arg);
            lastWrite = monotonicNs();
        } else if (request == PPRDATA) {
            *static_cast<std::uint8_t*>(arg) = data;
        }
        return 0;
    }
    std::uint8_t data = 0;
    long long lastWrite = 0;
    int deviceFd = -1;
};

void report(const char* name, std::vector<long long> samples)
{
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
    std::printf("%s median_ns=%lld p99_ns=%lld n=%zu\n", name, at(0.5), at(0.99), samples.size());
}

// Clicks channel 1 of a window on `io` over and over: from the click to what `last` says was sent.
std::vector<long long> clicks(velmora::PortIo& io, int address, const long long& last, int rounds)
{
    velmora::Program program(io, address, velmora::Lpt2Address);
    velmora::TForm1& window = program.form1();
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        std::exit(1);
    auto* channel = window.findChild<QToolButton*>("SpeedButton1");
    std::vector<long long> samples;
    for (int i = 0; i < rounds; ++i) {
        const long long start = monotonicNs();
        QTest::mouseClick(channel, Qt::LeftButton);
        samples.push_back(last - start);
    }
    return samples;
}

template <typename Update>
std::vector<long long> roundTrips(Update update, int rounds)
{
    std::vector<long long> samples;
    for (int i = 0; i < rounds; ++i) {
        const long long start = monotonicNs();
        if (!update(1 + i % 8))
            std::exit(1);
        samples.push_back(monotonicNs() - start);
    }
    return samples;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int rounds = 5000;

    TimedHid hid;
    hid.plug(0, "BENCH", 8);
    velmora::HidRelayBoard board(std::string("BENCH"), hid.config(), hid);
    velmora::BoardPortIo boards;
    boards.add(velmora::WindowBoards::Lpt1Key, board);
    if (board.open())
        return 1;

    velmora::FakeParportTree tree;
    TimedPpdev ppdev;
    velmora::LinuxPortIo port(tree.config(), ppdev);

    report("hid_click_to_command", clicks(boards, velmora::WindowBoards::Lpt1Key, hid.lastCommand, rounds));
    report("parallel_click_to_byte", clicks(port, velmora::Lpt1Address, ppdev.lastWrite, rounds));

    const auto on = [](int n) {
        return [n](std::uint8_t current) { return velmora::switchChannels(current, velmora::Switch::Toggle, {n}); };
    };
    std::uint8_t back = 0;
    const long gets = hid.gets, sets = hid.sets, flocks = hid.flocks, timers = hid.timerSets;
    report("hid_command_round_trip", roundTrips([&](int n) { return !board.update(on(n), back); }, rounds));
    std::printf("hid_calls gets=%.2f sets=%.2f flocks=%.2f timer_sets=%.2f\n", double(hid.gets - gets) / rounds,
                double(hid.sets - sets) / rounds, double(hid.flocks - flocks) / rounds, double(hid.timerSets - timers) / rounds);
    report("parallel_command_round_trip",
           roundTrips([&](int n) { return !port.updateData(velmora::Lpt1Address, on(n), back); }, rounds));

    TimedGpio gpio;
    gpio.addPi();
    velmora::GpioRelayBoard gpioBoard(velmora::parseBoardName("gpio:gpiochip0:17,27,22,23,24,25,5,6:active-low")->gpio,
                                      gpio.config(), gpio);
    boards.add(velmora::WindowBoards::Lpt2Key, gpioBoard);
    if (gpioBoard.open())
        return 1;
    report("gpio_click_to_command", clicks(boards, velmora::WindowBoards::Lpt2Key, gpio.lastCommand, rounds));
    const long gpioGets = gpio.gets, gpioSets = gpio.sets, gpioOthers = gpio.others;
    report("gpio_command_round_trip", roundTrips([&](int n) { return !gpioBoard.update(on(n), back); }, rounds));
    std::printf("gpio_calls get_values=%.2f set_values=%.2f other_ioctls=%.2f\n", double(gpio.gets - gpioGets) / rounds,
                double(gpio.sets - gpioSets) / rounds, double(gpio.others - gpioOthers) / rounds);

    velmora::FakeFtdi ftdi;
    ftdi.plug("BENCH");
    ftdi.logging = false;
    velmora::FtdiRelayBoard ftdiBoard("BENCH", 8, ftdi.config());
    if (ftdiBoard.write(0))
        return 1;
    const long ftdiCalls = ftdi.calls;
    report("ftdi_command_round_trip", roundTrips([&](int n) { return !ftdiBoard.update(on(n), back); }, rounds));
    std::printf("ftdi_calls per_command=%.2f\n", double(ftdi.calls - ftdiCalls) / rounds);
    return 0;
}
