#pragma once

#include "hub/relayhub.h"

#include <string>
#include <vector>

namespace velmora::daemon {

// Runs velmorad with its command line (without the program name) and returns the exit status:
// 0 after SIGTERM, SIGINT or SIGQUIT, 2 for a bad command line or configuration at the start, 1 when
// the front ends cannot start after a reload (its promised offs written first).
int velmoradMain(const std::vector<std::string>& args, const RelayHub::PortFactory& openPort);

}  // namespace velmora::daemon
