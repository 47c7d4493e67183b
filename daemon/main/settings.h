#pragma once

#include "config/config.h"

#include <string>

namespace velmora::daemon {

// A configuration as the daemon serves it: the file's settings with its secrets read and what the
// machine tells filled in (HID boards' channel counts, ports' kernel addresses, the state
// directory).
struct Settings {
    Config config;
    std::string password, token;
};

// The file at `path`, or at `defaultPath` when none is given (and the defaults without it);
// throws ConfigError that names the key and the line.
Settings loadSettings(const std::string& path, const std::string& defaultPath);

}  // namespace velmora::daemon
