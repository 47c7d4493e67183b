#pragma once

#include "boards/ftdi/ftdiusb.h"
#include "boards/gpio/gpioboard.h"
#include "boards/hid/hidboard.h"
#include "boards/i2c/i2cboard.h"
#include "boards/parallel/linuxportio.h"

#include <iosfwd>
#include <optional>
#include <vector>

namespace velmora::ctl {

// velmoractl list: the parallel ports the kernel knows, the HID relay boards plugged in and the
// GPIO chips (each with its lines, and who holds those in use) and the FTDI chips (0403:6001: each
// with its serial and description, or why they cannot be read), as text (one board or chip a
// line, a chip's lines indented below it) or JSON (one array). When it finds none it says so and
// why, and names the kinds it looked for and those it cannot look for: on standard output as
// text, on standard error beside an empty JSON array. GPIO chips not looked for: nothing said.
// I2C buses are listed with their adapters; the devices on them are not looked for (a probe
// writes to whatever answers), so each bus's line says how a board on it is named.
void printList(std::ostream& out, std::ostream& err, bool json, const std::vector<KernelPort>& ports,
               const std::vector<HidBoardFound>& hidBoards, bool parportLoaded,
               const std::optional<std::vector<GpioChipFound>>& gpioChips = std::nullopt,
               const std::optional<std::vector<I2cBusFound>>& i2cBuses = std::nullopt,
               const std::optional<std::vector<FtdiChip>>& ftdiChips = std::nullopt);

// A JSON string, escaped as JSON wants it; bytes that are no UTF-8 become U+FFFD.
std::string jsonString(const std::string& text);

}  // namespace velmora::ctl
