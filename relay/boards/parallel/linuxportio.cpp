/*
 * Moves single bytes between callers and a parallel port's data and status registers, through
 * ppdev or /dev/port. The public calls all go through transfer(), which opens the port and its
 * lock file on first use, takes the lock and then the ppdev claim, moves the byte, and gives both
 * back. Open descriptors stay in m_devices, keyed by address, until a failure makes transfer()
 * drop them, so that the next call opens them afresh. The free functions read the kernel's port
 * list and decide which addresses /dev/port may be used for.
 */
#include "boards/parallel/linuxportio.h"

#include "boards/claimtimer.h"
#include "boards/lockfile.h"
#include "relaycommand.h"

#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace velmora {

namespace {

constexpr unsigned PpdevMajor = 99;  // PP_MAJOR

// Takes the error number as a value, since later calls may overwrite errno before the message is
// built. The kind chosen here also steers callers: openLock() and openDevice() look at it to
// decide whether the hint fits.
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

// Leaves `object` empty, as there may be no device to name; openDevice() fills it in when a path
// was opened.
PortError noPort(PortOperation op, int address, std::string reason, std::string hint)
{
    PortError e;
    e.kind = PortErrorKind::NoPort;
    e.operation = op;
    e.address = address;
    e.reason = std::move(reason);
    e.hint = std::move(hint);
    return e;
}

std::string modprobeHint(int address)
{
    // The address is printed in decimal because base-addr holds decimal numbers: 0x278 is shown as
    // 632.
    return "Load the drivers with 'sudo modprobe parport_pc ppdev' and check that "
           "/proc/sys/dev/parport/*/base-addr lists "
        + std::to_string(address) + ".";
}

// Both tests are needed, since block devices have major numbers of their own and 99 there means
// another driver.
bool isPpdev(const struct stat& st) { return S_ISCHR(st.st_mode) && major(st.st_rdev) == PpdevMajor; }

// parportN with N all digits: the kernel's entries, not "default" or anything else found there.
std::optional<long> parportNumber(const std::string& name)
{
    return name.rfind("parport", 0) == 0 ? parseNumber(std::string_view(name).substr(7), false) : std::nullopt;
}

}  // namespace

std::vector<KernelPort> listKernelPorts(const std::string& procRoot)
{
    namespace fs = std::filesystem;
    std::vector<std::pair<long, KernelPort>> found;
    std::error_code ec;
    // With the error code passed in, a missing or unreadable procRoot gives an empty list instead
    // of an exception.
    for (fs::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto number = parportNumber(name);
        if (!number)
            continue;
        // The kernel prints "%lu\t%lu\n": the base and the ECP base. I/O bases end at 0xffff.
        std::ifstream in(it->path() / "base-addr");
        std::string first;
        // Reading stops at the tab, so "888\t1912" gives "888", which is base 0x378.
        if (!(in >> first))
            continue;
        const auto base = parseNumber(first, false);
        // A base of 0 is dropped, which keeps 0 free to mean "not listed" in kernelAddressOf().
        if (base && *base >= 1 && *base <= 0xFFFF)
            found.push_back({*number, {name, static_cast<int>(*base)}});
    }
    // Directory order is arbitrary, and sorting by name would put parport10 before parport2, so
    // the number is the key.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<KernelPort> ports;
    for (auto& [number, port] : found)
        ports.push_back(std::move(port));
    return ports;
}

int kernelAddressOf(const std::string& device, const std::vector<KernelPort>& kernelPorts)
{
    // Only the last part of the path is compared, and a link is not resolved: a link under another
    // name gives 0.
    const std::string name = std::filesystem::path(device).filename().string();
    for (const KernelPort& p : kernelPorts)
        if (p.name == name)
            return p.baseAddress;
    return 0;
}

bool isParallelPortAddress(int address, const std::vector<KernelPort>& kernelPorts)
{
    if (address == Lpt1Address || address == Lpt2Address || address == Lpt3Address)
        return true;
    return std::any_of(kernelPorts.begin(), kernelPorts.end(),
                       [address](const KernelPort& p) { return p.baseAddress == address; });
}

std::string notAParallelPort(int address)
{
    const std::string hex = hexAddress(address);
    return "no parallel port is known at " + hex
        + ": the kernel lists none there and it is not a standard base (0x378, 0x278, 0x3bc). If a "
          "parallel-port card sits there, let the kernel drive it with 'sudo modprobe parport_pc io="
        + hex + " irq=none' and use the /dev/parportN that ppdev then makes ('velmoractl list' shows it)";
}

std::string notAPpdevDevice(const std::string& path, PortSyscalls& sys)
{
    struct stat st {};
    if (sys.stat(path, &st) != 0)
        return path + ": " + std::strerror(errno);
    if (!isPpdev(st))
        return path + " is not a parallel port device (ppdev's /dev/parportN)";
    return {};
}

LinuxPortIo::LinuxPortIo(LinuxPortConfig config, PortSyscalls& sys) : m_config(std::move(config)), m_sys(sys)
{
    // Settled once here, so a lock directory that appears later is not noticed by this object.
    if (m_config.lockDir.empty())
        m_config.lockDir = defaultLockDir();
}

LinuxPortIo::~LinuxPortIo()
{
    for (auto& [address, device] : m_devices)
        closeDevice(device);
}

PortResult LinuxPortIo::writeData(int address, std::uint8_t value)
{
    return transfer(Step::Write, address, value, nullptr);
}

PortResult LinuxPortIo::readData(int address, std::uint8_t& value)
{
    return transfer(Step::Read, address, value, nullptr);
}

PortResult LinuxPortIo::updateData(int address, const ByteChange& change, std::uint8_t& value)
{
    // All of the read, change, write and read back happens in one transaction; on success `value`
    // holds what the port read back, not what was written.
    return transfer(Step::Update, address, value, &change);
}

PortResult LinuxPortIo::readStatus(int address, std::uint8_t& value)
{
    return transfer(Step::Status, address, value, nullptr);
}

void LinuxPortIo::closeDevice(const Device& device)
{
    // Closing a ppdev descriptor gives up its claim and closing the lock descriptor drops its
    // lock, so this also cleans up after a transaction that stopped halfway.
    if (device.fd >= 0)
        m_sys.close(device.fd);
    if (device.lockFd >= 0)
        m_sys.close(device.lockFd);
}

// References to the address's Device are dead after this call.
void LinuxPortIo::forget(int address)
{
    auto it = m_devices.find(address);
    if (it == m_devices.end())
        return;
    closeDevice(it->second);
    m_devices.erase(it);
}

// Looks for a device in a fixed order: fixedDevice, then the device named for this address, then
// the kernel's port with this base. Fills in everything but lockFd, which openLock() adds.
PortResult LinuxPortIo::openDevice(PortOperation op, int address, Device& device)
{
    std::string ppdevPath = m_config.fixedDevice;
    if (const auto named = m_config.devices.find(address); ppdevPath.empty() && named != m_config.devices.end())
        ppdevPath = named->second;
    // Noted before the kernel's list is searched, because a missing node is treated differently
    // below: for a device the user named it is an error, for one found by address it leads on to
    // devPort.
    const bool deviceNamed = !ppdevPath.empty();
    std::vector<KernelPort> kernelPorts;
    if (ppdevPath.empty()) {
        kernelPorts = listKernelPorts(m_config.procRoot);
        for (const auto& port : kernelPorts) {
            if (port.baseAddress == address) {
                ppdevPath = m_config.devDir + "/" + port.name;
                break;
            }
        }
    }
    const bool kernelHasPort = !ppdevPath.empty();

    if (kernelHasPort) {
        const int fd = m_sys.open(ppdevPath, O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            struct stat st {};
            // The open descriptor is checked rather than the path, so the file that was checked is
            // the one used.
            if (m_sys.fstat(fd, &st) != 0 || !isPpdev(st)) {
                m_sys.close(fd);
                PortError e = noPort(op, address, "not a parallel port device (ppdev)",
                                     "Name one of the devices 'velmoractl list' shows.");
                e.object = ppdevPath;
                return e;
            }
            device.fd = fd;
            device.path = ppdevPath;
            device.ppdev = true;
            return {};
        }
        const int err = errno;
        // Anything but a missing node ends here. A port that ppdev refuses with EACCES, say, is
        // reported and not tried again through /dev/port.
        if (err != ENOENT || deviceNamed) {
            PortError e = errorFrom(err, op, address, ppdevPath);
            if (err == ENOENT) {
                e.kind = PortErrorKind::NoPort;
                e.hint = "Check the device name with 'velmoractl list'.";
            }
            return e;
        }
        // The kernel drives the port but the ppdev module is not loaded: no /dev/parportN.
    } else if (!isParallelPortAddress(address, kernelPorts)) {
        // /dev/port reaches every I/O port of the machine; it is no way to a chipset register.
        return noPort(op, address, notAParallelPort(address), {});
    }

    // Opened for reading and writing even when the first call only reads, since the descriptor is
    // kept for later writes.
    const int fd = m_sys.open(m_config.devPort, O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        device.fd = fd;
        device.path = m_config.devPort;
        device.ppdev = false;
        return {};
    }
    const int err = errno;
    PortError e = errorFrom(err, op, address, m_config.devPort);
    // Reached with a standard base the kernel does not list. Loading the drivers is then the
    // useful advice, so the error from opening devPort survives only inside the reason.
    if (!kernelHasPort) {
        e = noPort(op, address,
                   "no parallel port at this address (" + m_config.devPort + ": " + std::strerror(err) + ")",
                   modprobeHint(address));
    } else if (e.kind == PortErrorKind::PermissionDenied) {
        e.hint = "Load the ppdev module with 'sudo modprobe ppdev', add your user to the group lp and log in again.";
    }
    return e;
}

// Must follow openDevice(), whose path names the lock when there is no address: address 0 with
// /dev/parport0 gives velmora-parport0.lock.
PortResult LinuxPortIo::openLock(PortOperation op, int address, Device& device)
{
    // Keyed by the address, so that a port reached through ppdev and through /dev/port, or named
    // by address and by device, is one lock.
    const std::string key = address > 0 ? hexAddress(address) : std::filesystem::path(device.path).filename().string();
    const std::string path = m_config.lockDir + "/velmora-" + key + ".lock";
    const int fd = openLockFile(m_sys, path);
    if (fd >= 0) {
        device.lockFd = fd;
        return {};
    }
    const int err = errno;
    PortError e = errorFrom(err, op, address, path);
    // A refused permission keeps the hint about the group lp; for other errors the port hints
    // would mislead, as it is the lock file that failed.
    if (e.kind != PortErrorKind::PermissionDenied)
        e.hint = "Our programs take turns at the port through this lock file; check that " + m_config.lockDir
            + " is a directory where you may create files.";
    return e;
}

// Takes the lock file first and the ppdev claim second, both against one timer, so the two waits
// share claimTimeout. On success both are held and transfer() must give them back; on failure
// transfer() closes the device.
PortResult LinuxPortIo::acquire(PortOperation op, int address, const Device& device)
{
    ClaimTimer timer(m_sys, m_config.claimTimeout);
    auto timerFailed = [&] {
        PortError e = errorFrom(timer.failure(), op, address, device.path);
        if (timer.noTimer())
            e.reason = std::string("cannot set up the claim timeout (") + std::strerror(timer.failure()) + ")";
        return e;
    };
    auto busy = [&] {
        PortError e = errorFrom(EBUSY, op, address, device.path);
        e.reason = "the port is in use by another program";
        return e;
    };

    // A claim can sleep however long another program holds the port, so its timer runs from the
    // start; a bare /dev/port write waits only if another of ours holds the lock.
    if (device.ppdev && timer.arm() != 0)
        return timerFailed();
    if (const int err = lockWithin(m_sys, device.lockFd, timer)) {
        if (timer.failure())
            return timerFailed();
        // EINTR means here that the time ran out while another program held the lock, so it is
        // reported as a busy port.
        return err == EINTR ? busy() : errorFrom(err, op, address, device.path);
    }
    if (device.ppdev) {
        for (;;) {
            if (m_sys.ioctl(device.fd, PPCLAIM, nullptr) == 0)
                break;
            const int err = errno;
            // A signal other than the timer's can also interrupt the claim, so it is tried again
            // until the time has really passed.
            if (err == EINTR && !timer.passed())
                continue;
            timer.disarm();
            // The lock was already taken above, so a failed claim has to let it go for the other
            // programs.
            m_sys.flock(device.lockFd, LOCK_UN);
            return err == EINTR ? busy() : errorFrom(err, op, address, device.path);
        }
    }
    timer.disarm();
    return {};
}

// Needs the claim from acquire(), as ppdev refuses data requests without it. `value` is sent for a
// write and filled in for a read.
PortResult LinuxPortIo::data(PortOperation op, int address, const Device& device, std::uint8_t& value)
{
    if (device.ppdev) {
        if (m_sys.ioctl(device.fd, op == PortOperation::Write ? PPWDATA : PPRDATA, &value) == 0)
            return {};
        return errorFrom(errno, op, address, device.path);
    }
    // In /dev/port the file offset is the I/O port number, so one byte at offset 0x378 is one
    // access to that register.
    const ssize_t n = op == PortOperation::Write ? m_sys.pwrite(device.fd, &value, 1, address)
                                                 : m_sys.pread(device.fd, &value, 1, address);
    if (n == 1)
        return {};
    // A transfer of 0 bytes sets no errno, so EIO is reported for it.
    return errorFrom(n < 0 ? errno : EIO, op, address, device.path);
}

// The status register: ppdev's PPRSTATUS, or base + 1 through /dev/port.
PortResult LinuxPortIo::status(int address, const Device& device, std::uint8_t& value)
{
    if (device.ppdev) {
        if (m_sys.ioctl(device.fd, PPRSTATUS, &value) == 0)
            return {};
        return errorFrom(errno, PortOperation::Read, address, device.path);
    }
    const ssize_t n = m_sys.pread(device.fd, &value, 1, address + 1);
    if (n == 1)
        return {};
    return errorFrom(n < 0 ? errno : EIO, PortOperation::Read, address, device.path);
}

// Runs one whole transaction. A PortResult that tests true holds an error and an empty one means
// success, which is why the steps below go on with !result.
PortResult LinuxPortIo::transfer(Step step, int address, std::uint8_t& value, const ByteChange* change)
{
    // Held through the waits for lock and claim too, so calls for other addresses on this object
    // also wait, and m_devices cannot change under the reference used below.
    const std::lock_guard guard(m_mutex);
    const PortOperation first = step == Step::Write ? PortOperation::Write : PortOperation::Read;
    auto it = m_devices.find(address);
    if (it == m_devices.end()) {
        Device device;
        if (auto error = openDevice(first, address, device))
            return error;
        // The device enters the map only once its lock file is open too, so an entry there has
        // both descriptors; until then it must be closed by hand.
        if (auto error = openLock(first, address, device)) {
            closeDevice(device);
            return error;
        }
        it = m_devices.emplace(address, device).first;
    }
    // Not a copy: its path would be allocated and freed at every poll. forget() is the last use.
    const Device& device = it->second;

    if (auto error = acquire(first, address, device)) {
        forget(address);
        return error;
    }
    // An update begins as a plain read. If that gives 0x01 and `change` sets bit 2, 0x05 is
    // written and the register is read again, with lock and claim held throughout.
    PortResult result = step == Step::Status ? status(address, device, value) : data(first, address, device, value);
    if (!result && step == Step::Update) {
        value = (*change)(value);
        result = data(PortOperation::Write, address, device, value);
        if (!result)
            result = data(PortOperation::Read, address, device, value);
    }
    // A failed release leaves the port claimed; closing the device gives it back.
    const bool released = !device.ppdev || m_sys.ioctl(device.fd, PPRELEASE, nullptr) == 0;
    m_sys.flock(device.lockFd, LOCK_UN);
    // A failed release alone closes the device but does not fail the call: the byte was
    // transferred, so the empty result still goes back.
    if (result || !released)
        forget(address);
    return result;
}

}  // namespace velmora
