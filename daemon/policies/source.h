#pragma once

namespace velmora::daemon {

// Who changed a port's byte, or why the daemon changes it on its own.
// Cli and Window: velmoractl and the window through the daemon's local socket.
enum class Source { Mqtt, Http, PulseEnd, SafetyLimit, PowerOn, Other, Cli, Window };
// "MQTT", "HTTP", "pulse end", "safety limit", "power-on", "another program", "CLI", "window"
const char* sourceName(Source source);
// Somebody's command (MQTT, HTTP, velmoractl, the window), not the daemon's own doing: one that
// reaches a port first is never undone by the port's power-on state.
constexpr bool isCommand(Source source)
{
    return source == Source::Mqtt || source == Source::Http || source == Source::Cli || source == Source::Window;
}

}  // namespace velmora::daemon
