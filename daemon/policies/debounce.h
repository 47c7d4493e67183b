#pragma once

#include <chrono>
#include <optional>

namespace velmora::daemon {

// One input line's level as published. The first read counts at once (there is nothing to bounce
// from yet); after that a new level counts only once every read during the debounce time saw it,
// so a contact that chatters faster than that publishes nothing, and a level that holds for the
// debounce time plus one read interval is always published. Reads must come at least every half
// debounce time (the configuration refuses slower ones) for that to hold.
class Debouncer {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;

    explicit Debouncer(std::chrono::milliseconds debounce = {}) : m_debounce(debounce) {}

    // A read at `now` saw `level`: the new level to publish, if this read made one count.
    std::optional<bool> read(bool level, Time now);
    std::optional<bool> level() const { return m_level; }
    void setDebounce(std::chrono::milliseconds debounce) { m_debounce = debounce; }

private:
    std::chrono::milliseconds m_debounce;
    std::optional<bool> m_level;
    std::optional<Time> m_otherSince;  // since when every read has seen the other level
};

}  // namespace velmora::daemon
