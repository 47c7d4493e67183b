#pragma once

#include "boards/hid/hidboard.h"
#include "boards/parallel/linuxportio.h"

#include <iosfwd>
#include <vector>

namespace velmora::ctl {

// velmoractl list: the parallel ports the kernel knows and the HID relay boards plugged in, as
// text (one board a line) or JSON (one array). When it finds none it says so and why, and names
// the kinds it looked for and those it cannot look for: on standard output as text, on standard
// error beside an empty JSON array.
void printList(std::ostream& out, std::ostream& err, bool json, const std::vector<KernelPort>& ports,
               const std::vector<HidBoardFound>& hidBoards, bool parportLoaded);

// A JSON string, escaped as JSON wants it; bytes that are no UTF-8 become U+FFFD.
std::string jsonString(const std::string& text);

}  // namespace velmora::ctl
