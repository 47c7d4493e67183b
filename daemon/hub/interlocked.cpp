#include "hub/interlocked.h"

#include <algorithm>
#include <thread>

namespace velmora::daemon {

// Two transactions rather than one: the dead time must pass with the group off, and nothing of
// ours can write between them that the second would not see, as it plans again from what it reads.
PortResult updateInterlocked(RelayBoard& board, const PortThread& thread, const Interlocks& locks,
                             std::chrono::milliseconds deadTime, const ByteChange& change, std::uint8_t& readBack)
{
    auto planFor = [&](std::uint8_t current) {
        const std::uint8_t target = change(current);
        return locks.plan(current, target, static_cast<std::uint8_t>(current ^ target));
    };
    bool broke = false;
    PortResult result = board.update(
        [&](std::uint8_t current) {
            const Interlocks::Plan plan = planFor(current);
            broke = plan.breakFirst.has_value();
            return plan.breakFirst.value_or(plan.make);
        },
        readBack);
    if (result || !broke)
        return result;
    // A stop that gives up meanwhile leaves the group off: nothing is written after it.
    const auto until = std::chrono::steady_clock::now() + deadTime;
    while (std::chrono::steady_clock::now() < until && !thread.cancelled())
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - std::chrono::steady_clock::now(), std::chrono::milliseconds(10)));
    if (thread.cancelled()) {
        PortError stopped;
        stopped.reason = "velmorad stopped between switching the interlocked channels off and this one on";
        return stopped;
    }
    return board.update([&](std::uint8_t current) { return planFor(current).make; }, readBack);
}

}  // namespace velmora::daemon
