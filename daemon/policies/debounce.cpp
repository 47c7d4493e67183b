/*
 * Reports a level change only once reads have differed from the accepted level for the debounce
 * time, and draws random waits between reads.
 */
#include "policies/debounce.h"

#include <algorithm>

namespace velmora::daemon {

std::optional<bool> Debouncer::read(bool level, Time now)
{
    // An empty m_level differs from both values, so the first read is always reported.
    if (!m_level || m_debounce.count() == 0) {
        const bool changed = m_level != level;
        m_level = level;
        return changed ? std::optional<bool>(level) : std::nullopt;
    }
    if (level == *m_level) {
        m_otherSince.reset();  // it went back: whatever came between was a bounce
        return std::nullopt;
    }
    // With a 50 ms debounce, differing reads at 0 and 30 return nothing; one at 50 reports.
    if (!m_otherSince)
        m_otherSince = now;
    if (now - *m_otherSince < m_debounce)
        return std::nullopt;
    m_level = level;
    m_otherSince.reset();
    return level;
}

std::chrono::microseconds ReadSchedule::next(bool pending)
{
    const std::chrono::microseconds poll = m_poll;
    const std::chrono::microseconds longest = pending ? std::min(Confirm, poll) : poll;
    std::uniform_int_distribution<std::int64_t> draw(longest.count() / 2, longest.count());
    // At least 1 µs, even if the poll is zero.
    return std::chrono::microseconds(std::max<std::int64_t>(1, draw(m_random)));
}

}  // namespace velmora::daemon
