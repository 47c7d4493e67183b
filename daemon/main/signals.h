#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <functional>
#include <memory>

namespace velmora::daemon {

// The stop signals (SIGTERM, SIGINT, SIGQUIT) and the reload signal (SIGHUP) belong to the daemon
// from its start to its exit. They are blocked in every thread — each thread inherits the mask of
// the one that starts it, so blockDaemonSignals() runs in main before any thread is started, ours
// or a library's (Asio's resolver, libmosquitto's) — and one file descriptor receives them. A
// signal that comes while no loop reads (between two configurations) waits in the kernel for the
// next one: never lost, never the default action that would leave a pulse's relay on.
void blockDaemonSignals();

class SignalOwner {
public:
    // Blocks the signals in the calling thread too; throws std::system_error without a signalfd.
    SignalOwner();
    ~SignalOwner();
    SignalOwner(const SignalOwner&) = delete;
    SignalOwner& operator=(const SignalOwner&) = delete;

    class Watch {
    public:
        Watch(boost::asio::io_context& io, int fd, std::function<void(int)> heard);

    private:
        void await();

        boost::asio::posix::stream_descriptor m_descriptor;
        std::function<void(int)> m_heard;
    };
    // Hands every signal to `heard` on this loop, in the order they are read, until the watch is
    // destroyed.
    std::unique_ptr<Watch> watch(boost::asio::io_context& io, std::function<void(int signal)> heard);

private:
    int m_fd = -1;
};

}  // namespace velmora::daemon
