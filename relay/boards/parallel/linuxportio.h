#pragma once

#include "portio.h"
#include "boards/portsyscalls.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {

struct KernelPort {
    std::string name;  // "parport0"
    int baseAddress = 0;
};

struct LinuxPortConfig {
    std::string procRoot = "/proc/sys/dev/parport";
    std::string devDir = "/dev";
    std::string devPort = "/dev/port";
    // When set, every address is served by this ppdev device (velmoractl --port /dev/parportN).
    std::string fixedDevice;
    // Addresses served by a named ppdev device (velmora --lpt1 /dev/parportN).
    std::map<int, std::string> devices;
    // Where our programs meet to take turns at a port. Empty: /run/lock/velmora where the package
    // made it (only root and lp may enter), else /run/lock.
    std::string lockDir;
    // How long one transaction may wait for our other programs and then for the port's claim.
    std::chrono::milliseconds claimTimeout{500};
};

// The kernel's parallel ports, in number order: each parportN under procRoot with its base address.
std::vector<KernelPort> listKernelPorts(const std::string& procRoot = "/proc/sys/dev/parport");

// The base address the kernel lists for a ppdev device (/dev/parport1 -> parport1's), or 0.
int kernelAddressOf(const std::string& device, const std::vector<KernelPort>& kernelPorts);

// True for the standard bases and for any address the kernel lists as a parallel port: the only
// addresses the /dev/port fallback may write to.
bool isParallelPortAddress(int address, const std::vector<KernelPort>& kernelPorts);
// Why an address is refused, and how to make the kernel drive a card there.
std::string notAParallelPort(int address);
// Empty when `path` is a ppdev character device, else why it is not one.
std::string notAPpdevDevice(const std::string& path, PortSyscalls& sys = PortSyscalls::system());

// Reaches a data register through ppdev (/dev/parportN, found by base address) and falls back to
// /dev/port where no ppdev device serves the address. Every transfer is one transaction: our lock
// file for the port (shared by all our programs, also in a service's private /dev), then the
// ppdev claim, bounded together by claimTimeout. A device is opened on first use and kept open;
// after a failed transfer it is closed and opened afresh on the next one. Safe to call from any
// thread; calls on one object take turns.
class LinuxPortIo : public PortIo {
public:
    explicit LinuxPortIo(LinuxPortConfig config = {}, PortSyscalls& sys = PortSyscalls::system());
    ~LinuxPortIo() override;
    LinuxPortIo(const LinuxPortIo&) = delete;
    LinuxPortIo& operator=(const LinuxPortIo&) = delete;

    PortResult writeData(int address, std::uint8_t value) override;
    PortResult readData(int address, std::uint8_t& value) override;
    PortResult updateData(int address, const ByteChange& change, std::uint8_t& value) override;
    PortResult readStatus(int address, std::uint8_t& value) override;

private:
    struct Device {
        int fd = -1;
        int lockFd = -1;
        std::string path;
        bool ppdev = false;
    };
    enum class Step { Read, Write, Update, Status };

    PortResult transfer(Step step, int address, std::uint8_t& value, const ByteChange* change);
    PortResult openDevice(PortOperation op, int address, Device& device);
    PortResult openLock(PortOperation op, int address, Device& device);
    PortResult acquire(PortOperation op, int address, const Device& device);
    PortResult data(PortOperation op, int address, const Device& device, std::uint8_t& value);
    PortResult status(int address, const Device& device, std::uint8_t& value);
    void closeDevice(const Device& device);
    void forget(int address);

    LinuxPortConfig m_config;
    PortSyscalls& m_sys;
    std::mutex m_mutex;
    std::map<int, Device> m_devices;
};

}  // namespace velmora
