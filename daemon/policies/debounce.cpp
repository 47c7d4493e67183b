#include "policies/debounce.h"

namespace velmora::daemon {

std::optional<bool> Debouncer::read(bool level, Time now)
{
    if (!m_level || m_debounce.count() == 0) {
        const bool changed = m_level != level;
        m_level = level;
        return changed ? std::optional<bool>(level) : std::nullopt;
    }
    if (level == *m_level) {
        m_otherSince.reset();  // it went back: whatever came between was a bounce
        return std::nullopt;
    }
    if (!m_otherSince)
        m_otherSince = now;
    if (now - *m_otherSince < m_debounce)
        return std::nullopt;
    m_level = level;
    m_otherSince.reset();
    return level;
}

}  // namespace velmora::daemon
