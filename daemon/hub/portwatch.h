#pragma once

#include "policies/debounce.h"
#include "boards/relayboard.h"
#include "relaycommand.h"

#include "config/config.h"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/posix/basic_stream_descriptor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::daemon {

// What a port's own thread watches between commands: the board's state every poll_ms, and a
// parallel port's input lines about every input_poll_ms through their debounce (on the schedule of
// ReadSchedule: never in step with a chatter). It tells the event loop only what is
// news — a new byte, a new failure, the port answering again, an input level that counts — so
// that the network thread of an idle daemon sleeps. Every call but the constructor runs on the
// port's thread, which also runs the hub's transactions and tells the watch what they saw.
//
// A GPIO port's input lines are no register to read: they are one request of inputs with both
// edges (RelayBoard::eventInputs), whose descriptor the port's thread waits on, so that nothing
// reads them while they rest. The kernel debounces them where it takes debounce_ms; where it
// refuses, each edge goes through the Debouncer and a timer on the port's thread confirms a level
// that held for the debounce time. Their levels are read once after each request (published at
// once) and after each batch of edges (an edge the kernel's buffer dropped cannot leave a wrong
// level). A request that fails (the chip gone, a line another program holds) is the port's
// failure, tried again every poll_ms, as the board is.
class PortWatch {
public:
    struct Settings {
        int pollMs = 1000;
        int inputPollMs = 10;
        int debounceMs = 20;
        int inputCount = 0;
        std::array<bool, MaxInputs> invert{};
        std::vector<std::string> eventLines;  // a GPIO port's input lines; empty: the status register's
        bool operator==(const Settings&) const = default;
    };
    struct News {
        PortResult error;                    // the port failed (a new failure)
        std::optional<std::uint8_t> byte;    // the board's state, when it changed or answers again
        bool unknown = false;                // it answers, but cannot tell its state (no byte)
        std::uint8_t inputsChanged = 0;      // bit k-1: input k has a new level (all, the first time)
        std::array<bool, MaxInputs> inputs{};
    };
    using Tell = std::function<void(News)>;
    // The port thread's own executor, not a type-erased one: an idle daemon wakes for little else
    // than these timers, and each wake-up through any_io_executor copies and dispatches it anew.
    using Executor = boost::asio::thread_pool::executor_type;

    PortWatch(RelayBoard& board, Executor thread, Tell tell);
    ~PortWatch();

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
    // The GPIO input lines (portevents.cpp).
    bool eventsWanted() const { return !m_settings.eventLines.empty(); }
    PortResult openEvents();
    void closeEvents();
    void forgetEventsIfGone(const PortResult& result);
    void waitForEdges();
    void onEdges();
    void publishLevels();
    void feed(std::size_t i, bool high, Debouncer::Time at, News& news);
    void confirmLater();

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
    std::array<Debouncer, MaxInputs> m_debouncers;
    ReadSchedule m_schedule;
    // GPIO input lines: the request, its descriptor as the thread watches it, and the timer that
    // confirms a level our own debounce is waiting on.
    Executor m_thread;
    std::unique_ptr<EventInputs> m_events;
    std::optional<boost::asio::posix::basic_stream_descriptor<Executor>> m_eventFd;
    Timer m_confirmTimer;
    std::array<std::optional<Debouncer::Time>, MaxInputs> m_pendingSince{};
    std::array<bool, MaxInputs> m_lastHigh{};
};

}  // namespace velmora::daemon
