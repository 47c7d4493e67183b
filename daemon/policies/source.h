#pragma once

namespace velmora::daemon {

// Who changed a port's byte, or why the daemon changes it on its own.
enum class Source { Mqtt, Http, PulseEnd, SafetyLimit, PowerOn, Other };
// "MQTT", "HTTP", "pulse end", "safety limit", "power-on", "another program"
const char* sourceName(Source source);

}  // namespace velmora::daemon
