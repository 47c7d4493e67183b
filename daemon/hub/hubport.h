#pragma once

// The hub's own record of a port; only the hub's files see it.
#include "hub/portwatch.h"
#include "hub/relayhub.h"
#include "policies/pulserecord.h"

#include <atomic>

namespace velmora::daemon {

// A port and everything the daemon owes it and knows of it.
struct RelayHub::Port : PortState {
    std::optional<PortConfig> retiredConfig;  // a copy, once the configuration no longer has it
    std::unique_ptr<RelayBoard> board;
    std::unique_ptr<PortThread> thread;
    std::unique_ptr<PortWatch> watch;  // lives on the port's thread
    Promises promises;
    SafetyLimits limits;
    SaveSchedule saves;
    std::optional<boost::asio::steady_timer> wakeTimer;
    int inFlight = 0;           // jobs given to a thread and not yet answered
    bool offQueued = false;     // a write of promised offs is waiting or running
    bool saving = false;        // the state file is being written
    bool answeredOnce = false;  // the port answered or failed once (READY waits for every port)
    bool leaving = false;       // retired, and its thread asked to finish
    std::string errorKey;       // failureKey of the failure told last
    bool channelsChecked = false;  // the board's own count compared with the one served
    // The power-on state: settled once written, or found not to be wanted this boot.
    bool powerOnSettled = true;
    bool readyAfterPowerOn = false;
    std::optional<std::uint8_t> pendingPowerOn;
    bool powerOnQueued = false;
    bool powerOnLate = false;  // its first write failed
    // Set on the port's thread once a command was written: a power-on state still waiting for
    // the port then gives way, on that thread, in the order the two came.
    std::atomic<bool> commandWritten{false};
    // The pulses in flight, as a file for a restart after a crash: the port's thread alone keeps
    // it, in the order of the port's writes.
    std::unique_ptr<PulseRecord> record;
    // At start: the record a run before left is being read, or was read and waits for the
    // power-on state to settle before its pulses are taken up.
    bool readingRecord = false;
    std::optional<PulseEnds> recovered;
    bool recordFailing = false;  // the last update of the record failed (told once)

    Port() = default;
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    // The watch's timers belong to the thread: the thread stops first, then the watch goes, then
    // the thread's pool, then the board.
    ~Port()
    {
        if (thread)
            thread->stopAndJoin();
        watch.reset();
    }
};

}  // namespace velmora::daemon
