#include "policies/promises.h"

#include <algorithm>

namespace velmora::daemon {

void Promises::pulseAsked(int channel) { ++m_queued[static_cast<std::size_t>(channel - 1)]; }

void Promises::pulseOn(int channel, Time now, std::chrono::milliseconds length)
{
    const auto i = static_cast<std::size_t>(channel - 1);
    m_queued[i] = std::max(0, m_queued[i] - 1);
    if (m_endAll) {
        m_ends[i].reset();
        promiseOff(channel, Source::PulseEnd);
        return;
    }
    // The new pulse takes over: its end replaces an earlier one, and an off still owed for the
    // channel would switch off what was just asked for.
    m_ends[i] = now + length;
    m_owed &= static_cast<std::uint8_t>(~bit(channel));
}

void Promises::pulseFailed(int channel)
{
    const auto i = static_cast<std::size_t>(channel - 1);
    // An earlier pulse of the channel keeps its end: expire() owes it once its time is up.
    m_queued[i] = std::max(0, m_queued[i] - 1);
}

bool Promises::pulseRecovered(int channel, Time end)
{
    const auto i = static_cast<std::size_t>(channel - 1);
    if (m_ends[i] || m_queued[i] > 0)
        return false;
    if (m_endAll)
        promiseOff(channel, Source::PulseEnd);
    else
        m_ends[i] = end;
    return true;
}

void Promises::promiseOff(int channel, Source reason)
{
    if (!(m_owed & bit(channel)))
        m_reasons[static_cast<std::size_t>(channel - 1)] = reason;
    m_owed |= bit(channel);
}

void Promises::expire(Time now)
{
    for (int n = 1; n <= 8; ++n) {
        const auto i = static_cast<std::size_t>(n - 1);
        // A channel whose next pulse is queued waits for it: that pulse decides its end.
        if (m_ends[i] && *m_ends[i] <= now && m_queued[i] == 0) {
            m_ends[i].reset();
            promiseOff(n, Source::PulseEnd);
        }
    }
}

void Promises::endAll()
{
    m_endAll = true;
    for (int n = 1; n <= 8; ++n) {
        const auto i = static_cast<std::size_t>(n - 1);
        if (m_ends[i]) {
            m_ends[i].reset();
            promiseOff(n, Source::PulseEnd);
        }
    }
}

Source Promises::reason() const
{
    for (int n = 1; n <= 8; ++n)
        if (m_owed & bit(n))
            return m_reasons[static_cast<std::size_t>(n - 1)];
    return Source::Other;
}

std::uint8_t Promises::pulsing() const
{
    std::uint8_t mask = queuedOns();
    for (int n = 1; n <= 8; ++n)
        if (m_ends[static_cast<std::size_t>(n - 1)])
            mask |= bit(n);
    return mask;
}

std::uint8_t Promises::queuedOns() const
{
    std::uint8_t mask = 0;
    for (int n = 1; n <= 8; ++n)
        if (m_queued[static_cast<std::size_t>(n - 1)] > 0)
            mask |= bit(n);
    return mask;
}

void Promises::offWritten(std::uint8_t mask)
{
    m_owed &= static_cast<std::uint8_t>(~mask);
    m_delay = FirstRetry;
    m_failures = 0;
    m_retryAt = {};
}

bool Promises::offFailed(Time now)
{
    m_retryAt = now + m_delay;
    m_delay = std::min(m_delay * 2, LongestRetry);
    ++m_failures;
    return (m_failures & (m_failures - 1)) == 0;
}

std::optional<Promises::Time> Promises::nextWake() const
{
    std::optional<Time> wake;
    auto consider = [&](Time t) {
        if (!wake || t < *wake)
            wake = t;
    };
    for (std::size_t i = 0; i < m_ends.size(); ++i)
        if (m_ends[i] && m_queued[i] == 0)
            consider(*m_ends[i]);
    if (m_owed)
        consider(m_retryAt);
    return wake;
}

}  // namespace velmora::daemon
