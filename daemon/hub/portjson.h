#pragma once

#include "hub/relayhub.h"

#include <nlohmann/json.hpp>

namespace velmora::daemon {

// One change of a port's byte as the API, the events and MQTT give it:
// {"time":"2026-12-15T15:40:18.123Z","source":"MQTT","byte":3,"previous":1}
nlohmann::ordered_json historyJson(const HistoryEntry& entry);

}  // namespace velmora::daemon
