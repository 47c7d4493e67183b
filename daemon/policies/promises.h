#pragma once

#include "policies/source.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace velmora::daemon {

// What the daemon owes one port: the ends of its pulses, and channels promised off (a pulse's end,
// a safety limit) until a write of them has succeeded. It lives as long as the port is served,
// across reloads, so a reload neither forgets a promise nor moves a pulse's end. It does no I/O:
// the hub asks it what is owed and when to look again, and tells it what the port did; a unit
// test drives it with a clock of its own.
class Promises {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;

    // A pulse's "on" is queued. Until it lands or fails, an earlier end of the channel is not
    // carried out (the new pulse takes it over), and a stop in between still owes the off.
    void pulseAsked(int channel);
    // The "on" landed at `now`: the channel goes off at `now + length`. While stopping it is owed
    // at once.
    void pulseOn(int channel, Time now, std::chrono::milliseconds length);
    // The "on" failed or was never run: nothing new is owed; an earlier end stays.
    void pulseFailed(int channel);

    // A pulse that a run of the daemon before this one left in flight, ending at `end`. Taken up
    // unless a pulse of this run has the channel already (it took the old end over); while
    // stopping its off is owed at once.
    bool pulseRecovered(int channel, Time end);

    // A channel to be switched off for `reason`, kept until a write of it succeeds.
    void promiseOff(int channel, Source reason);
    // Pulses whose time is up at `now` become promised offs.
    void expire(Time now);
    // Stopping, or the port leaves the configuration: every pulse ends now, and one whose "on" is
    // still queued ends as soon as it lands.
    void endAll();
    bool endingAll() const { return m_endAll; }

    std::uint8_t owed() const { return m_owed; }
    // Why the lowest owed channel is owed (for the history and the log).
    Source reason() const;
    // Channels with a pulse running, or whose "on" is queued.
    std::uint8_t pulsing() const;
    std::uint8_t queuedOns() const;
    // `byte` as these promises will leave it: a pulse's end switches its channel off (whether or
    // not it was on before the pulse), and so does every owed off. What power_on = "restore"
    // keeps, so that a power cut during a pulse never brings its channel back for good.
    std::uint8_t leaves(std::uint8_t byte) const
    {
        return static_cast<std::uint8_t>(byte & ~(pulsing() | m_owed));
    }

    // A write of `mask` off succeeded: those channels are no longer owed, and the retry delay
    // starts again from its shortest.
    void offWritten(std::uint8_t mask);
    // A write of the owed channels failed at `now`: the next try waits, growing from 50 ms to 1 s,
    // so that a port that fails at once is not hammered. True when this failure is worth a log
    // line (the first of a run, then the 2nd, 4th, 8th, ...).
    bool offFailed(Time now);
    // When the owed channels may be tried again (now, or after a failure's wait).
    Time retryAt() const { return m_retryAt; }

    // The earliest time something is due: a pulse's end or an owed off's retry.
    std::optional<Time> nextWake() const;

    static constexpr std::chrono::milliseconds FirstRetry{50};
    static constexpr std::chrono::milliseconds LongestRetry{1000};

private:
    static std::uint8_t bit(int channel) { return static_cast<std::uint8_t>(1u << (channel - 1)); }

    std::array<std::optional<Time>, 8> m_ends{};  // a running pulse's end
    std::array<int, 8> m_queued{};                // "on"s asked for and not yet answered
    std::array<Source, 8> m_reasons{};
    std::uint8_t m_owed = 0;
    bool m_endAll = false;
    Time m_retryAt{};
    std::chrono::milliseconds m_delay = FirstRetry;
    int m_failures = 0;
};

}  // namespace velmora::daemon
