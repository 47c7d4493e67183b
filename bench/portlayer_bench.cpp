// The port layer's own cost per write, against a fake /proc tree and plain files standing in for
// the devices. ioctls are answered in user space, so what remains is our code plus the real system
// calls of the claim timer (arm, disarm) and of the lock our programs share (lock, unlock); the
// counts show one lock, one claim, one write, one release and one unlock per byte, and neither a
// reopen nor a directory scan.
#include "fakeparporttree.h"
#include "boards/parallel/linuxportio.h"
#include "monotonic.h"

#include <linux/ppdev.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace {

class CountingSyscalls : public velmora::PortSyscalls {
public:
    int open(const std::string& path, int flags, mode_t mode) override
    {
        ++opens;
        const int fd = PortSyscalls::open(path, flags, mode);
        if (path.find("parport") != std::string::npos)
            deviceFd = fd;
        return fd;
    }
    int fstat(int fd, struct stat* st) override
    {
        const int rc = PortSyscalls::fstat(fd, st);
        if (fd == deviceFd) {  // the plain file stands in for ppdev's character device
            st->st_mode = S_IFCHR | 0660;
            st->st_rdev = makedev(99, 0);
        }
        return rc;
    }
    int flock(int fd, int operation) override
    {
        ((operation & LOCK_UN) ? unlocks : locks)++;
        return PortSyscalls::flock(fd, operation);
    }
    int setTimer(timer_t timer, const itimerspec& value) override
    {
        ++timerSets;
        return PortSyscalls::setTimer(timer, value);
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
    long opens = 0, claims = 0, writes = 0, releases = 0, pwrites = 0, locks = 0, unlocks = 0, timerSets = 0;
    int deviceFd = -1;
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

    // The lock's system calls alone: take and give back an uncontended flock.
    const std::string lockPath = (tree.root / "bench.lock").string();
    const int lockFd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    start = monotonicNs();
    for (long i = 0; i < n; ++i) {
        ::flock(lockFd, LOCK_EX | LOCK_NB);
        ::flock(lockFd, LOCK_UN);
    }
    const double lockCalls = double(monotonicNs() - start) / n;
    ::close(lockFd);

    std::printf("port_layer per_write_ns=%.0f timer_syscalls_ns=%.0f lock_syscalls_ns=%.0f own_ns=%.0f\n", perWrite,
                timerCalls, lockCalls, perWrite - timerCalls - lockCalls);
    std::printf("port_layer_calls writes=%ld opens=%ld locks=%ld claims=%ld data_writes=%ld releases=%ld unlocks=%ld "
                "timer_sets=%ld pwrites=%ld\n",
                n + 1, sys.opens, sys.locks, sys.claims, sys.writes, sys.releases, sys.unlocks, sys.timerSets,
                sys.pwrites);
    return 0;
}
