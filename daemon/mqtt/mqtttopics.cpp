#include "mqtt/mqtttopics.h"

#include "logtext.h"
#include "mqtt/mqttsession.h"
#include "hub/portjson.h"
#include "relayoutput.h"

#include <mqtt_protocol.h>

#include <iostream>
#include <vector>

namespace velmora::daemon {

namespace {

std::vector<std::string> split(const std::string& text, char by)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(by, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

void ignore(const std::string& topic, const std::string& payload, const std::string& why)
{
    std::cerr << "velmorad: ignored " << forLog(topic) << " '" << forLog(payload) << "': " << forLog(why) << std::endl;
}

}  // namespace

MqttTopics::MqttTopics(const Config& config, RelayHub& hub, MqttSession& session)
    : m_config(config), m_hub(hub), m_session(session)
{
    m_hub.listen([this](const PortChange& change) {
        if (!m_session.connected())
            return;
        if (change.statusChanged)
            publishStatus(change.state);
        if (change.byteChanged)
            publishPort(change.state, false, change.previousByte);
        if (change.newError || (change.statusChanged && change.state.online))
            publishError(change.state);
        if (change.entry)
            publishLastChange(change.state);
        if (change.inputsChanged)
            publishInputs(change.state, change.inputsChanged);
    });
}

void MqttTopics::connected()
{
    const std::string base = m_config.base();
    // Retain-as-published: a command the broker kept shows as retained even when it arrives live,
    // so it is refused then too.
    for (const std::string& filter : {base + "/+/relay/+/set", base + "/+/relay/+/pulse", base + "/+/byte/set"})
        m_session.subscribe(filter, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED);
    for (const auto& state : m_hub.ports())
        publishPort(*state, true, std::nullopt);
}

void MqttTopics::handle(const std::string& topic, const std::string& payload, bool retained)
{
    const std::string base = m_config.base() + "/";
    if (topic.rfind(base, 0) != 0)
        return;
    const std::vector<std::string> levels = split(topic.substr(base.size()), '/');
    const bool isCommand = (levels.size() == 4 && levels[1] == "relay" && (levels[3] == "set" || levels[3] == "pulse"))
        || (levels.size() == 3 && levels[1] == "byte" && levels[2] == "set");
    if (!isCommand)
        return ignore(topic, payload, "not a command topic");
    // An empty retained message is how a kept command is cleared: done, nothing to say. Over MQTT
    // 3.1.1 the broker strips the retain flag from what it passes on live, so there an empty
    // message cannot be told from a clearing and is taken as one.
    if (payload.empty() && (retained || !m_session.v5()))
        return;
    if (retained)
        return ignore(topic, payload,
                      "a retained command is never carried out, so that no restart replays it; publish commands "
                      "without the retain flag (and clear this one with an empty retained message)");
    command(levels, topic, payload);
}

void MqttTopics::command(const std::vector<std::string>& levels, const std::string& topic, const std::string& payload)
{
    const std::string& port = levels[0];
    const PortState* state = m_hub.find(port);
    if (!state)
        return ignore(topic, payload, "no port named '" + port + "' is configured");
    // A command the port could not carry out (offline, or held past its deadline) is told with the
    // port's sentence, as HTTP answers it; the port's retained error stays as the hub tells it.
    auto told = [topic, payload](const std::string& failure) {
        if (!failure.empty())
            std::cerr << "velmorad: " << forLog(topic) << " '" << forLog(payload) << "' not carried out: " << failure
                      << std::endl;
    };
    std::string why;
    if (levels[1] == "byte") {
        const auto value = parseByte(payload, &why);
        if (!value)
            return ignore(topic, payload, why);
        return m_hub.setByte(port, *value, 0xFF, Source::Mqtt, told);
    }
    const auto channel = parseChannel(levels[2], &why);
    if (!channel)
        return ignore(topic, payload, why);
    if (*channel > state->config->channels)
        return ignore(topic, payload, "port " + port + " has channels 1 to " + std::to_string(state->config->channels));
    if (levels[3] == "pulse") {
        const auto ms = parsePulseMs(payload, &why);
        if (!ms)
            return ignore(topic, payload, why);
        return m_hub.pulse(port, *channel, *ms, Source::Mqtt, told);
    }
    const auto how = parseSwitchWord(payload, &why);
    if (!how)
        return ignore(topic, payload, why);
    m_hub.switchChannel(port, *channel, *how, Source::Mqtt, told);
}

void MqttTopics::publishStatus(const PortState& state)
{
    if (state.statusKnown)
        m_session.publish(m_config.base() + "/" + state.config->name + "/status", state.online ? "online" : "offline",
                          true, MqttSession::Qos);
}

// Retained while the port fails, so that a late subscriber sees why; cleared when it answers.
void MqttTopics::publishError(const PortState& state)
{
    if (state.statusKnown)
        m_session.publish(m_config.base() + "/" + state.config->name + "/error", state.online ? std::string() : state.error,
                          true);
}

void MqttTopics::publishLastChange(const PortState& state)
{
    if (!state.history.empty())
        m_session.publish(m_config.base() + "/" + state.config->name + "/last_change",
                          historyJson(state.history.back()).dump(), true);
}

void MqttTopics::publishInputs(const PortState& state, std::uint8_t which)
{
    const std::string portBase = m_config.base() + "/" + state.config->name;
    for (int k = 1; k <= state.config->inputCount; ++k)
        if (which & (1 << (k - 1)))
            m_session.publish(portBase + "/input/" + std::to_string(k),
                              state.inputs[static_cast<std::size_t>(k - 1)] ? "ON" : "OFF", true);
}

// State at QoS 0: it is retained and published again after every reconnection, so an
// acknowledgement per message would buy nothing.
void MqttTopics::publishPort(const PortState& state, bool everything, std::optional<std::uint8_t> previous)
{
    if (everything) {
        publishStatus(state);
        publishError(state);
        publishLastChange(state);
        if (state.haveInputs)
            publishInputs(state, 0xFF);
    }
    if (!state.haveByte)
        return;
    const std::string portBase = m_config.base() + "/" + state.config->name;
    for (int n = 1; n <= state.config->channels; ++n) {
        const int weight = channelWeight(n);
        if (everything || !previous || ((*previous ^ state.byte) & weight))
            m_session.publish(portBase + "/relay/" + std::to_string(n), (state.byte & weight) ? "ON" : "OFF", true);
    }
    m_session.publish(portBase + "/byte", std::to_string(state.byte), true);
}

}  // namespace velmora::daemon
