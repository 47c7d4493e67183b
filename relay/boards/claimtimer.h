#pragma once

#include "boards/portsyscalls.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace velmora {

// The deadline of one transaction on the calling thread. A blocking call (a contended flock,
// PPCLAIM, a HID request the device does not answer, a serial port that does not drain) sleeps
// until it gets what it waits for; once armed, a signal aimed at this thread interrupts it (EINTR)
// at the deadline, and every 10 ms after it, so that an expiry that came before the call was
// entered (preemption, SIGSTOP) cannot leave the call unbounded. Disarmed when it goes out of
// scope. The signal is the first real-time one from SIGRTMIN+4 that nobody has claimed: we never
// take over a handler another library set.
class ClaimTimer {
public:
    using Clock = std::chrono::steady_clock;

    ClaimTimer(PortSyscalls& sys, std::chrono::milliseconds limit);
    ~ClaimTimer();
    ClaimTimer(const ClaimTimer&) = delete;
    ClaimTimer& operator=(const ClaimTimer&) = delete;

    // 0, or the errno that kept the timer from running; failure() keeps it, and noTimer() tells
    // that the thread's timer could not even be made (no free signal, no timer).
    int arm();
    void disarm();
    // Moves the deadline `more` later (armed, the timer follows): for waits the caller chose
    // itself, such as a serial board's pauses between frames, which must not eat into the bound
    // of what it does not control.
    int extend(std::chrono::milliseconds more);
    bool armed() const { return m_armed; }
    bool passed() const { return Clock::now() >= m_deadline; }
    // What is left until the deadline (zero once passed).
    Clock::duration left() const { return std::max(Clock::duration::zero(), m_deadline - Clock::now()); }
    int failure() const { return m_failure; }
    bool noTimer() const { return m_noTimer; }

private:
    PortSyscalls& m_sys;
    Clock::time_point m_deadline;
    timer_t m_timer{};
    bool m_armed = false;
    bool m_noTimer = false;
    int m_failure = 0;
};

// The signal the timers send (its handler installed on the first call), or -1 when none is free. A
// program that holds signals back must never hold back this one.
int claimSignal();

// Takes our programs' exclusive lock on `fd`: at once when nobody holds it, else by waiting with
// the timer armed until the deadline. 0 once held; else the errno, EINTR when the deadline passed
// first. When the timer could not be armed, timer.failure() says why.
int lockWithin(PortSyscalls& sys, int fd, ClaimTimer& timer);

}  // namespace velmora
