#include "hub/interlocked.h"

#include <algorithm>
#include <thread>

namespace velmora::daemon {

// The command is a change of the byte, which may depend on what the port holds (a toggle): what it
// switches on from all off is everything it may switch on. The others of those groups go off
// first, in a transaction of their own, so that a board that sends a frame a channel (a serial
// board, which also cannot report) sends their offs and nothing else; the dead time passes with
// them off; then the command, with them kept off, in a second transaction that reads again what
// the first left.
PortResult updateInterlocked(RelayBoard& board, const PortThread& thread, const Interlocks& locks,
                             std::chrono::milliseconds deadTime, const ByteChange& change, std::uint8_t& readBack)
{
    const std::uint8_t offFirst = locks.offFirst(change(0x00));
    if (offFirst == 0)
        return board.update(change, readBack);
    auto make = [&](std::uint8_t current) { return static_cast<std::uint8_t>(change(current) & ~offFirst); };
    // Where none of them is on, nothing is to break: one write, no dead time. A board that cannot
    // tell (a channel unknown) breaks all the same.
    std::uint8_t state = 0, known = 0;
    StateOrigin origin = StateOrigin::Board;
    if (auto error = board.readKnown(state, known, origin))
        return error;
    if (origin != StateOrigin::Unknown && (known & offFirst) == offFirst && !(state & offFirst))
        return board.update(make, readBack);
    if (auto error = board.update([&](std::uint8_t current) { return static_cast<std::uint8_t>(current & ~offFirst); },
                                  readBack))
        return error;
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
    return board.update(make, readBack);
}

}  // namespace velmora::daemon
