#pragma once

#include "hub/relayhub.h"
#include "main/serving.h"
#include "main/signals.h"

#include <functional>
#include <optional>

namespace velmora::daemon {

// How one configuration's run ended: a reload with the next configuration, ready, or the exit
// status.
struct RunEnd {
    std::optional<Serving> next;
    bool reloadAgain = false;  // SIGHUP came again while the reload was under way
    int status = 0;
};

// Loads and readies the configuration a reload asks for, given the one in use; throws (ConfigError,
// std::runtime_error) to say why not.
using Reloader = std::function<Serving(const Serving& current)>;

// Serves `serving` with the hub on a loop of its own until a stop signal or a reload. The hub is
// already configured for it; `first`: the daemon's start, when the power-on state is written.
// `reloadAtOnce`: a reload is due as soon as the loop runs.
RunEnd runConfiguration(RelayHub& hub, Serving& serving, SignalOwner& signals, const Reloader& reload, bool first,
                        bool reloadAtOnce);

}  // namespace velmora::daemon
