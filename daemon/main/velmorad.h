#pragma once

#include "hub/relayhub.h"

#include <string>
#include <vector>

namespace velmora::daemon {

// Runs velmorad with its command line (without the program name) and returns the exit status:
// 0 after SIGTERM or SIGINT, 2 for a bad command line or configuration.
int velmoradMain(const std::vector<std::string>& args, const RelayHub::PortFactory& openPort);

}  // namespace velmora::daemon
