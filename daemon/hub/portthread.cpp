/*
 * Takes jobs to a port's one-thread pool and brings their results back to the event loop. Results
 * queue under a mutex, and a posted drain runs them in order on whichever loop is attached. A flag
 * keeps at most one drain pending, so a burst of results shares one post.
 */
#include "hub/portthread.h"

#include <boost/asio/post.hpp>

#include <pthread.h>
#include <signal.h>

namespace velmora::daemon {

void Mailbox::put(std::function<void()> result)
{
    const std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(result));
    if (m_io && !m_drainPosted) {
        m_drainPosted = true;
        boost::asio::post(*m_io, [this] { drain(); });
    }
}

void Mailbox::attach(boost::asio::io_context& io)
{
    const std::lock_guard lock(m_mutex);
    m_io = &io;
    m_drainPosted = !m_queue.empty();
    if (m_drainPosted)
        boost::asio::post(io, [this] { drain(); });
}

void Mailbox::detach()
{
    const std::lock_guard lock(m_mutex);
    m_io = nullptr;
    m_drainPosted = false;  // a drain posted to the old loop never runs
}

void Mailbox::drain()
{
    std::deque<std::function<void()>> ready;
    {
        const std::lock_guard lock(m_mutex);
        ready.swap(m_queue);
        m_drainPosted = false;
    }
    // Run after the lock is released: a result may itself cause a put(), which would deadlock on
    // this non-recursive mutex.
    for (auto& result : ready)
        result();
}

namespace {

// The thread inherits the signal mask of whoever makes it.
struct StopSignalsBlocked {
    sigset_t before;
    StopSignalsBlocked()
    {
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
            sigaddset(&stopSignals, signal);
        pthread_sigmask(SIG_BLOCK, &stopSignals, &before);
    }
    ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
};

}  // namespace

PortThread::PortThread()
{
    const StopSignalsBlocked blocked;
    m_pool.emplace(1);
}

PortThread::~PortThread() { stopAndJoin(); }

void PortThread::stopAndJoin()
{
    m_pool->stop();
    m_pool->join();
}

void PortThread::run(std::function<void(bool)> job)
{
    // The flag is read when the job's turn comes, not when it is queued; the handler's own shared
    // pointer keeps it valid.
    boost::asio::post(*m_pool, [cancelled = m_cancelled, job = std::move(job)] { job(!cancelled->load()); });
}

}  // namespace velmora::daemon
