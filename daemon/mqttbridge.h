#pragma once

#include "config.h"
#include "relayhub.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace velmora::daemon {

// Home Assistant's ids for a port and its relays. "velmora_<node>_<port>" as 1.0.0 made them when
// neither name holds '_' (so that an upgrade keeps the entities), else "velmorax_" with '-' and
// '_' written as "-d" and "-u": no two (node, port, channel) share one.
std::string haDeviceId(const std::string& nodeId, const std::string& port);
// What Home Assistant makes of an id as an entity id's object part: lower case, '_' for the rest.
std::string haSlug(const std::string& id);

// The relays over MQTT: state, availability and Home Assistant's device discovery out, commands
// in. libmosquitto does the protocol (MQTT 5, or 3.1.1 where the broker has no 5); its socket is
// watched by the daemon's own event loop, so everything runs on one thread. A lost or missing
// broker is tried again with exponential back-off and full jitter (up to 30 s), forever.
class MqttBridge {
public:
    MqttBridge(boost::asio::io_context& io, const Config& config, RelayHub& hub, std::string password);
    ~MqttBridge();
    MqttBridge(const MqttBridge&) = delete;
    MqttBridge& operator=(const MqttBridge&) = delete;

    void start();
    // Says "offline" (retained), disconnects, then calls `done`; at most `limit` for all of it.
    void stop(std::chrono::milliseconds limit, std::function<void()> done);

    // The largest packet the broker may send us: commands are a few bytes, our own record a few
    // hundred per port.
    static constexpr int MaxPacketBytes = 16384;

private:
    static void onConnect(mosquitto*, void* self, int rc, int flags, const mqtt5__property* properties);
    static void onDisconnect(mosquitto*, void* self, int rc, const mqtt5__property* properties);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onPublish(mosquitto*, void* self, int mid);

    void setUp();
    void connect();
    void connectNow();
    void attach();
    void detach();
    void lost(const std::string& why);
    void scheduleReconnect();
    void watchRead();
    void watchWrite();
    void check(int rc);
    void tick();
    void subscribe(const std::string& filter, int options);

    void connected();
    void handle(const std::string& topic, const std::string& payload, bool retained);
    void handleCommand(const std::vector<std::string>& levels, const std::string& topic, const std::string& payload);
    void finishDiscovery();
    void publish(const std::string& topic, const std::string& payload, bool retain, int qos = 0);
    void publishDiscovery(const std::map<std::string, std::set<std::string>>& previous);
    void publishPort(const PortState& state, bool everything, std::optional<std::uint8_t> previous);
    void publishStatus(const PortState& state);
    void publishError(const PortState& state);
    void publishLastChange(const PortState& state);
    void publishInputs(const PortState& state, std::uint8_t which);
    std::string deviceConfig(const PortConfig& port, const std::set<std::string>& removed) const;
    std::set<std::string> components(const PortConfig& port) const;
    std::vector<std::string> legacyTopics() const;

    boost::asio::io_context& m_io;
    const Config& m_config;
    RelayHub& m_hub;
    std::string m_password;
    std::string m_clientId;
    mosquitto* m_mosq = nullptr;
    bool m_v5 = true;  // MQTT 5 until a broker says it has only 3.1.1
    std::optional<boost::asio::posix::stream_descriptor> m_socket;
    unsigned m_generation = 0;  // tells handlers of an earlier socket to do nothing
    bool m_writing = false;
    bool m_connected = false;
    bool m_connecting = false;
    bool m_stopping = false;

    // Reconnecting: full jitter over a doubling cap; the doubling starts again only after a
    // connection that lasted, and a session taken over by a namesake waits longer.
    std::mt19937 m_random{std::random_device{}()};
    int m_attempt = 0;
    bool m_takenOver = false;
    // Which machine runs this daemon, and another one seen under our node_id on this connection.
    std::string m_machineId;
    std::string m_otherMachine;
    std::chrono::steady_clock::time_point m_connectedAt;
    boost::asio::ip::tcp::resolver m_resolver;
    boost::asio::ip::tcp::socket m_probe;
    boost::asio::steady_timer m_retry;
    boost::asio::steady_timer m_tick;
    boost::asio::steady_timer m_stopLimit;
    std::function<void()> m_done;
    int m_offlineMid = -1;

    // Discovery: what this node published last time (its own retained record), the 1.0.0 configs
    // still in the broker, and the answer to our own message that says both have arrived.
    boost::asio::steady_timer m_birthDelay;
    boost::asio::steady_timer m_syncLimit;
    std::string m_syncToken;
    bool m_synced = false;
    std::map<std::string, std::set<std::string>> m_record;  // device id -> component keys
    std::set<std::string> m_legacySeen;
};

}  // namespace velmora::daemon
