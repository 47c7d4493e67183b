#include "linuxportio.h"

#include <fcntl.h>
#include <linux/ppdev.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace velmora {

namespace {

// PPCLAIM sleeps until the port is free, however long another program holds it. A one-shot timer
// aimed at this thread interrupts the sleep (the handler is installed without SA_RESTART), so the
// window never freezes on a busy port.
int claimTimeoutSignal() { return SIGRTMIN + 4; }

extern "C" void onClaimTimeout(int) {}

void installClaimTimeoutHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = onClaimTimeout;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(claimTimeoutSignal(), &action, nullptr);
    });
}

int portNumber(const std::string& name)
{
    const auto digits = name.find_first_of("0123456789");
    return digits == std::string::npos ? -1 : std::atoi(name.c_str() + digits);
}

PortError errorFrom(int err, PortOperation op, int address, const std::string& object)
{
    PortError e;
    e.operation = op;
    e.address = address;
    e.object = object;
    e.reason = std::strerror(err);
    switch (err) {
    case EACCES:
    case EPERM:
        e.kind = PortErrorKind::PermissionDenied;
        e.hint = "Add your user to the group lp and log in again.";
        break;
    case EBUSY:
        e.kind = PortErrorKind::Busy;
        e.hint = "Close the other program that uses the port (see 'fuser -v " + object + "') and try again.";
        break;
    case ENODEV:
    case ENXIO:
    case ENOENT:
        e.kind = PortErrorKind::DeviceGone;
        e.hint = "The port has gone; reconnect its card or adapter, and the next command opens it again.";
        break;
    default:
        e.kind = PortErrorKind::IoError;
        e.hint = "Check the port's card and cable; the next command tries again.";
        break;
    }
    return e;
}

std::string modprobeHint(int address)
{
    return "Load the drivers with 'sudo modprobe parport_pc ppdev' and check that "
           "/proc/sys/dev/parport/*/base-addr lists "
        + std::to_string(address) + ".";
}

}  // namespace

std::vector<KernelPort> listKernelPorts(const std::string& procRoot)
{
    namespace fs = std::filesystem;
    std::vector<KernelPort> ports;
    std::error_code ec;
    for (fs::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream in(it->path() / "base-addr");
        long base = 0;
        if (in >> base)
            ports.push_back({it->path().filename().string(), static_cast<int>(base)});
    }
    std::sort(ports.begin(), ports.end(), [](const KernelPort& a, const KernelPort& b) {
        return std::make_pair(portNumber(a.name), a.name) < std::make_pair(portNumber(b.name), b.name);
    });
    return ports;
}

LinuxPortIo::LinuxPortIo(LinuxPortConfig config, PortSyscalls& sys) : m_config(std::move(config)), m_sys(sys) {}

LinuxPortIo::~LinuxPortIo()
{
    for (auto& [address, device] : m_devices)
        m_sys.close(device.fd);
    if (m_claimTimer)
        timer_delete(*m_claimTimer);
}

PortResult LinuxPortIo::writeData(int address, std::uint8_t value)
{
    return transfer(PortOperation::Write, address, value);
}

PortResult LinuxPortIo::readData(int address, std::uint8_t& value)
{
    return transfer(PortOperation::Read, address, value);
}

void LinuxPortIo::forget(int address)
{
    auto it = m_devices.find(address);
    if (it == m_devices.end())
        return;
    m_sys.close(it->second.fd);
    m_devices.erase(it);
}

PortResult LinuxPortIo::openDevice(PortOperation op, int address, Device& device)
{
    std::string ppdevPath;
    if (!m_config.fixedDevice.empty()) {
        ppdevPath = m_config.fixedDevice;
    } else {
        for (const auto& port : listKernelPorts(m_config.procRoot)) {
            if (port.baseAddress == address) {
                ppdevPath = m_config.devDir + "/" + port.name;
                break;
            }
        }
    }
    const bool kernelHasPort = !ppdevPath.empty();

    if (kernelHasPort) {
        const int fd = m_sys.open(ppdevPath, O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            device = {fd, ppdevPath, true};
            return {};
        }
        const int err = errno;
        if (err != ENOENT || !m_config.fixedDevice.empty()) {
            PortError e = errorFrom(err, op, address, ppdevPath);
            if (err == ENOENT) {
                e.kind = PortErrorKind::NoPort;
                e.hint = "Check the device name with 'velmoractl list'.";
            }
            return e;
        }
        // The kernel drives the port but the ppdev module is not loaded: no /dev/parportN.
    }

    const int fd = m_sys.open(m_config.devPort, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        device = {fd, m_config.devPort, false};
        return {};
    }
    const int err = errno;
    PortError e = errorFrom(err, op, address, m_config.devPort);
    if (!kernelHasPort) {
        e.kind = PortErrorKind::NoPort;
        e.object.clear();
        e.reason = "no parallel port at this address (" + m_config.devPort + ": " + std::strerror(err) + ")";
        e.hint = modprobeHint(address);
    } else if (e.kind == PortErrorKind::PermissionDenied) {
        e.hint = "Load the ppdev module with 'sudo modprobe ppdev', add your user to the group lp and log in again.";
    }
    return e;
}

PortResult LinuxPortIo::claim(PortOperation op, int address, const Device& device)
{
    if (!m_claimTimer) {
        installClaimTimeoutHandler();
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = claimTimeoutSignal();
        event._sigev_un._tid = gettid();  // sigev_notify_thread_id, not spelled out by this glibc
        timer_t timer;
        if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0)
            return errorFrom(errno, op, address, device.path);
        m_claimTimer = timer;
        // The signal is ours alone; it stays unblocked in this thread so that it can end a claim.
        sigset_t unblock;
        sigemptyset(&unblock);
        sigaddset(&unblock, claimTimeoutSignal());
        pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    }
    const timer_t timer = *m_claimTimer;

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + m_config.claimTimeout;
    PortResult result;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            PortError e = errorFrom(EBUSY, op, address, device.path);
            e.reason = "the port is in use by another program";
            result = e;
            break;
        }
        itimerspec arm{};
        arm.it_value.tv_sec = static_cast<time_t>(left.count() / 1000000000);
        arm.it_value.tv_nsec = static_cast<long>(left.count() % 1000000000);
        timer_settime(timer, 0, &arm, nullptr);
        const int rc = m_sys.ioctl(device.fd, PPCLAIM, nullptr);
        const int err = errno;
        const itimerspec disarm{};
        timer_settime(timer, 0, &disarm, nullptr);
        if (rc == 0)
            break;
        if (err != EINTR) {
            result = errorFrom(err, op, address, device.path);
            break;
        }
    }
    return result;
}

PortResult LinuxPortIo::transfer(PortOperation op, int address, std::uint8_t& value)
{
    auto it = m_devices.find(address);
    if (it == m_devices.end()) {
        Device device;
        if (auto error = openDevice(op, address, device))
            return error;
        it = m_devices.emplace(address, device).first;
    }
    const Device& device = it->second;

    if (!device.ppdev) {
        const ssize_t n = op == PortOperation::Write ? m_sys.pwrite(device.fd, &value, 1, address)
                                                     : m_sys.pread(device.fd, &value, 1, address);
        if (n == 1)
            return {};
        const int err = n < 0 ? errno : EIO;
        PortError e = errorFrom(err, op, address, device.path);
        forget(address);
        return e;
    }

    if (auto error = claim(op, address, device)) {
        forget(address);
        return error;
    }
    const int rc = m_sys.ioctl(device.fd, op == PortOperation::Write ? PPWDATA : PPRDATA, &value);
    const int err = errno;
    // A failed release leaves the port claimed; closing the device gives it back.
    const bool released = m_sys.ioctl(device.fd, PPRELEASE, nullptr) == 0;
    if (rc != 0) {
        PortError e = errorFrom(err, op, address, device.path);
        forget(address);
        return e;
    }
    if (!released)
        forget(address);
    return {};
}

}  // namespace velmora
