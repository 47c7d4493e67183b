#pragma once

#include "config/config.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace velmora::daemon {

// The daemon's connection to its broker: libmosquitto does the protocol, its socket is watched by
// the daemon's own event loop, so everything runs on one thread. MQTT 5 with a session that
// outlives a short reconnect; MQTT 3.1.1 where the configuration asks, or ("auto") once a broker
// answered MQTT 5's CONNECT by closing the connection, with something that is not MQTT 5, or by
// refusing the version. A lost or missing broker is tried again with exponential back-off and
// full jitter (up to 30 s), forever. The session says which daemon holds the node
// (<base>/status/machine) and notices a namesake: another daemon with the same node_id.
class MqttSession {
public:
    using MessageHandler = std::function<void(const std::string& topic, const std::string& payload, bool retained)>;

    // Commands, availability and the daemon's own records at QoS 1.
    static constexpr int Qos = 1;
    // The largest packet the broker may send: commands are a few bytes, records a few hundred per port.
    static constexpr int MaxPacketBytes = 16384;

    MqttSession(boost::asio::io_context& io, const Config& config, std::string password);
    ~MqttSession();
    MqttSession(const MqttSession&) = delete;
    MqttSession& operator=(const MqttSession&) = delete;

    // `connected` after every CONNACK that accepts, once "online" is out; `message` for every
    // message but the session's own.
    void start(std::function<void()> connected, MessageHandler message);
    // Says "offline" (retained), disconnects, then calls `done`; at most `limit` for all of it.
    void stop(std::chrono::milliseconds limit, std::function<void()> done);

    bool connected() const { return m_connected; }
    bool v5() const { return m_v5; }
    // This machine, as <base>/status/machine and the discovery record name it.
    std::string machine() const { return m_machineId.substr(0, m_machineId.find('/')); }
    // The machine, its name and the configuration file: whose record of discovery is whose.
    const std::string& installation() const { return m_installation; }
    // Another daemon's marker under this node_id on this connection ("<machine>/<process>"), or "".
    const std::string& namesake() const { return m_otherMachine; }

    // A refused QoS 1 publish or subscription is logged with the broker's reason.
    void publish(const std::string& topic, const std::string& payload, bool retain, int qos = 0);
    void subscribe(const std::string& filter, int options = 0, bool tellRefusal = true);

private:
    static void onConnect(mosquitto*, void* self, int rc, int flags, const mqtt5__property* properties);
    static void onDisconnect(mosquitto*, void* self, int rc, const mqtt5__property* properties);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onPublish(mosquitto*, void* self, int mid, int reason, const mqtt5__property* properties);
    static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted, const mqtt5__property*);

    void setUp();
    void connect();
    void connectNow();
    void attach();
    void detach();
    void check(int rc);
    void lost(const std::string& why);
    bool fallBack(const std::string& answer);
    void scheduleReconnect();
    void watchRead();
    void watchWrite();
    void tick();
    void accepted();
    void handleMachine(const std::string& payload, bool retained);
    std::string brokerName() const;

    boost::asio::io_context& m_io;
    const Config& m_config;
    std::string m_password;
    std::string m_clientId;
    mosquitto* m_mosq = nullptr;
    std::function<void()> m_onConnected;
    MessageHandler m_onMessage;

    // The protocol of this try; with "auto", 3.1.1 once a broker turned 5 down and then took 3.1.1.
    bool m_v5 = true;
    bool m_fallbackTried = false;  // this try is 3.1.1 because the last one's 5 was turned down
    bool m_awaitingConnack = false;
    std::optional<int> m_refusal;  // the CONNACK's reason code, when it refused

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
    std::string m_machineId;     // "<machine>/<process>"
    std::string m_installation;  // "<machine>.<name and file>"
    std::string m_otherMachine;
    std::chrono::steady_clock::time_point m_connectedAt;
    boost::asio::ip::tcp::resolver m_resolver;
    boost::asio::ip::tcp::socket m_probe;
    boost::asio::steady_timer m_retry;
    boost::asio::steady_timer m_tick;
    boost::asio::steady_timer m_stopLimit;
    std::function<void()> m_done;
    int m_offlineMid = -1;
    // QoS 1 publishes and subscriptions awaiting the broker's answer, to name a refusal.
    std::map<int, std::string> m_pending;
};

}  // namespace velmora::daemon
