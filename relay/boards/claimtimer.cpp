#include "boards/claimtimer.h"

#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velmora {

namespace {

constexpr long RepeatNs = 10'000'000;

extern "C" void onClaimTimeout(int) {}

}  // namespace

// Installed without SA_RESTART, so that the interrupted call returns EINTR. -1 when no signal is free.
int claimSignal()
{
    static const int signal = [] {
        for (int s = SIGRTMIN + 4; s <= SIGRTMAX; ++s) {
            struct sigaction old {};
            if (sigaction(s, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
                continue;
            struct sigaction action {};
            action.sa_handler = onClaimTimeout;
            sigemptyset(&action.sa_mask);
            action.sa_flags = 0;
            if (sigaction(s, &action, nullptr) == 0)
                return s;
        }
        return -1;
    }();
    return signal;
}

namespace {

// One timer per thread, made on the thread's first wait and deleted when the thread ends.
struct ThreadTimer {
    timer_t id{};
    bool made = false;
    ~ThreadTimer()
    {
        if (made)
            timer_delete(id);
    }
};

// 0 and the calling thread's timer, or the errno that kept it from being made.
int threadTimer(timer_t& timer)
{
    thread_local ThreadTimer t;
    if (!t.made) {
        const int signal = claimSignal();
        if (signal < 0)
            return EAGAIN;
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = signal;
        event._sigev_un._tid = gettid();  // sigev_notify_thread_id, not spelled out by this glibc
        if (timer_create(CLOCK_MONOTONIC, &event, &t.id) != 0)
            return errno;
        t.made = true;
        sigset_t unblock;
        sigemptyset(&unblock);
        sigaddset(&unblock, signal);
        pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    }
    timer = t.id;
    return 0;
}

timespec toTimespec(long long ns) { return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}; }

}  // namespace

ClaimTimer::ClaimTimer(PortSyscalls& sys, std::chrono::milliseconds limit) : m_sys(sys), m_deadline(Clock::now() + limit) {}

ClaimTimer::~ClaimTimer() { disarm(); }

int ClaimTimer::arm()
{
    if (const int err = threadTimer(m_timer)) {
        m_noTimer = true;
        return m_failure = err;
    }
    const long long left = std::max<long long>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(m_deadline - Clock::now()).count());
    itimerspec expiry{};
    expiry.it_value = toTimespec(left);
    expiry.it_interval = toTimespec(RepeatNs);
    if (m_sys.setTimer(m_timer, expiry) != 0)
        return m_failure = errno;
    m_armed = true;
    return 0;
}

int ClaimTimer::extend(std::chrono::milliseconds more)
{
    m_deadline += more;
    return m_armed ? arm() : 0;
}

void ClaimTimer::disarm()
{
    if (m_armed)
        m_sys.setTimer(m_timer, itimerspec{});
    m_armed = false;
}

int lockWithin(PortSyscalls& sys, int fd, ClaimTimer& timer)
{
    for (;;) {
        if (sys.flock(fd, timer.armed() ? LOCK_EX : LOCK_EX | LOCK_NB) == 0)
            return 0;
        const int err = errno;
        if (err == EWOULDBLOCK && !timer.armed()) {
            if (const int armErr = timer.arm())
                return armErr;
            continue;
        }
        if (err == EINTR && !timer.passed())
            continue;
        timer.disarm();
        return err;
    }
}

}  // namespace velmora
