#pragma once

#include "portio.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

// Input lines that tell of their own changes (a GPIO board's lines, through the kernel's edge
// events), as opposed to the parallel port's status register, which must be read to be known.
struct EventInputSettings {
    std::vector<std::string> lines;       // as written: offsets ("5") or line names ("GPIO5")
    std::chrono::microseconds debounce{};  // asked of the kernel; 0: none
};

struct InputEdge {
    std::size_t input = 0;  // index into the lines
    bool high = false;      // the pin's level after the edge
    std::uint64_t timestampNs = 0;
};

// One request of input lines, apart from any relay line. Calls take turns (the port's thread);
// fd() may be watched for reading while open.
class EventInputs {
public:
    virtual ~EventInputs() = default;

    // Requests the lines (again, after a failure or close()). After success fd() is a descriptor
    // that becomes readable when edges wait.
    virtual PortResult open() = 0;
    virtual bool isOpen() const = 0;
    virtual int fd() const = 0;
    // The kernel debounces the lines (else edges come as the pins bounce, and the caller debounces).
    virtual bool debouncedByKernel() const = 0;
    // Each line's level now, high = true.
    virtual PortResult levels(std::vector<bool>& high) = 0;
    // The edges that wait, in the order they came; called when fd() is readable.
    virtual PortResult edges(std::vector<InputEdge>& out) = 0;
    // Lets go of the lines.
    virtual void close() = 0;
    // Each line as the chip names it ("5 GPIO5"), once opened; else as written.
    virtual std::vector<std::string> described() const = 0;
};

}  // namespace velmora
