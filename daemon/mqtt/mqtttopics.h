#pragma once

#include "config/config.h"
#include "hub/relayhub.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::daemon {

class MqttSession;

// The topic contract under <base_topic>/<node_id>: each port's state out (status, relays, byte,
// error, inputs, last change, all retained), commands in (relay/<n>/set, relay/<n>/pulse,
// byte/set). Translates and nothing more: the meaning of a channel, byte or pulse is the core's,
// the work the hub's.
class MqttTopics {
public:
    MqttTopics(const Config& config, RelayHub& hub, MqttSession& session);

    // After every connection: the command subscriptions, then every port's state.
    void connected();
    // A message under the node's base topic that no one else took: a command, or a line in the log.
    void handle(const std::string& topic, const std::string& payload, bool retained);

private:
    void command(const std::vector<std::string>& levels, const std::string& topic, const std::string& payload);
    void publishPort(const PortState& state, bool everything, std::optional<std::uint8_t> previous);
    void publishStatus(const PortState& state);
    void publishError(const PortState& state);
    void publishLastChange(const PortState& state);
    void publishInputs(const PortState& state, std::uint8_t which);

    const Config& m_config;
    RelayHub& m_hub;
    MqttSession& m_session;
};

}  // namespace velmora::daemon
