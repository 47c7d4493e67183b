// The port layer's own cost per write, against a fake /proc tree and plain files standing in for
// the devices. ioctls are answered in user space, so what remains is our code plus the claim
// timer's own system calls; the counts show one claim, one write and one release per byte, and
// neither a reopen nor a directory scan.
#include "fakeparporttree.h"
#include "linuxportio.h"
#include "monotonic.h"

#include <linux/ppdev.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <filesystem>

namespace {

class CountingSyscalls : public velmora::PortSyscalls {
public:
    int open(const std::string& path, int flags) override
    {
        ++opens;
        return PortSyscalls::open(path, flags);
    }
    int ioctl(int, unsigned long request, void*) override
    {
        claims += request == PPCLAIM;
        writes += request == PPWDATA;
        releases += request == PPRELEASE;
        return 0;
    }
    ssize_t pwrite(int, const void*, size_t count, off_t) override
    {
        ++pwrites;
        return static_cast<ssize_t>(count);
    }
    long opens = 0, claims = 0, writes = 0, releases = 0, pwrites = 0;
};

}  // namespace

int main()
{
    velmora::FakeParportTree tree;
    CountingSyscalls sys;
    velmora::LinuxPortIo port(tree.config(), sys);
    if (port.writeData(888, 0)) {
        std::fprintf(stderr, "first write failed\n");
        return 1;
    }
    // From here on a scan would find nothing and fall back to /dev/port: the counts would show it.
    std::filesystem::remove_all(tree.root / "proc");

    const long n = 200000;
    long long start = monotonicNs();
    for (long i = 0; i < n; ++i)
        (void)port.writeData(888, static_cast<std::uint8_t>(i));
    const double perWrite = double(monotonicNs() - start) / n;

    // The claim timer's system calls alone: arm and disarm.
    timer_t timer;
    sigevent event{};
    event.sigev_notify = SIGEV_NONE;
    timer_create(CLOCK_MONOTONIC, &event, &timer);
    start = monotonicNs();
    for (long i = 0; i < n; ++i) {
        itimerspec arm{};
        arm.it_value.tv_nsec = 500000000;
        timer_settime(timer, 0, &arm, nullptr);
        const itimerspec disarm{};
        timer_settime(timer, 0, &disarm, nullptr);
    }
    const double timerCalls = double(monotonicNs() - start) / n;
    timer_delete(timer);

    std::printf("port_layer per_write_ns=%.0f timer_syscalls_ns=%.0f own_ns=%.0f\n", perWrite, timerCalls,
                perWrite - timerCalls);
    std::printf("port_layer_calls writes=%ld opens=%ld claims=%ld data_writes=%ld releases=%ld pwrites=%ld\n", n + 1,
                sys.opens, sys.claims, sys.writes, sys.releases, sys.pwrites);
    return 0;
}
