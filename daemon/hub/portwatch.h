#pragma once

#include "policies/debounce.h"
#include "boards/relayboard.h"
#include "relaycommand.h"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>

namespace velmora::daemon {

// What a port's own thread watches between commands: the board's state every poll_ms, and a
// parallel port's input lines about every input_poll_ms through their debounce (on the schedule of
// ReadSchedule: never in step with a chatter). It tells the event loop only what is
// news — a new byte, a new failure, the port answering again, an input level that counts — so
// that the network thread of an idle daemon sleeps. Every call but the constructor runs on the
// port's thread, which also runs the hub's transactions and tells the watch what they saw.
class PortWatch {
public:
    struct Settings {
        int pollMs = 1000;
        int inputPollMs = 10;
        int debounceMs = 20;
        int inputCount = 0;
        std::array<bool, InputCount> invert{};
        bool operator==(const Settings&) const = default;
    };
    struct News {
        PortResult error;                    // the port failed (a new failure)
        std::optional<std::uint8_t> byte;    // the board's state, when it changed or answers again
        bool unknown = false;                // it answers, but cannot tell its state (no byte)
        std::uint8_t inputsChanged = 0;      // bit k-1: input k has a new level (all, the first time)
        std::array<bool, InputCount> inputs{};
    };
    using Tell = std::function<void(News)>;
    // The port thread's own executor, not a type-erased one: an idle daemon wakes for little else
    // than these timers, and each wake-up through any_io_executor copies and dispatches it anew.
    using Executor = boost::asio::thread_pool::executor_type;

    PortWatch(RelayBoard& board, Executor thread, Tell tell);

    // New settings; the input lines are published afresh when which or how they are read changed.
    void configure(const Settings& settings);
    // The first look is at once, and is always news. Watching already: nothing changes.
    void start();
    void stop();
    // A transaction of the hub's saw the port so: a poll tells only what differs from it.
    void saw(const PortResult& result, std::uint8_t byte, StateOrigin origin);

private:
    void pollData();
    void pollInputs();
    bool failureIsNews(const PortResult& result);

    RelayBoard& m_board;
    Tell m_tell;
    Settings m_settings;
    bool m_running = false;
    using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                    boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;
    Timer m_dataTimer;
    Timer m_inputTimer;
    // What the loop was last told, or learnt from a transaction's own answer.
    std::optional<std::uint8_t> m_byte;
    std::optional<std::string> m_failure;  // the last failure (failureKey), while failing
    bool m_toldUnknown = false;            // told that it answers without a state
    bool m_haveInputs = false;
    std::array<Debouncer, InputCount> m_debouncers;
    ReadSchedule m_schedule;
};

}  // namespace velmora::daemon
