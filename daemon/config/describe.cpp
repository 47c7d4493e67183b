// The configuration as the daemon took it, printed as a configuration file (--check-config).
#include "config/config.h"

#include <toml++/toml.h>

#include <sstream>

namespace velmora::daemon {

std::string describeConfig(const Config& config)
{
    // A key that is not set is left out rather than shown with a stand-in value, so that the output
    // can be pasted back as a configuration.
    auto setOnly = [](toml::table& table, const char* key, const std::string& value) {
        if (!value.empty())
            table.insert(key, value);
    };
    toml::table mqtt{
        {"host", config.mqtt.host},
        {"port", config.mqtt.port},
        {"tls", config.mqtt.tls},
        {"base_topic", config.mqtt.baseTopic},
        {"discovery", config.mqtt.discovery},
        {"discovery_prefix", config.mqtt.discoveryPrefix},
        {"session_expiry_s", config.mqtt.sessionExpiryS},
        {"protocol", config.mqtt.protocol == MqttProtocol::V5     ? "5"
                     : config.mqtt.protocol == MqttProtocol::V311 ? "3.1.1"
                                                                  : "auto"},
    };
    setOnly(mqtt, "username", config.mqtt.username);
    setOnly(mqtt, "password_file", config.mqtt.passwordFile);
    setOnly(mqtt, "ca_file", config.mqtt.caFile);
    setOnly(mqtt, "cert_file", config.mqtt.certFile);
    setOnly(mqtt, "key_file", config.mqtt.keyFile);
    mqtt.insert("enabled", config.mqtt.enabled);
    toml::table http{
        {"enabled", config.http.enabled},
        {"listen", config.http.listen},
    };
    setOnly(http, "token_file", config.http.tokenFile);
    setOnly(http, "tls_cert", config.http.tlsCert);
    setOnly(http, "tls_key", config.http.tlsKey);
    toml::table ports;
    for (const PortConfig& port : config.ports) {
        toml::array names;
        for (int n = 1; n <= port.channels; ++n)
            names.push_back(config.channelName(port, n));
        toml::array limits;
        for (const int limit : port.maxOnS)
            limits.push_back(limit);
        toml::array pulses;
        for (const int length : port.pulseMs)
            pulses.push_back(length);
        toml::table table{{"port", port.written}, {"names", names}, {"channels", port.channels}, {"max_on_s", limits},
                          {"pulse_ms", pulses}};
        if (port.inputCount > 0 && !port.inputLines.empty()) {
            toml::array lines, inputNames, low;
            for (int k = 1; k <= port.inputCount; ++k) {
                lines.push_back(port.inputLines[static_cast<std::size_t>(k - 1)]);
                inputNames.push_back(config.inputName(port, k));
                low.push_back(bool(port.invert[static_cast<std::size_t>(k - 1)]));
            }
            table.insert("inputs", lines);
            table.insert("input_names", inputNames);
            table.insert("inputs_active_low", low);
        } else if (port.inputCount > 0) {
            toml::array inputs, invert;
            for (int k = 1; k <= port.inputCount; ++k) {
                inputs.push_back(config.inputName(port, k));
                invert.push_back(bool(port.invert[static_cast<std::size_t>(k - 1)]));
            }
            table.insert("inputs", inputs);
            table.insert("invert", invert);
        }
        if (port.board.kind == BoardKind::Serial) {
            table.insert("frame_gap_ms", port.board.frameGapMs);
            table.insert("ask_state", port.board.askState);
        }
        if (!port.interlock.empty()) {
            toml::array groups;
            for (const std::uint8_t group : port.interlock) {
                toml::array channels;
                for (int n = 1; n <= 8; ++n)
                    if (group & (1u << (n - 1)))
                        channels.push_back(n);
                groups.push_back(channels);
            }
            table.insert("interlock", groups);
            table.insert("interlock_ms", port.interlockMs);
        }
        if (port.powerOn == PowerOn::Byte)
            table.insert("power_on", static_cast<int>(port.powerOnByte));
        else
            table.insert("power_on", port.powerOn == PowerOn::Off ? "off" : port.powerOn == PowerOn::Restore ? "restore" : "keep");
        ports.insert(port.name, table);
    }
    toml::table root{
        {"node_id", config.nodeId},
        {"poll_ms", config.pollMs},
        {"input_poll_ms", config.inputPollMs},
        {"debounce_ms", config.debounceMs},
        {"mqtt", mqtt},
        {"http", http},
        {"port", ports},
    };
    std::ostringstream out;
    if (config.origin.empty())
        out << "# No configuration file was read: every setting below is its default.\n";
    else
        out << "# Read from " << config.origin << ".\n";
    out << "# Topics under " << config.base() << ".\n" << root << "\n";
    return out.str();
}

}  // namespace velmora::daemon
