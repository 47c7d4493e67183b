#pragma once

#include "linuxportio.h"
#include "portio.h"

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace velmora::ctl {

enum ExitCode { Ok = 0, PortFailure = 1, UsageError = 2 };

struct PortTarget {
    int address = Lpt1Address;  // 0 when only a device was named
    std::string device;         // "/dev/parport1" for --port /dev/parport1
};

// What velmoractl needs from the outside world, so that tests can run it on an in-memory port.
struct Environment {
    std::function<std::unique_ptr<PortIo>(const PortTarget&)> openPort;
    std::function<std::vector<KernelPort>()> listPorts;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::ostream& out;
    std::ostream& err;
};

// Runs one velmoractl command line (without the program name) and returns its exit status.
int run(const std::vector<std::string>& args, Environment& env);

// The real thing: ppdev or /dev/port, the kernel's port list, a real sleep.
int runOnSystem(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace velmora::ctl
