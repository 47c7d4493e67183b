#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace velmora::daemon {

// How long each channel of one port has been on, against its limit (max_on_s): whoever switched
// it on, the channel is to go off once it has been on for its limit. The clocks run from the
// first time the channel was seen on and survive a reload; a new configuration changes only the
// limits. No I/O: the hub tells it what the port holds and when.
class SafetyLimits {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;

    // Seconds per channel, 0 = no limit.
    void setLimits(const std::array<int, 8>& seconds) { m_limits = seconds; }
    int limit(int channel) const { return m_limits[static_cast<std::size_t>(channel - 1)]; }

    // The port holds `byte` at `now`. Returns the channels whose limit has run out; each is
    // returned once per time on (the hub owes its off until written).
    std::uint8_t observe(std::uint8_t byte, Time now);
    // When the next limit runs out if nothing changes.
    std::optional<Time> nextDeadline() const;
    // Since when the channel has been on, if it is.
    std::optional<Time> onSince(int channel) const { return m_since[static_cast<std::size_t>(channel - 1)]; }

private:
    std::array<int, 8> m_limits{};
    std::array<std::optional<Time>, 8> m_since{};
    std::uint8_t m_told = 0;  // run out and returned, while the channel stays on
};

}  // namespace velmora::daemon
