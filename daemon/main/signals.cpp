#include "main/signals.h"

#include <fcntl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <system_error>

namespace velmora::daemon {

namespace {

sigset_t daemonSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGTERM, SIGINT, SIGQUIT, SIGHUP})
        sigaddset(&set, signal);
    return set;
}

}  // namespace

void blockDaemonSignals()
{
    const sigset_t set = daemonSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalOwner::Watch::Watch(boost::asio::io_context& io, int fd, std::function<void(int)> heard)
    : m_descriptor(io, fd), m_heard(std::move(heard))
{
    await();
}

void SignalOwner::Watch::await()
{
    m_descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& ec) {
        if (ec)
            return;
        // Each signal that was read is handled now: what stays unread waits in the kernel, even if
        // a handler ends this loop.
        signalfd_siginfo info;
        while (::read(m_descriptor.native_handle(), &info, sizeof info) == sizeof info)
            m_heard(static_cast<int>(info.ssi_signo));
        await();
    });
}

SignalOwner::SignalOwner()
{
    blockDaemonSignals();
    const sigset_t set = daemonSignals();
    m_fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot receive signals (signalfd)");
}

SignalOwner::~SignalOwner() { ::close(m_fd); }

std::unique_ptr<SignalOwner::Watch> SignalOwner::watch(boost::asio::io_context& io, std::function<void(int)> heard)
{
    // Each loop reads through a descriptor of its own, which goes with its loop; the signals'
    // queue is the one open file both share.
    const int fd = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot receive signals (dup)");
    return std::make_unique<Watch>(io, fd, std::move(heard));
}

}  // namespace velmora::daemon
