#include "policies/safetylimits.h"

namespace velmora::daemon {

std::uint8_t SafetyLimits::observe(std::uint8_t byte, Time now)
{
    std::uint8_t runOut = 0;
    for (int n = 1; n <= 8; ++n) {
        const auto i = static_cast<std::size_t>(n - 1);
        const auto bit = static_cast<std::uint8_t>(1u << i);
        if (!(byte & bit)) {
            m_since[i].reset();
            m_told &= static_cast<std::uint8_t>(~bit);
            continue;
        }
        if (!m_since[i])
            m_since[i] = now;
        if (m_limits[i] > 0 && now - *m_since[i] >= std::chrono::seconds(m_limits[i]) && !(m_told & bit)) {
            m_told |= bit;
            runOut |= bit;
        }
    }
    return runOut;
}

std::optional<SafetyLimits::Time> SafetyLimits::nextDeadline() const
{
    std::optional<Time> next;
    for (std::size_t i = 0; i < m_since.size(); ++i) {
        const auto bit = static_cast<std::uint8_t>(1u << i);
        if (!m_since[i] || m_limits[i] <= 0 || (m_told & bit))
            continue;
        const Time due = *m_since[i] + std::chrono::seconds(m_limits[i]);
        if (!next || due < *next)
            next = due;
    }
    return next;
}

}  // namespace velmora::daemon
