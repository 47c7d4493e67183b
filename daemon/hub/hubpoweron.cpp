// The hub's side of the power-on state: written once a boot (a restart after a crash finds the
// relays as they were), kept until the port takes it, and for power_on = "restore" the file
// brought up to date within SaveSchedule::SaveInterval of a change, with the byte as the pulses
// in flight and the promised offs will leave it. The file and the markers are read and written on
// a thread of their own, never on the loop.
#include "hub/relayhub.h"

#include "hub/hubport.h"
#include "policies/interlocks.h"

#include <cstdio>

#include <iostream>

namespace velmora::daemon {

namespace {

using Clock = std::chrono::steady_clock;

std::string stateFile(const Config& config, const PortConfig& port) { return config.stateDir + "/" + port.name + ".byte"; }

std::string hexByte(std::uint8_t byte)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", byte);
    return text;
}

std::ostream& log(const PortState& port) { return std::cerr << "velmorad: port " << port.config->name << ": "; }

}  // namespace

void RelayHub::beginPowerOn(Port& port)
{
    const PortConfig& config = *port.config;
    port.powerOnSettled = false;
    struct Found {
        bool writtenThisBoot = false;
        bool stale = false;
        SavedByte saved;
    };
    auto found = std::make_shared<Found>();
    ++port.inFlight;
    const std::string path = stateFile(m_config, config);
    m_files->run([this, &port, found, path, name = config.name, restore = config.powerOn == PowerOn::Restore](bool run) {
        if (run) {
            found->writtenThisBoot = m_markers.has(name, RuntimeMarkers::PowerOnDone);
            found->stale = m_markers.has(name, RuntimeMarkers::Stale);
            if (restore && !found->writtenThisBoot && !found->stale)
                found->saved = readSavedByte(path);
        }
        m_mailbox.put([this, &port, found] {
            --port.inFlight;
            if (m_stopping)
                return firstAnswer(port);
            const PortConfig& config = *port.config;
            std::optional<std::uint8_t> value;
            if (found->writtenThisBoot) {
                log(port) << "the power-on state was written earlier this boot; the relays stay as the daemon's last run "
                             "left them"
                          << std::endl;
            } else if (config.powerOn == PowerOn::Off) {
                value = 0;
            } else if (config.powerOn == PowerOn::Byte) {
                value = config.powerOnByte;
            } else if (found->stale) {
                log(port) << "power_on = \"restore\" but the last saves of its byte failed, so the file is out of date; "
                             "keeping the relays as they are"
                          << std::endl;
            } else if (!(value = found->saved.byte)) {
                log(port) << "power_on = \"restore\" but " << found->saved.why << "; keeping the relays as they are"
                          << std::endl;
            }
            // A byte saved before an interlock was configured: the group's channels stay off.
            if (const std::uint8_t clash = value ? Interlocks(config.interlock).clashes(*value) : 0) {
                log(port) << "the saved state " << hexByte(*value) << " has " << Interlocks::channelList(clash)
                          << " on, which its interlock never has on together; they stay off" << std::endl;
                value = static_cast<std::uint8_t>(*value & ~clash);
            }
            if (!value) {
                auto settle = [this, &port] {
                    powerOnSettled(port);
                    firstAnswer(port);
                };
                if (!config.interlock.empty())
                    return breakClashes(port, settle);
                return settle();
            }
            port.pendingPowerOn = value;
            log(port) << "power-on state " << hexByte(*value) << std::endl;
            writePowerOn(port);
        });
    });
}

void RelayHub::writePowerOn(Port& port)
{
    port.powerOnQueued = true;
    // Read first, so that the history tells what the power-on state replaced.
    transact(port, {}, [this, &port](const Outcome& outcome) {
        if (!outcome.error && outcome.ran && outcome.origin == StateOrigin::Unknown)
            answeredUnknown(port);
        else if (!outcome.error && outcome.ran)
            answered(port, outcome.byte, Source::Other);
        if (!port.pendingPowerOn) {
            port.powerOnQueued = false;
            return firstAnswer(port);
        }
        const std::uint8_t byte = *port.pendingPowerOn;
        // A command that reached the port first stays: the power-on state would undo it.
        auto applied = std::make_shared<bool>(false);
        const ByteChange powerOn = [&port, byte, applied](std::uint8_t current) {
            *applied = !port.commandWritten;
            return *applied ? byte : current;
        };
        update(port, powerOn, Source::PowerOn, [this, &port, byte, applied](const std::string& failure) {
            port.powerOnQueued = false;
            if (failure.empty()) {
                if (!*applied)
                    log(port) << "the power-on state " << hexByte(byte)
                              << " is not written: a command reached the port first" << std::endl;
                else if (port.powerOnLate)
                    log(port) << "power-on state " << hexByte(byte) << " written, now that the port answers" << std::endl;
                port.pendingPowerOn.reset();
                powerOnSettled(port);
            } else if (!port.powerOnLate) {
                // Kept, not dropped: the byte to bring back is written once the port answers.
                port.powerOnLate = true;
                log(port) << "the power-on state " << hexByte(byte)
                          << " is not written yet; it is written once the port answers" << std::endl;
            }
            firstAnswer(port);
        });
    });
}

// Relays found as they are (keep, a restore that cannot be had, a second start this boot) may have
// two of an interlocked group on: left so by another program, by a run before the interlock was
// configured, or by a driver's start. The daemon never serves that state: the group goes off
// before any command of ours is carried out, and nothing is written where nothing clashes.
void RelayHub::breakClashes(Port& port, std::function<void()> then)
{
    transact(port, {}, [this, &port, then = std::move(then)](const Outcome& outcome) {
        std::uint8_t clash = 0;
        if (!outcome.error && outcome.ran && outcome.origin == StateOrigin::Unknown) {
            answeredUnknown(port);
        } else if (!outcome.error && outcome.ran) {
            answered(port, outcome.byte, Source::Other);
            clash = Interlocks(port.config->interlock).clashes(outcome.byte);
        }
        if (!clash) {
            if (then)
                then();
            return;
        }
        log(port) << "found " << Interlocks::channelList(clash) << " on together, which its interlock never has; "
                  << "switching them off" << std::endl;
        const ByteChange off = [clash](std::uint8_t current) { return static_cast<std::uint8_t>(current & ~clash); };
        update(port, off, Source::PowerOn, [then](const std::string&) {
            if (then)
                then();
        });
    });
}

void RelayHub::powerOnSettled(Port& port)
{
    port.powerOnSettled = true;
    const std::string name = port.config->name;
    m_files->run([this, name](bool run) {
        if (!run)
            return;
        if (const std::string why = m_markers.set(name, RuntimeMarkers::PowerOnDone, true); !why.empty())
            std::cerr << "velmorad: port " << name << ": cannot note that its power-on state is written (" << why
                      << "); a restart of the daemon writes it again" << std::endl;
    });
    // The pulses a crashed run left end now that the power-on state cannot undo their ends.
    takeUpRecord(port);
    keepByte(port);
}

void RelayHub::keepByte(Port& port)
{
    // Only once the power-on state is settled (before, the file holds the byte to bring back),
    // and once the pulses a crashed run left are taken up: their channels are not kept on.
    if (port.config->powerOn != PowerOn::Restore || !port.powerOnSettled || !port.haveByte || port.readingRecord
        || port.recovered)
        return;
    if (port.saves.changed(port.promises.leaves(port.byte), Clock::now()))
        scheduleWake(port);
}

void RelayHub::saveIfDue(Port& port)
{
    const auto due = port.saves.due();
    if (port.saving || !due || (*due > Clock::now() && !m_stopping))
        return;
    const std::uint8_t byte = port.saves.start(Clock::now());
    const std::string path = stateFile(m_config, *port.config);
    port.saving = true;
    struct Saved {
        bool ran = false;
        std::string why;
        bool stale = false;
    };
    auto saved = std::make_shared<Saved>();
    m_files->run([this, &port, path, name = port.config->name, byte, saved](bool run) {
        // Past the stop's deadline a save that has not begun is left out; the file keeps the last
        // byte that was saved.
        if (run) {
            saved->ran = true;
            saved->why = saveByte(path, byte, saved->stale);
            // A file that could neither be updated nor removed must not be restored this boot.
            m_markers.set(name, RuntimeMarkers::Stale, saved->stale);
        }
        m_mailbox.put([this, &port, saved] {
            port.saving = false;
            const bool news = saved->ran && port.saves.finished(saved->why.empty(), Clock::now());
            if (news && saved->why.empty())
                log(port) << "its state file for power_on = \"restore\" is up to date again" << std::endl;
            else if (news)
                log(port) << "cannot keep its state for power_on = \"restore\": " << saved->why
                          << (saved->stale ? "; the old file could not be removed either, so it is not restored this boot"
                                           : "; the old file is removed, so a start now keeps the relays as they are")
                          << "; trying again" << std::endl;
            scheduleWake(port);
            letGoOfRetired();
            maybeStopped();
        });
    });
}

}  // namespace velmora::daemon
