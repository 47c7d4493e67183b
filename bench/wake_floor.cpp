// The floor under an idle velmorad's wake-up: a process that sleeps and wakes as the daemon's
// port thread does for a poll, with nothing else: an epoll_wait on a timerfd, the timer set again
// (before and after, as Asio's reactor does), and the port's lock taken and given back around a
// one-byte pread of its data register. What the daemon spends per wake-up beyond this is its own.
//
//   velmora-bench-wake-floor PORT_FILE LOCK_FILE PERIOD_MS
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: velmora-bench-wake-floor PORT_FILE LOCK_FILE PERIOD_MS\n");
        return 2;
    }
    const int port = ::open(argv[1], O_RDWR | O_CLOEXEC);
    const int lock = ::open(argv[2], O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    const long periodMs = std::atol(argv[3]);
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLERR | EPOLLET;
    if (port < 0 || lock < 0 || timer < 0 || poller < 0 || ::epoll_ctl(poller, EPOLL_CTL_ADD, timer, &event) != 0) {
        std::perror("velmora-bench-wake-floor");
        return 1;
    }
    itimerspec next{};
    next.it_value.tv_sec = periodMs / 1000;
    next.it_value.tv_nsec = periodMs % 1000 * 1000000;
    ::timerfd_settime(timer, 0, &next, nullptr);
    for (;;) {
        epoll_event ready{};
        if (::epoll_wait(poller, &ready, 1, -1) < 0)
            continue;
        const itimerspec none{};
        ::timerfd_settime(timer, 0, &none, nullptr);
        unsigned char byte = 0;
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
            if (::pread(port, &byte, 1, 0x378) != 1)
                return 1;
            ::flock(lock, LOCK_UN);
        }
        ::timerfd_settime(timer, 0, &next, nullptr);
    }
}
