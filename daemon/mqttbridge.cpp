#include "mqttbridge.h"

#include "portjson.h"
#include "relayoutput.h"

#include <boost/asio/post.hpp>
#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>
#include <utility>
#include <vector>

namespace velmora::daemon {

namespace {

// Commands and availability at QoS 1. State, errors and discovery at QoS 0: they are retained and
// published again after every reconnection, so an acknowledgement per message would buy nothing.
constexpr int Qos = 1;
constexpr int StateQos = 0;
constexpr int KeepAliveSeconds = 30;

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

// One log line whatever a client sent: control characters shown as '?', long text cut.
std::string printable(const std::string& text)
{
    std::string out;
    for (const unsigned char c : text.substr(0, 64))
        out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    return text.size() > 64 ? out + "..." : out;
}

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::string portModel(const PortConfig& port)
{
    if (!port.target.device.empty())
        return "Parallel-port relay board on " + port.target.device;
    const std::string name = portName(port.target.address);
    return "Parallel-port relay board on " + name
        + (name.rfind("LPT", 0) == 0 ? " (" + hexAddress(port.target.address) + ")" : std::string());
}

}  // namespace

MqttBridge::MqttBridge(boost::asio::io_context& io, const Config& config, RelayHub& hub, std::string password)
    : m_io(io), m_config(config), m_hub(hub), m_password(std::move(password)), m_retry(io), m_tick(io), m_stopLimit(io)
{
    const std::string clientId = "velmorad-" + config.nodeId;
    m_mosq = mosquitto_new(clientId.c_str(), true, this);
    if (!m_mosq)
        throw std::runtime_error("cannot set up the MQTT client");
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // A command's answer is one small packet: send it now, not after Nagle's delay.
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m_mosq, &MqttBridge::onConnect);
    mosquitto_disconnect_callback_set(m_mosq, &MqttBridge::onDisconnect);
    mosquitto_message_callback_set(m_mosq, &MqttBridge::onMessage);
    mosquitto_publish_callback_set(m_mosq, &MqttBridge::onPublish);
    const std::string will = config.base() + "/status";
    mosquitto_will_set(m_mosq, will.c_str(), 7, "offline", Qos, true);
    const MqttConfig& m = config.mqtt;
    if (!m.username.empty() || !m_password.empty())
        mosquitto_username_pw_set(m_mosq, m.username.empty() ? nullptr : m.username.c_str(),
                                  m_password.empty() ? nullptr : m_password.c_str());
    if (m.tls) {
        // The broker's certificate and host name are always verified.
        const int rc = mosquitto_tls_set(m_mosq, m.caFile.empty() ? nullptr : m.caFile.c_str(),
                                         m.caFile.empty() ? "/etc/ssl/certs" : nullptr,
                                         m.certFile.empty() ? nullptr : m.certFile.c_str(),
                                         m.keyFile.empty() ? nullptr : m.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            throw std::runtime_error(std::string("cannot set up TLS for MQTT: ") + mosquitto_strerror(rc));
        mosquitto_tls_opts_set(m_mosq, 1, nullptr, nullptr);
        mosquitto_tls_insecure_set(m_mosq, false);
    }
    for (int n = 1; n <= ChannelCount; ++n)
        for (const PortConfig& port : config.ports)
            m_ourObjectIds.insert(objectId(port, n));
    m_hub.listen([this](const PortChange& change) {
        if (!m_connected)
            return;
        if (change.statusChanged)
            publishStatus(change.state);
        if (change.byteChanged)
            publishPort(change.state, false, change.previousByte);
        if (change.newError)
            publish(m_config.base() + "/" + change.state.config->name + "/error", change.state.error, false);
        if (change.entry)
            publishLastChange(change.state);
    });
}

MqttBridge::~MqttBridge()
{
    detach();
    mosquitto_destroy(m_mosq);
}

void MqttBridge::start()
{
    connect();
    tick();
}

void MqttBridge::connect()
{
    const MqttConfig& m = m_config.mqtt;
    const int rc = mosquitto_connect_async(m_mosq, m.host.c_str(), m.port, KeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        const std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
        lost(why.c_str());
        return;
    }
    attach();
}

void MqttBridge::attach()
{
    const int fd = mosquitto_socket(m_mosq);
    if (fd < 0) {
        lost("no connection");
        return;
    }
    detach();
    m_socket.emplace(m_io, fd);
    watchRead();
    watchWrite();
}

void MqttBridge::detach()
{
    ++m_generation;
    m_writing = false;
    if (m_socket) {
        // The socket is libmosquitto's: stop watching it, but leave it to the library to close.
        boost::system::error_code ignored;
        m_socket->cancel(ignored);
        m_socket->release();
        m_socket.reset();
    }
}

void MqttBridge::lost(const char* why)
{
    const bool wasConnected = m_connected;
    m_connected = false;
    detach();
    if (m_stopping) {
        if (m_done) {
            m_stopLimit.cancel();
            std::exchange(m_done, nullptr)();
        }
        return;
    }
    const MqttConfig& m = m_config.mqtt;
    std::cerr << "velmorad: " << (wasConnected ? "lost the MQTT broker at " : "cannot reach the MQTT broker at ")
              << m.host << ":" << m.port << " (" << why << "); trying again in " << m_backoff.count() << " s"
              << std::endl;
    scheduleReconnect();
}

void MqttBridge::scheduleReconnect()
{
    m_retry.expires_after(m_backoff);
    m_backoff = std::min(m_backoff * 2, std::chrono::seconds(30));
    m_retry.async_wait([this](const boost::system::error_code& ec) {
        if (!ec && !m_stopping)
            connect();
    });
}

// libmosquitto reads and writes whole packets as far as the socket lets it; what it leaves is
// found with poll, so that nothing waits on an edge that has already passed.
void MqttBridge::check(int rc)
{
    if (rc == MOSQ_ERR_SUCCESS)
        return;
    const std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    lost(why.c_str());
}

void MqttBridge::watchRead()
{
    if (!m_socket)
        return;
    const unsigned generation = m_generation;
    m_socket->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                         [this, generation](const boost::system::error_code& ec) {
                             if (ec || generation != m_generation)
                                 return;
                             for (int i = 0; i < 256 && generation == m_generation; ++i) {
                                 check(mosquitto_loop_read(m_mosq, 1));
                                 pollfd p{mosquitto_socket(m_mosq), POLLIN, 0};
                                 if (p.fd < 0 || ::poll(&p, 1, 0) <= 0)
                                     break;
                             }
                             if (generation == m_generation) {
                                 watchRead();
                                 watchWrite();
                             }
                         });
}

void MqttBridge::watchWrite()
{
    if (!m_socket || m_writing || !mosquitto_want_write(m_mosq))
        return;
    m_writing = true;
    const unsigned generation = m_generation;
    m_socket->async_wait(boost::asio::posix::stream_descriptor::wait_write,
                         [this, generation](const boost::system::error_code& ec) {
                             if (ec || generation != m_generation)
                                 return;
                             m_writing = false;
                             for (int i = 0; i < 256 && generation == m_generation && mosquitto_want_write(m_mosq); ++i) {
                                 check(mosquitto_loop_write(m_mosq, 1));
                                 pollfd p{mosquitto_socket(m_mosq), POLLOUT, 0};
                                 if (p.fd < 0 || ::poll(&p, 1, 0) <= 0)
                                     break;
                             }
                             watchWrite();
                         });
}

void MqttBridge::tick()
{
    m_tick.expires_after(std::chrono::seconds(1));
    m_tick.async_wait([this](const boost::system::error_code& ec) {
        if (ec)
            return;
        if (m_socket) {
            const unsigned generation = m_generation;
            check(mosquitto_loop_misc(m_mosq));
            if (generation == m_generation)
                watchWrite();
        }
        tick();
    });
}

void MqttBridge::onConnect(mosquitto*, void* self, int rc)
{
    auto* bridge = static_cast<MqttBridge*>(self);
    if (rc != 0) {
        // Refused (bad password, not authorised): drop the connection and try again later.
        const std::string why = std::string("the broker refused: ") + mosquitto_connack_string(rc);
        boost::asio::post(bridge->m_io, [bridge, why] {
            mosquitto_disconnect(bridge->m_mosq);
            bridge->lost(why.c_str());
        });
        return;
    }
    bridge->connected();
}

void MqttBridge::onDisconnect(mosquitto*, void* self, int)
{
    auto* bridge = static_cast<MqttBridge*>(self);
    // Called from inside libmosquitto's own calls: handle it once they have returned.
    const unsigned generation = bridge->m_generation;
    boost::asio::post(bridge->m_io, [bridge, generation] {
        if (generation == bridge->m_generation && (bridge->m_connected || bridge->m_stopping))
            bridge->lost("disconnected");
    });
}

void MqttBridge::onPublish(mosquitto*, void* self, int mid)
{
    auto* bridge = static_cast<MqttBridge*>(self);
    if (bridge->m_stopping && mid == bridge->m_offlineMid)
        boost::asio::post(bridge->m_io, [bridge] { mosquitto_disconnect(bridge->m_mosq); });
}

void MqttBridge::onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* bridge = static_cast<MqttBridge*>(self);
    const std::string topic = message->topic ? message->topic : "";
    const std::string payload(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    bridge->handle(topic, payload, message->retain);
}

void MqttBridge::connected()
{
    m_connected = true;
    m_backoff = std::chrono::seconds(1);
    const std::string base = m_config.base();
    std::cerr << "velmorad: connected to the MQTT broker at " << m_config.mqtt.host << ":" << m_config.mqtt.port
              << ", topics under " << base << std::endl;
    for (const std::string& filter : {base + "/+/relay/+/set", base + "/+/relay/+/pulse", base + "/+/byte/set"})
        mosquitto_subscribe(m_mosq, nullptr, filter.c_str(), Qos);
    if (m_config.mqtt.discovery) {
        const std::string prefix = m_config.mqtt.discoveryPrefix;
        mosquitto_subscribe(m_mosq, nullptr, (prefix + "/status").c_str(), Qos);
        // The retained configs under our prefix tell which entities of ours are gone.
        mosquitto_subscribe(m_mosq, nullptr, (prefix + "/switch/+/config").c_str(), Qos);
    }
    publish(base + "/status", "online", true, Qos);
    if (m_config.mqtt.discovery)
        publishDiscovery();
    for (const auto& state : m_hub.ports())
        publishPort(*state, true, std::nullopt);
}

void MqttBridge::handle(const std::string& topic, const std::string& payload, bool retained)
{
    const std::string prefix = m_config.mqtt.discoveryPrefix + "/";
    if (m_config.mqtt.discovery && topic.rfind(prefix, 0) == 0) {
        if (topic == prefix + "status") {
            // Home Assistant has started again and wants every entity described anew.
            if (payload == "online") {
                publishDiscovery();
                for (const auto& state : m_hub.ports())
                    publishPort(*state, true, std::nullopt);
            }
        } else {
            handleDiscoveryConfig(topic, payload);
        }
        return;
    }
    auto ignore = [&](const std::string& why) {
        std::cerr << "velmorad: ignored " << printable(topic) << " '" << printable(payload) << "': " << why << std::endl;
    };
    const std::string base = m_config.base() + "/";
    if (topic.rfind(base, 0) != 0)
        return;
    const std::vector<std::string> levels = split(topic.substr(base.size()), '/');
    const bool relaySet = levels.size() == 4 && levels[1] == "relay" && levels[3] == "set";
    const bool relayPulse = levels.size() == 4 && levels[1] == "relay" && levels[3] == "pulse";
    const bool byteSet = levels.size() == 3 && levels[1] == "byte" && levels[2] == "set";
    if (!relaySet && !relayPulse && !byteSet)
        return ignore("not a command topic");
    if (retained)
        return ignore("a retained command is never carried out, so that no restart replays it; publish commands "
                      "without the retain flag (and clear this one with an empty retained message)");
    const std::string& port = levels[0];
    if (!m_hub.find(port))
        return ignore("no port named '" + port + "' is configured");
    std::string why;
    if (byteSet) {
        const auto value = parseByte(payload, &why);
        if (!value)
            return ignore(why);
        m_hub.setByte(port, *value, 0xFF, Source::Mqtt);
        return;
    }
    const auto channel = parseChannel(levels[2], &why);
    if (!channel)
        return ignore(why);
    if (relayPulse) {
        const auto ms = parsePulseMs(payload, &why);
        if (!ms)
            return ignore(why);
        m_hub.pulse(port, *channel, *ms, Source::Mqtt);
        return;
    }
    const std::string command = upper(payload);
    if (command != "ON" && command != "OFF" && command != "TOGGLE")
        return ignore("the payload must be ON, OFF or TOGGLE");
    m_hub.switchChannel(port, *channel, command == "ON" ? Switch::On : command == "OFF" ? Switch::Off : Switch::Toggle,
                        Source::Mqtt);
}

void MqttBridge::handleDiscoveryConfig(const std::string& topic, const std::string& payload)
{
    const std::vector<std::string> levels = split(topic.substr(m_config.mqtt.discoveryPrefix.size() + 1), '/');
    if (payload.empty() || levels.size() != 3 || levels[0] != "switch" || levels[2] != "config")
        return;
    const std::string& id = levels[1];
    if (id.rfind("velmora_", 0) != 0 || m_ourObjectIds.count(id))
        return;
    // Ours only when its state lives under our base topic: other nodes' entities stay.
    const nlohmann::json config = nlohmann::json::parse(payload, nullptr, false);
    if (!config.is_object() || !config.contains("state_topic") || !config["state_topic"].is_string())
        return;
    if (config["state_topic"].get<std::string>().rfind(m_config.base() + "/", 0) != 0)
        return;
    std::cerr << "velmorad: removing the Home Assistant entity " << id << ", which is no longer configured" << std::endl;
    publish(topic, "", true, Qos);
}

std::string MqttBridge::objectId(const PortConfig& port, int channel) const
{
    return "velmora_" + m_config.nodeId + "_" + port.name + "_" + std::to_string(channel);
}

void MqttBridge::publish(const std::string& topic, const std::string& payload, bool retain, int qos)
{
    if (!m_socket)
        return;
    int mid = 0;
    const int rc = mosquitto_publish(m_mosq, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        std::cerr << "velmorad: cannot publish " << topic << ": " << mosquitto_strerror(rc) << std::endl;
        return;
    }
    if (m_stopping && topic == m_config.base() + "/status")
        m_offlineMid = mid;
    watchWrite();
}

void MqttBridge::publishDiscovery()
{
    const std::string base = m_config.base();
    for (const PortConfig& port : m_config.ports) {
        const std::string portBase = base + "/" + port.name;
        const nlohmann::json device = {
            {"identifiers", {"velmora_" + m_config.nodeId + "_" + port.name}},
            {"name", "Velmora " + m_config.nodeId + " " + port.name},
            {"model", portModel(port)},
            {"manufacturer", "Velmora"},
            {"sw_version", VELMORA_VERSION},
        };
        for (int n = 1; n <= ChannelCount; ++n) {
            const std::string id = objectId(port, n);
            const nlohmann::json config = {
                {"name", m_config.channelName(port, n)},
                {"unique_id", id},
                {"object_id", id},
                {"command_topic", portBase + "/relay/" + std::to_string(n) + "/set"},
                {"state_topic", portBase + "/relay/" + std::to_string(n)},
                {"payload_on", "ON"},
                {"payload_off", "OFF"},
                {"retain", false},
                {"availability", {{{"topic", base + "/status"}}, {{"topic", portBase + "/status"}}}},
                {"availability_mode", "all"},
                {"device", device},
                {"origin", {{"name", "velmorad"}, {"sw_version", VELMORA_VERSION}, {"support_url", VELMORA_HOMEPAGE}}},
            };
            publish(m_config.mqtt.discoveryPrefix + "/switch/" + id + "/config", config.dump(), true);
        }
    }
}

void MqttBridge::publishStatus(const PortState& state)
{
    if (state.statusKnown)
        publish(m_config.base() + "/" + state.config->name + "/status", state.online ? "online" : "offline", true, Qos);
}

void MqttBridge::publishLastChange(const PortState& state)
{
    if (!state.history.empty())
        publish(m_config.base() + "/" + state.config->name + "/last_change", historyJson(state.history.back()).dump(),
                true);
}

void MqttBridge::publishPort(const PortState& state, bool everything, std::optional<std::uint8_t> previous)
{
    if (everything) {
        publishStatus(state);
        publishLastChange(state);
    }
    if (!state.haveByte)
        return;
    const std::string portBase = m_config.base() + "/" + state.config->name;
    for (int n = 1; n <= ChannelCount; ++n) {
        const int weight = channelWeight(n);
        if (everything || !previous || ((*previous ^ state.byte) & weight))
            publish(portBase + "/relay/" + std::to_string(n), (state.byte & weight) ? "ON" : "OFF", true);
    }
    publish(portBase + "/byte", std::to_string(state.byte), true);
}

void MqttBridge::stop(std::chrono::milliseconds limit, std::function<void()> done)
{
    m_stopping = true;
    m_retry.cancel();
    m_tick.cancel();
    if (!m_connected || !m_socket) {
        detach();
        done();
        return;
    }
    m_done = std::move(done);
    m_stopLimit.expires_after(limit);
    m_stopLimit.async_wait([this](const boost::system::error_code& ec) {
        if (!ec && m_done) {
            detach();
            std::exchange(m_done, nullptr)();
        }
    });
    publish(m_config.base() + "/status", "offline", true, Qos);
}

}  // namespace velmora::daemon
