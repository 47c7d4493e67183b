#pragma once

#include "boards/relayboard.h"
#include "hub/portthread.h"
#include "policies/interlocks.h"

#include <chrono>

namespace velmora::daemon {

// A read-modify-write of a port with interlocked channels, on the port's own thread: a channel of
// a group goes on only once the others of its group were written off, `deadTime` earlier (two
// transactions). A stop that cancels the thread's work meanwhile leaves the group off: nothing is
// written after it, and the command fails with why.
PortResult updateInterlocked(RelayBoard& board, const PortThread& thread, const Interlocks& locks,
                             std::chrono::milliseconds deadTime, const ByteChange& change, std::uint8_t& readBack);

}  // namespace velmora::daemon
