#pragma once

#include "portio.h"
#include "portsyscalls.h"

#include <chrono>
#include <ctime>
#include <map>
#include <optional>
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
    std::chrono::milliseconds claimTimeout{500};
};

// The kernel's parallel ports, in name order: each parportN under procRoot with its base address.
std::vector<KernelPort> listKernelPorts(const std::string& procRoot = "/proc/sys/dev/parport");

// Reaches a data register through ppdev (/dev/parportN, found by base address) and falls back to
// /dev/port where no ppdev device serves the address. A device is opened on first use and kept
// open; after a failed transfer it is closed and opened afresh on the next one. Use an object from
// one thread only: the timer that ends a blocked claim is aimed at the thread that first claims.
class LinuxPortIo : public PortIo {
public:
    explicit LinuxPortIo(LinuxPortConfig config = {}, PortSyscalls& sys = PortSyscalls::system());
    ~LinuxPortIo() override;
    LinuxPortIo(const LinuxPortIo&) = delete;
    LinuxPortIo& operator=(const LinuxPortIo&) = delete;

    PortResult writeData(int address, std::uint8_t value) override;
    PortResult readData(int address, std::uint8_t& value) override;

private:
    struct Device {
        int fd = -1;
        std::string path;
        bool ppdev = false;
    };

    PortResult transfer(PortOperation op, int address, std::uint8_t& value);
    PortResult openDevice(PortOperation op, int address, Device& device);
    PortResult claim(PortOperation op, int address, const Device& device);
    void forget(int address);

    LinuxPortConfig m_config;
    PortSyscalls& m_sys;
    std::map<int, Device> m_devices;
    std::optional<timer_t> m_claimTimer;
};

}  // namespace velmora
