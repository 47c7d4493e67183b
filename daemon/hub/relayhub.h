#pragma once

#include "config/config.h"
#include "boards/relayboard.h"
#include "hub/portthread.h"
#include "hub/portwatch.h"
#include "policies/poweronstore.h"
#include "policies/promises.h"
#include "relaycommand.h"
#include "policies/safetylimits.h"
#include "policies/source.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::daemon {

struct HistoryEntry {
    std::chrono::system_clock::time_point time;
    Source source = Source::Other;
    std::uint8_t previous = 0;
    std::uint8_t byte = 0;
};
// "2026-12-15T15:40:18.123Z"
std::string isoTime(std::chrono::system_clock::time_point time);

// What the daemon knows of one port, as the front ends show it: always what was read back from
// its data register.
struct PortState {
    static constexpr std::size_t HistorySize = 100;

    const PortConfig* config = nullptr;
    bool haveByte = false;     // the register was read at least once
    bool statusKnown = false;  // online or offline has been found out
    bool online = false;       // the last transfer worked
    std::uint8_t byte = 0;
    std::string error;                  // the last failure's sentence
    // When the port last went online, offline or was first found out (the daemon's own clock), so
    // that a client can say since when its state is known or unknown.
    std::chrono::system_clock::time_point statusSince = std::chrono::system_clock::now();
    std::deque<HistoryEntry> history;   // the last changes, oldest first
    // The input lines as published (on = high, or low where inverted), once read.
    bool haveInputs = false;
    std::array<bool, MaxInputs> inputs{};
};

// What changed on a port, for the front ends to publish.
struct PortChange {
    const PortState& state;
    std::optional<std::uint8_t> previousByte;  // set when the byte changed (empty on the first read)
    bool byteChanged = false;
    bool statusChanged = false;
    bool newError = false;                  // a failure whose sentence is to be told
    const HistoryEntry* entry = nullptr;    // the history's new entry, when the byte changed
    std::uint8_t inputsChanged = 0;         // bit k-1: input k has a new level (all on the first read)
};

// The relays of every configured port: commands as single read-modify-write transactions on each
// port's own thread, with their results back on the event loop; polling that picks up what other
// programs switched. It joins the rules that keep the daemon's promises — pulses and promised offs
// (Promises), safety limits (SafetyLimits), the power-on state and its file (poweronstore.h), the
// input lines' debounce (Debouncer) — and outlives a reload, so that nothing owed is forgotten.
// Writes on its own only what it promised: a pulse's end, a safety limit, the power-on state.
class RelayHub {
public:
    using Listener = std::function<void(const PortChange&)>;
    using PortFactory = std::function<std::unique_ptr<RelayBoard>(const PortConfig&)>;
    // Called on the loop with an empty string when done, or why not (the port's failure).
    using Done = std::function<void(const std::string& failure)>;
    // The machine's boards: a parallel port through ppdev (or /dev/port for its address), a USB
    // HID or serial relay board, a simulated board.
    static std::unique_ptr<RelayBoard> systemPort(const PortConfig& port);

    RelayHub(const Config& config, PortFactory openPort);
    ~RelayHub();  // waits for the job each port's thread is running
    RelayHub(const RelayHub&) = delete;
    RelayHub& operator=(const RelayHub&) = delete;

    // The hub runs on this loop (timers, results, notifications) until detach(), which also lets go
    // of the listeners: a reload builds its front ends anew.
    void attach(boost::asio::io_context& io);
    void detach();
    // A reload's configuration: a port that stays keeps its pulses, promised offs, safety-limit
    // clocks and what it knows; a new port starts (without a power-on state); a port that went is
    // let go once what it owes is written.
    void reconfigure(const Config& config);

    // Once, at the daemon's start: reads every port (or, with applyPowerOn, writes its power-on
    // state, once a boot) and starts polling; `ready` once every port has answered or failed.
    void start(bool applyPowerOn, std::function<void()> ready = {});
    // Refuses new commands, ends every pulse (its channel off), lets every queued transaction
    // finish, writes the offs it owes, trying for at most `limit`; then logs what may still be on
    // and calls `done`. Nothing is written after that.
    void stop(std::chrono::milliseconds limit, std::function<void()> done);

    void listen(Listener listener) { m_listeners.push_back(std::move(listener)); }
    const std::vector<const PortState*>& ports() const { return m_view; }
    const PortState* find(const std::string& name) const;

    // Each answers through `done`; an unknown port, or a stopping daemon, is answered at once.
    void switchChannel(const std::string& port, int channel, Switch how, Source source, Done done = {});
    void setByte(const std::string& port, std::uint8_t value, std::uint8_t mask, Source source, Done done = {});
    // Why the port's interlock refuses a byte (two channels of a group asked on at once), or
    // nothing; setByte() refuses such a byte too, this lets a front end say so in its own way.
    std::optional<std::string> interlockRefusal(const std::string& port, std::uint8_t value, std::uint8_t mask) const;
    // On now, off after `ms` by another read-modify-write; a new pulse on a pulsing channel
    // starts its time again.
    void pulse(const std::string& port, int channel, int ms, Source source, Done done = {});

private:
    struct Port;
    struct Outcome {
        PortResult error;
        std::uint8_t byte = 0;
        StateOrigin origin = StateOrigin::Board;
        bool ran = true;  // false: cancelled before its turn, nothing was done
        std::string warning;  // what a change that was made could not keep (the board's sentence)
    };
    // The record of pulses in flight is brought up to date on the port's thread around a write:
    // before it, and after it with whether it was written.
    struct AroundWrite {
        std::function<void()> before;
        std::function<void(bool written)> after;
    };

    std::shared_ptr<Port> makePort(const PortConfig& config);
    void startWatch(Port& port);
    Port* lookup(const std::string& name);
    void rebuildView();
    // A read (no change) or a read-modify-write of the data register on the port's thread.
    // `command`: a command from MQTT or HTTP, which takes the place of a power-on state not yet
    // written.
    void transact(Port& port, ByteChange change, std::function<void(const Outcome&)> then, bool command = false,
                  AroundWrite around = {});
    void update(Port& port, ByteChange change, Source source, Done done, AroundWrite around = {});
    // Answers `done` with why a command cannot be taken: no such port, a stopping daemon, a channel
    // the board does not have.
    bool refuseCommand(Port* port, const std::string& name, const Done& done, int channel = 0);
    // A front end's answer belongs to the loop it came from; see detach().
    Done hold(Done done);
    void heard(Port& port, const PortWatch::News& news);
    void answered(Port& port, std::uint8_t byte, Source source);
    // The board answers but cannot tell what it holds (a serial board nothing has written to yet).
    void answeredUnknown(Port& port);
    void failed(Port& port, const PortError& error);
    void firstAnswer(Port& port);
    void notify(const PortChange& change);

    void beginPowerOn(Port& port);
    void writePowerOn(Port& port);
    void breakClashes(Port& port, std::function<void()> then);
    void powerOnSettled(Port& port);
    void saveIfDue(Port& port);
    // power_on = "restore": the byte to keep has changed, or may have.
    void keepByte(Port& port);

    // At start: the pulses a run before left in flight end at their own ends (or at once, when
    // those passed), once the power-on state is settled.
    void recoverPulses(Port& port);
    void takeUpRecord(Port& port);
    // Logs the first of a run of failed updates of the record; a pulse recorded ends the run.
    void noteRecord(Port& port, const std::string& why);

    void checkLimits(Port& port);
    void writePromisedOffs(Port& port);
    void wake(Port& port);
    void scheduleWake(Port& port);
    void retire(std::shared_ptr<Port> port);
    void letGoOfRetired();
    void maybeStopped();
    void stopDeadline();

    Config m_config;
    PortFactory m_openPort;
    RuntimeMarkers m_markers;
    std::vector<std::shared_ptr<Port>> m_ports;
    std::vector<std::shared_ptr<Port>> m_retiring;  // left the configuration, still owing offs
    std::vector<const PortState*> m_view;
    std::vector<Listener> m_listeners;
    std::map<std::uint64_t, Done> m_answers;  // held by hold() until answered or detached
    std::uint64_t m_lastAnswer = 0;
    Mailbox m_mailbox;
    std::unique_ptr<PortThread> m_files;  // reads and writes the state files and markers

    boost::asio::io_context* m_io = nullptr;
    // Results come from the ports' threads at any time: the loop runs until told to stop.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    bool m_running = false;
    std::function<void()> m_ready;
    std::size_t m_unanswered = 0;  // ports whose first answer `ready` waits for
    // Stopping: whom to tell, and whether the time for promised offs is over.
    bool m_stopping = false;
    bool m_pastDeadline = false;
    std::optional<boost::asio::steady_timer> m_stopLimit;
    std::function<void()> m_stopped;
};

}  // namespace velmora::daemon
