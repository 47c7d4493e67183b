#include "mqttbridge.h"

#include "logtext.h"
#include "portjson.h"
#include "relayoutput.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iostream>
#include <utility>
#include <vector>

namespace velmora::daemon {

namespace {

// Commands and availability at QoS 1. State, errors and discovery at QoS 0: they are retained and
// published again after every reconnection, so an acknowledgement per message would buy nothing.
constexpr int Qos = 1;
constexpr int KeepAliveSeconds = 30;
// A connection that lasted this long was a good one: the back-off starts again after it.
constexpr auto StableConnection = std::chrono::seconds(30);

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

std::string portModel(const PortConfig& port)
{
    if (!port.target.device.empty())
        return "Parallel-port relay board on " + port.target.device;
    const std::string name = portName(port.target.address);
    return "Parallel-port relay board on " + name
        + (name.rfind("LPT", 0) == 0 ? " (" + hexAddress(port.target.address) + ")" : std::string());
}

std::string escaped(const std::string& name)
{
    std::string out;
    for (const char c : name)
        out += c == '-' ? std::string("-d") : c == '_' ? std::string("-u") : std::string(1, c);
    return out;
}

const char* platformOf(const std::string& component)
{
    return component.rfind("relay", 0) == 0  ? "switch"
        : component.rfind("pulse", 0) == 0   ? "button"
        : component.rfind("input", 0) == 0   ? "binary_sensor"
                                             : "sensor";
}

}  // namespace

std::string haDeviceId(const std::string& nodeId, const std::string& port)
{
    if (nodeId.find('_') == std::string::npos && port.find('_') == std::string::npos)
        return "velmora_" + nodeId + "_" + port;
    return "velmorax_" + escaped(nodeId) + "_" + escaped(port);
}

std::string haSlug(const std::string& id)
{
    std::string out;
    for (const unsigned char c : id)
        out += std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '_';
    return out;
}

MqttBridge::MqttBridge(boost::asio::io_context& io, const Config& config, RelayHub& hub, std::string password)
    : m_io(io), m_config(config), m_hub(hub), m_password(std::move(password)), m_clientId("velmorad-" + config.nodeId),
      m_resolver(io), m_probe(io), m_retry(io), m_tick(io), m_stopLimit(io), m_birthDelay(io), m_syncLimit(io)
{
    // A session of its own that outlives a short reconnect: not a clean start.
    m_mosq = mosquitto_new(m_clientId.c_str(), false, this);
    // This daemon among all: the machine and the process. A restart is another process too, but
    // it is never knocked off by its predecessor.
    std::ifstream machine("/etc/machine-id");
    std::string id;
    if (!machine || !std::getline(machine, id) || id.empty())
        id = hostName();
    m_machineId = id.substr(0, 12) + "/" + std::to_string(::getpid());
    if (!m_mosq)
        throw std::runtime_error("cannot set up the MQTT client");
    setUp();
    m_hub.listen([this](const PortChange& change) {
        if (!m_connected)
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

MqttBridge::~MqttBridge()
{
    detach();
    mosquitto_destroy(m_mosq);
}

// Everything a client needs before it connects; again after falling back to MQTT 3.1.1, whose
// client starts from scratch.
void MqttBridge::setUp()
{
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, m_v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    // A command's answer is one small packet: send it now, not after Nagle's delay.
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(m_mosq, &MqttBridge::onConnect);
    mosquitto_disconnect_v5_callback_set(m_mosq, &MqttBridge::onDisconnect);
    mosquitto_message_callback_set(m_mosq, &MqttBridge::onMessage);
    mosquitto_publish_callback_set(m_mosq, &MqttBridge::onPublish);
    const std::string will = m_config.base() + "/status";
    mosquitto_will_set(m_mosq, will.c_str(), 7, "offline", Qos, true);
    const MqttConfig& m = m_config.mqtt;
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
}

void MqttBridge::start()
{
    connect();
    tick();
}

// libmosquitto sends MQTT 5's CONNECT properties only from its blocking connect; the loop first
// finds out without blocking that the broker answers, so that connect then returns at once.
void MqttBridge::connect()
{
    if (m_connecting || m_stopping)
        return;
    m_connecting = true;
    const MqttConfig& m = m_config.mqtt;
    m_resolver.async_resolve(m.host, std::to_string(m.port), [this](const boost::system::error_code& ec, auto results) {
        if (ec) {
            m_connecting = false;
            return lost("cannot resolve " + m_config.mqtt.host + ": " + ec.message());
        }
        m_retry.expires_after(std::chrono::seconds(10));
        m_retry.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) {
                boost::system::error_code ignored;
                m_probe.close(ignored);
            }
        });
        boost::asio::async_connect(m_probe, results, [this](const boost::system::error_code& ec, const auto&) {
            m_retry.cancel();
            boost::system::error_code ignored;
            m_probe.close(ignored);
            m_connecting = false;
            if (ec)
                return lost(ec == boost::asio::error::operation_aborted ? std::string("no answer within 10 s") : ec.message());
            connectNow();
        });
    });
}

void MqttBridge::connectNow()
{
    if (m_stopping)
        return;
    const MqttConfig& m = m_config.mqtt;
    int rc = MOSQ_ERR_SUCCESS;
    if (m_v5) {
        mosquitto_property* properties = nullptr;
        mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                     static_cast<std::uint32_t>(m.sessionExpiryS));
        mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, MaxPacketBytes);
        rc = mosquitto_connect_bind_v5(m_mosq, m.host.c_str(), m.port, KeepAliveSeconds, nullptr, properties);
        mosquitto_property_free_all(&properties);
    } else {
        rc = mosquitto_connect_bind(m_mosq, m.host.c_str(), m.port, KeepAliveSeconds, nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS)
        return lost(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
    attach();
}

void MqttBridge::lost(const std::string& why)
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
    // The doubling starts again only after a connection that lasted: a broker that takes the
    // connection and drops it at once is not hit every second.
    const bool lasted = wasConnected && std::chrono::steady_clock::now() - m_connectedAt >= StableConnection;
    if (lasted)
        m_attempt = 0;
    // Knocked off soon after another daemon said it is this node: the broker gave our session to a
    // namesake (Mosquitto closes the old connection without telling why).
    if (wasConnected && !lasted && !m_otherMachine.empty() && !m_takenOver) {
        m_takenOver = true;
        std::cerr << "velmorad: another velmorad (machine/process " << forLog(m_otherMachine)
                  << ") connects with this node's client id, and the broker gives the session to one at a time: "
                  << "two daemons share the node_id '" << m_config.nodeId << "'; give each its own node_id" << std::endl;
    }
    const MqttConfig& m = m_config.mqtt;
    std::cerr << "velmorad: " << (wasConnected ? "lost the MQTT broker at " : "cannot connect to the MQTT broker at ")
              << m.host << ":" << m.port << " (" << why << ")";
    scheduleReconnect();
}

void MqttBridge::scheduleReconnect()
{
    using namespace std::chrono;
    milliseconds delay;
    if (m_takenOver) {
        // Another daemon with our client id: give it room rather than knock it off every second.
        delay = seconds(30) + milliseconds(std::uniform_int_distribution<int>(0, 30000)(m_random));
    } else {
        const milliseconds cap = std::min<milliseconds>(seconds(30), milliseconds(1000) * (1 << std::min(m_attempt, 5)));
        delay = std::max<milliseconds>(milliseconds(100),
                                       milliseconds(std::uniform_int_distribution<long>(0, cap.count())(m_random)));
        ++m_attempt;
    }
    std::cerr << "; trying again in " << duration_cast<duration<double>>(delay).count() << " s" << std::endl;
    m_retry.expires_after(delay);
    m_retry.async_wait([this](const boost::system::error_code& ec) {
        if (!ec && !m_stopping)
            connect();
    });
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


void MqttBridge::onConnect(mosquitto*, void* self, int rc, int, const mqtt5__property*)
{
    auto* bridge = static_cast<MqttBridge*>(self);
    if (rc == 0) {
        bridge->connected();
        return;
    }
    // Called from inside libmosquitto's own calls: handle it once they have returned.
    boost::asio::post(bridge->m_io, [bridge, rc] {
        mosquitto_disconnect(bridge->m_mosq);
        if (bridge->m_v5 && (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == CONNACK_REFUSED_PROTOCOL_VERSION)) {
            std::cerr << "velmorad: the MQTT broker at " << bridge->m_config.mqtt.host << ":" << bridge->m_config.mqtt.port
                      << " has no MQTT 5; using MQTT 3.1.1 (retained commands sent while connected cannot be told "
                         "apart, and commands sent during a reconnect are lost)"
                      << std::endl;
            bridge->detach();
            bridge->m_v5 = false;
            // MQTT 3.1.1 keeps a session without end: start clean instead.
            mosquitto_reinitialise(bridge->m_mosq, bridge->m_clientId.c_str(), true, bridge);
            bridge->setUp();
            bridge->connect();
            return;
        }
        // The broker's own reason: not authorised, bad user name or password, quota, ...
        bridge->lost(std::string("the broker refused the connection: ")
                     + (bridge->m_v5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc)));
    });
}

void MqttBridge::onDisconnect(mosquitto*, void* self, int rc, const mqtt5__property*)
{
    auto* bridge = static_cast<MqttBridge*>(self);
    const unsigned generation = bridge->m_generation;
    boost::asio::post(bridge->m_io, [bridge, generation, rc] {
        if (generation != bridge->m_generation || !(bridge->m_connected || bridge->m_stopping))
            return;
        if (bridge->m_v5 && rc == MQTT_RC_SESSION_TAKEN_OVER) {
            bridge->m_takenOver = true;
            return bridge->lost("another client took over the session of " + bridge->m_clientId
                                + ": two daemons share the node_id '" + bridge->m_config.nodeId
                                + "'; give each its own node_id");
        }
        // A broker that ends the connection says why in MQTT 5 (packet too large, quota, ...).
        bridge->lost(bridge->m_v5 && rc > 0 && rc != MOSQ_ERR_CONN_LOST && rc >= 0x80
                         ? std::string("the broker disconnected: ") + mosquitto_reason_string(rc)
                         : std::string("disconnected"));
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

void MqttBridge::subscribe(const std::string& filter, int options)
{
    if (m_v5)
        mosquitto_subscribe_v5(m_mosq, nullptr, filter.c_str(), Qos, options, nullptr);
    else
        mosquitto_subscribe(m_mosq, nullptr, filter.c_str(), Qos);
}

std::vector<std::string> MqttBridge::legacyTopics() const
{
    // 1.0.0 published one retained config per relay, eight per port.
    std::vector<std::string> topics;
    for (const PortConfig& port : m_config.ports)
        for (int n = 1; n <= ChannelCount; ++n)
            topics.push_back(m_config.mqtt.discoveryPrefix + "/switch/velmora_" + m_config.nodeId + "_" + port.name + "_"
                             + std::to_string(n) + "/config");
    return topics;
}

void MqttBridge::connected()
{
    m_connected = true;
    m_otherMachine.clear();
    m_connectedAt = std::chrono::steady_clock::now();
    const std::string base = m_config.base();
    std::cerr << "velmorad: connected to the MQTT broker at " << m_config.mqtt.host << ":" << m_config.mqtt.port
              << (m_v5 ? " (MQTT 5)" : " (MQTT 3.1.1)") << ", topics under " << base << std::endl;
    // Retain-as-published: a command the broker kept shows as retained even when it arrives live,
    // so it is refused then too.
    for (const std::string& filter : {base + "/+/relay/+/set", base + "/+/relay/+/pulse", base + "/+/byte/set"})
        subscribe(filter, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED);
    // Which daemon this node is, so that a namesake shows itself.
    subscribe(base + "/status/machine", 0);
    publish(base + "/status/machine", m_machineId, true, Qos);
    publish(base + "/status", "online", true, Qos);
    for (const auto& state : m_hub.ports())
        publishPort(*state, true, std::nullopt);
    if (!m_config.mqtt.discovery)
        return;
    // Only our own topics: our record of what we published, 1.0.0's configs of our own relays by
    // their exact names, and Home Assistant's birth. Never another node's discovery.
    subscribe(m_config.mqtt.discoveryPrefix + "/status", 0);
    subscribe(base + "/status/discovery", 0);
    for (const std::string& topic : legacyTopics())
        subscribe(topic, 0);
    subscribe(base + "/status/sync", 0);
    m_synced = false;
    m_record.clear();
    m_legacySeen.clear();
    // The broker hands out the retained messages of a subscription before it takes our next
    // packet, so once this comes back, whatever it keeps for us has arrived.
    m_syncToken = std::to_string(std::uniform_int_distribution<unsigned long>()(m_random));
    publish(base + "/status/sync", m_syncToken, false, Qos);
    m_syncLimit.expires_after(std::chrono::seconds(5));
    m_syncLimit.async_wait([this](const boost::system::error_code& ec) {
        if (!ec && m_connected)
            finishDiscovery();
    });
}

void MqttBridge::finishDiscovery()
{
    if (m_synced)
        return;
    m_synced = true;
    m_syncLimit.cancel();
    const std::string prefix = m_config.mqtt.discoveryPrefix;
    // Home Assistant's documented move from one config per entity to one per device: the old
    // entities are unloaded with their settings kept, the device config takes them over by their
    // unique_id (ids and history stay), then the old configs are cleared.
    for (const std::string& topic : m_legacySeen)
        publish(topic, R"({"migrate_discovery":true})", true, Qos);
    publishDiscovery(m_record);
    std::map<std::string, std::set<std::string>> now;
    for (const PortConfig& port : m_config.ports)
        now[haDeviceId(m_config.nodeId, port.name)] = components(port);
    for (const auto& [device, keys] : m_record)
        if (!now.count(device)) {
            std::cerr << "velmorad: removing the Home Assistant device " << device << ", which is no longer configured"
                      << std::endl;
            publish(prefix + "/device/" + device + "/config", "", true, Qos);
        }
    for (const std::string& topic : m_legacySeen)
        publish(topic, "", true, Qos);
    if (!m_legacySeen.empty())
        std::cerr << "velmorad: moved " << m_legacySeen.size()
                  << " Home Assistant entities from one config each to their port's device config" << std::endl;
    if (now != m_record) {
        nlohmann::json record = nlohmann::json::object();
        for (const auto& [device, keys] : now)
            record[device] = keys;
        publish(m_config.base() + "/status/discovery", nlohmann::json{{"devices", record}}.dump(), true, Qos);
        m_record = now;
    }
    m_legacySeen.clear();
}

void MqttBridge::handle(const std::string& topic, const std::string& payload, bool retained)
{
    const std::string base = m_config.base() + "/";
    if (topic == base + "status/machine") {
        // "<machine>/<pid>". Another machine's is a namesake; this machine's, kept from before, is
        // only an earlier run of this daemon, unless it arrives live.
        const std::string machine = m_machineId.substr(0, m_machineId.find('/') + 1);
        if (payload == m_machineId)
            m_takenOver = false;  // ours again: whoever it was has gone or given way
        else if (!payload.empty() && (payload.rfind(machine, 0) != 0 || !retained))
            m_otherMachine = payload;
        return;
    }
    if (m_config.mqtt.discovery) {
        if (topic == m_config.mqtt.discoveryPrefix + "/status") {
            // Home Assistant has started again: describe every device anew, after a random pause
            // of a few seconds, so that a fleet does not answer in the same millisecond.
            if (payload == "online" && m_synced) {
                m_birthDelay.expires_after(std::chrono::milliseconds(std::uniform_int_distribution<int>(500, 5000)(m_random)));
                m_birthDelay.async_wait([this](const boost::system::error_code& ec) {
                    if (!ec && m_connected)
                        publishDiscovery({});
                });
            }
            return;
        }
        if (topic == base + "status/discovery") {
            const nlohmann::json record = nlohmann::json::parse(payload, nullptr, false);
            if (!m_synced && record.is_object() && record.contains("devices") && record["devices"].is_object())
                for (const auto& [device, keys] : record["devices"].items())
                    if (keys.is_array())
                        for (const auto& key : keys)
                            if (key.is_string())
                                m_record[device].insert(key.get<std::string>());
            return;
        }
        if (topic == base + "status/sync") {
            if (payload == m_syncToken)
                finishDiscovery();
            return;
        }
        if (topic.rfind(m_config.mqtt.discoveryPrefix + "/", 0) == 0) {
            if (!payload.empty() && payload.find("migrate_discovery") == std::string::npos && !m_synced)
                m_legacySeen.insert(topic);
            return;
        }
    }
    if (topic.rfind(base, 0) != 0)
        return;
    const std::vector<std::string> levels = split(topic.substr(base.size()), '/');
    auto ignore = [&](const std::string& why) {
        std::cerr << "velmorad: ignored " << forLog(topic) << " '" << forLog(payload) << "': " << forLog(why) << std::endl;
    };
    const bool command = (levels.size() == 4 && levels[1] == "relay" && (levels[3] == "set" || levels[3] == "pulse"))
        || (levels.size() == 3 && levels[1] == "byte" && levels[2] == "set");
    if (!command)
        return ignore("not a command topic");
    if (retained)
        return ignore("a retained command is never carried out, so that no restart replays it; publish commands "
                      "without the retain flag (and clear this one with an empty retained message)");
    handleCommand(levels, topic, payload);
}

void MqttBridge::handleCommand(const std::vector<std::string>& levels, const std::string& topic,
                               const std::string& payload)
{
    auto ignore = [&](const std::string& why) {
        std::cerr << "velmorad: ignored " << forLog(topic) << " '" << forLog(payload) << "': " << forLog(why) << std::endl;
    };
    const std::string& port = levels[0];
    const PortState* state = m_hub.find(port);
    if (!state)
        return ignore("no port named '" + port + "' is configured");
    std::string why;
    if (levels[1] == "byte") {
        const auto value = parseByte(payload, &why);
        if (!value)
            return ignore(why);
        m_hub.setByte(port, *value, 0xFF, Source::Mqtt);
        return;
    }
    const auto channel = parseChannel(levels[2], &why);
    if (!channel)
        return ignore(why);
    if (*channel > state->config->channels)
        return ignore("port " + port + " has channels 1 to " + std::to_string(state->config->channels));
    if (levels[3] == "pulse") {
        const auto ms = parsePulseMs(payload, &why);
        if (!ms)
            return ignore(why);
        m_hub.pulse(port, *channel, *ms, Source::Mqtt);
        return;
    }
    const auto how = parseSwitchWord(payload, &why);
    if (!how)
        return ignore(why);
    m_hub.switchChannel(port, *channel, *how, Source::Mqtt);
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

std::set<std::string> MqttBridge::components(const PortConfig& port) const
{
    std::set<std::string> keys{"error"};
    for (int k = 1; k <= port.inputCount; ++k)
        keys.insert("input" + std::to_string(k));
    for (int n = 1; n <= port.channels; ++n) {
        keys.insert("relay" + std::to_string(n));
        if (port.pulseMs[static_cast<std::size_t>(n - 1)] > 0)
            keys.insert("pulse" + std::to_string(n));
    }
    return keys;
}

std::string MqttBridge::deviceConfig(const PortConfig& port, const std::set<std::string>& removed) const
{
    const std::string base = m_config.base();
    const std::string portBase = base + "/" + port.name;
    const std::string device = haDeviceId(m_config.nodeId, port.name);
    nlohmann::ordered_json parts = nlohmann::ordered_json::object();
    for (int n = 1; n <= port.channels; ++n) {
        const std::string id = device + "_" + std::to_string(n);
        const std::string channel = std::to_string(n);
        parts["relay" + channel] = {
            {"platform", "switch"},
            {"name", m_config.channelName(port, n)},
            {"unique_id", id},
            {"default_entity_id", "switch." + haSlug(id)},
            {"command_topic", portBase + "/relay/" + channel + "/set"},
            {"state_topic", portBase + "/relay/" + channel},
            {"payload_on", "ON"},
            {"payload_off", "OFF"},
            {"retain", false},
        };
        if (const int ms = port.pulseMs[static_cast<std::size_t>(n - 1)]; ms > 0)
            parts["pulse" + channel] = {
                {"platform", "button"},
                {"name", "Pulse " + m_config.channelName(port, n)},
                {"unique_id", id + "_pulse"},
                {"default_entity_id", "button." + haSlug(id + "_pulse")},
                {"command_topic", portBase + "/relay/" + channel + "/pulse"},
                {"payload_press", std::to_string(ms)},
                {"retain", false},
            };
    }
    for (int k = 1; k <= port.inputCount; ++k) {
        const std::string input = std::to_string(k);
        const std::string id = device + "_input" + input;
        parts["input" + input] = {
            {"platform", "binary_sensor"},
            {"name", m_config.inputName(port, k)},
            {"unique_id", id},
            {"default_entity_id", "binary_sensor." + haSlug(id)},
            {"state_topic", portBase + "/input/" + input},
            {"payload_on", "ON"},
            {"payload_off", "OFF"},
        };
    }
    // The port's failure is worth seeing most when the port is offline: it follows the daemon only.
    parts["error"] = {
        {"platform", "sensor"},
        {"name", "Last failure"},
        {"unique_id", device + "_error"},
        {"default_entity_id", "sensor." + haSlug(device + "_error")},
        {"entity_category", "diagnostic"},
        {"icon", "mdi:alert-circle-outline"},
        {"state_topic", portBase + "/error"},
        {"availability", {{{"topic", base + "/status"}}}},
    };
    for (const std::string& key : removed)
        parts[key] = {{"platform", platformOf(key)}};
    const nlohmann::ordered_json config = {
        {"device",
         {{"identifiers", {device}},
          {"name", "Velmora " + m_config.nodeId + " " + port.name},
          {"model", portModel(port)},
          {"manufacturer", "Velmora"},
          {"sw_version", VELMORA_VERSION}}},
        {"origin", {{"name", "velmorad"}, {"sw_version", VELMORA_VERSION}, {"support_url", VELMORA_HOMEPAGE}}},
        {"availability", {{{"topic", base + "/status"}}, {{"topic", portBase + "/status"}}}},
        {"availability_mode", "all"},
        {"components", parts},
    };
    return config.dump();
}

void MqttBridge::publishDiscovery(const std::map<std::string, std::set<std::string>>& previous)
{
    for (const PortConfig& port : m_config.ports) {
        const std::string device = haDeviceId(m_config.nodeId, port.name);
        const std::string topic = m_config.mqtt.discoveryPrefix + "/device/" + device + "/config";
        std::set<std::string> removed;
        if (const auto it = previous.find(device); it != previous.end()) {
            const std::set<std::string> current = components(port);
            std::set_difference(it->second.begin(), it->second.end(), current.begin(), current.end(),
                                std::inserter(removed, removed.end()));
        }
        // Components that went (channels, pulse buttons) are removed by name first, as Home
        // Assistant asks, then the device is described without them.
        if (!removed.empty())
            publish(topic, deviceConfig(port, removed), true);
        publish(topic, deviceConfig(port, {}), true);
    }
}

void MqttBridge::publishStatus(const PortState& state)
{
    if (state.statusKnown)
        publish(m_config.base() + "/" + state.config->name + "/status", state.online ? "online" : "offline", true, Qos);
}

// Retained while the port fails, so that a late subscriber sees why; cleared when it answers.
void MqttBridge::publishError(const PortState& state)
{
    if (state.statusKnown)
        publish(m_config.base() + "/" + state.config->name + "/error", state.online ? std::string() : state.error, true);
}

void MqttBridge::publishLastChange(const PortState& state)
{
    if (!state.history.empty())
        publish(m_config.base() + "/" + state.config->name + "/last_change", historyJson(state.history.back()).dump(),
                true);
}

void MqttBridge::publishInputs(const PortState& state, std::uint8_t which)
{
    const std::string portBase = m_config.base() + "/" + state.config->name;
    for (int k = 1; k <= state.config->inputCount; ++k)
        if (which & (1 << (k - 1)))
            publish(portBase + "/input/" + std::to_string(k), state.inputs[static_cast<std::size_t>(k - 1)] ? "ON" : "OFF",
                    true);
}

void MqttBridge::publishPort(const PortState& state, bool everything, std::optional<std::uint8_t> previous)
{
    if (everything) {
        publishStatus(state);
        publishError(state);
        publishLastChange(state);
        if (state.haveInputs)
            publishInputs(state, 0x1F);
    }
    if (!state.haveByte)
        return;
    const std::string portBase = m_config.base() + "/" + state.config->name;
    for (int n = 1; n <= state.config->channels; ++n) {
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
    m_birthDelay.cancel();
    m_syncLimit.cancel();
    boost::system::error_code ignored;
    m_resolver.cancel();
    m_probe.close(ignored);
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
