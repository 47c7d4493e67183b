#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora::daemon {

// Results of the ports' threads on their way to the event loop. The hub outlives a reload, the
// loop does not: while no loop is attached, results wait here, in order, for the next one.
class Mailbox {
public:
    void put(std::function<void()> result);
    void attach(boost::asio::io_context& io);
    void detach();

private:
    void drain();

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_queue;
    boost::asio::io_context* m_io = nullptr;
    bool m_drainPosted = false;
};

// A thread of its own for the work of one port (or of the state files): jobs run one after
// another in the order they were given, so a port that another program holds delays nothing but
// its own work. The signals that stop or reload the daemon are the loop's alone; a job that
// has not begun when cancelQueued() is called does not run at all, so that nothing is written
// after the daemon has given up.
class PortThread {
public:
    PortThread();
    ~PortThread();  // waits for the job that runs
    PortThread(const PortThread&) = delete;
    PortThread& operator=(const PortThread&) = delete;

    // `job(true)` runs on the thread in turn; `job(false)` instead when cancelled before its turn.
    void run(std::function<void(bool run)> job);
    void cancelQueued() { m_cancelled->store(true); }
    // For a job that waits between two writes: after cancelQueued() the second is not to be made.
    bool cancelled() const { return m_cancelled->load(); }
    // For timers whose handlers run on the thread.
    boost::asio::thread_pool::executor_type executor() { return m_pool->get_executor(); }
    // Drops what has not begun (timers too) and waits for the job that runs.
    void stopAndJoin();

private:
    std::shared_ptr<std::atomic<bool>> m_cancelled = std::make_shared<std::atomic<bool>>(false);
    std::optional<boost::asio::thread_pool> m_pool;
};

}  // namespace velmora::daemon
