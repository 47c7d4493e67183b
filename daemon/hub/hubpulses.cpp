// The hub's side of the record of pulses in flight: at start, the pulses a run that ended without
// a stop (kill -9, a crash, a watchdog kill) left behind end at their own ends, or at once where
// those have passed. Only ever an off: a channel whose "on" may never have been written is not
// switched on. Read on the port's thread, which keeps the record from then on.
#include "hub/relayhub.h"

#include "hub/hubport.h"
#include "policies/pulserecord.h"

#include <cstdio>
#include <iostream>

namespace velmora::daemon {

namespace {

using Clock = std::chrono::steady_clock;

std::ostream& log(const PortState& port) { return std::cerr << "velmorad: port " << port.config->name << ": "; }

std::string seconds(std::int64_t ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    return text;
}

}  // namespace

void RelayHub::recoverPulses(Port& port)
{
    port.readingRecord = true;
    ++port.inFlight;
    port.thread->run([this, &port](bool run) {
        auto found = std::make_shared<PulseRecord::Found>();
        if (run)
            *found = port.record->recover();
        m_mailbox.put([this, &port, found] {
            --port.inFlight;
            port.readingRecord = false;
            if (!found->why.empty())
                log(port) << found->why << std::endl;
            if (anyPulse(found->ends))
                port.recovered = found->ends;
            takeUpRecord(port);
            keepByte(port);
            scheduleWake(port);
            letGoOfRetired();
            maybeStopped();
        });
    });
}

void RelayHub::takeUpRecord(Port& port)
{
    // After the power-on state, so that its write cannot come after a pulse's end; while
    // stopping, at once: every pulse ends then.
    if (!port.recovered || !(port.powerOnSettled || m_stopping))
        return;
    const PulseEnds ends = *std::exchange(port.recovered, std::nullopt);
    const std::int64_t bootNow = bootTimeMs();
    const Clock::time_point now = Clock::now();
    for (int n = 1; n <= 8; ++n) {
        const auto& end = ends[static_cast<std::size_t>(n - 1)];
        if (!end)
            continue;
        const std::int64_t left = std::max<std::int64_t>(*end - bootNow, 0);
        if (!port.promises.pulseRecovered(n, now + std::chrono::milliseconds(left)))
            continue;
        log(port) << "channel " << n << " (" << m_config.channelName(*port.config, n) << "): ";
        if (m_stopping)
            std::cerr << "its pulse from before velmorad was restarted ends with this stop; switching it off" << std::endl;
        else if (left == 0)
            std::cerr << "its pulse ended while velmorad was not running; switching it off" << std::endl;
        else
            std::cerr << "its pulse from before velmorad was restarted goes on and ends as it was to, in "
                      << seconds(left) << std::endl;
    }
    port.promises.expire(now);
    writePromisedOffs(port);
    keepByte(port);
    scheduleWake(port);
}

void RelayHub::noteRecord(Port& port, const std::string& why)
{
    if (!why.empty() && !port.recordFailing)
        log(port) << "cannot record its pulses in flight (" << why
                  << "); should velmorad end without a stop, their channels stay on. Check that " << m_markers.directory()
                  << " exists and velmorad may write there" << std::endl;
    port.recordFailing = !why.empty();
}

}  // namespace velmora::daemon
