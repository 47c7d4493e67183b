#pragma once

namespace velmora::daemon {

// Who changed a port's byte, or why the daemon changes it on its own.
// Cli and Window: velmoractl and the window through the daemon's local socket.
enum class Source { Mqtt, Http, PulseEnd, SafetyLimit, PowerOn, Other, Cli, Window };
// "MQTT", "HTTP", "pulse end", "safety limit", "power-on", "another program", "CLI", "window"
const char* sourceName(Source source);

}  // namespace velmora::daemon
