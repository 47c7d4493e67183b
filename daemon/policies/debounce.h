#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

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
    // Some reads have seen the other level, not yet for the whole debounce time.
    bool pending() const { return m_otherSince.has_value(); }
    void setDebounce(std::chrono::milliseconds debounce) { m_debounce = debounce; }

private:
    std::chrono::milliseconds m_debounce;
    std::optional<bool> m_level;
    std::optional<Time> m_otherSince;  // since when every read has seen the other level
};

// When the input lines are read next. Reads at a fixed interval can fall in step with a contact
// that chatters at a multiple of it, and see it steady; so each interval is drawn anew, from half
// to all of input_poll_ms (never longer, so that what the debounce promises for reads at least
// every half debounce time holds). While a level is pending, reads come every half to one
// millisecond until it counts or goes back: a chatter must then hold every phase of it for the
// whole debounce time, and any phase of a millisecond or more is seen.
class ReadSchedule {
public:
    static constexpr std::chrono::microseconds Confirm{1000};

    explicit ReadSchedule(std::chrono::milliseconds poll, std::uint32_t seed = std::random_device{}())
        : m_poll(poll), m_random(seed) {}

    void setPoll(std::chrono::milliseconds poll) { m_poll = poll; }
    // The wait before the next read; `pending`: a debouncer is waiting for a level to hold.
    std::chrono::microseconds next(bool pending);

private:
    std::chrono::milliseconds m_poll;
    std::mt19937 m_random;
};

}  // namespace velmora::daemon
