#pragma once

#include "config.h"
#include "relayhub.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>

struct mosquitto;
struct mosquitto_message;

namespace velmora::daemon {

// The relays over MQTT: state, availability and Home Assistant discovery out, commands in.
// libmosquitto does the protocol; its socket is watched by the daemon's own event loop, so
// everything runs on one thread. A lost or missing broker is tried again with a growing pause
// (1 s doubling to 30 s), forever.
class MqttBridge {
public:
    MqttBridge(boost::asio::io_context& io, const Config& config, RelayHub& hub, std::string password);
    ~MqttBridge();
    MqttBridge(const MqttBridge&) = delete;
    MqttBridge& operator=(const MqttBridge&) = delete;

    void start();
    // Says "offline" (retained), disconnects, then calls `done`; at most `limit` for all of it.
    void stop(std::chrono::milliseconds limit, std::function<void()> done);

private:
    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onPublish(mosquitto*, void* self, int mid);

    void connect();
    void attach();
    void detach();
    void lost(const char* why);
    void scheduleReconnect();
    void watchRead();
    void watchWrite();
    void check(int rc);
    void tick();

    void connected();
    void handle(const std::string& topic, const std::string& payload, bool retained);
    void handleDiscoveryConfig(const std::string& topic, const std::string& payload);
    void publish(const std::string& topic, const std::string& payload, bool retain, int qos = 0);
    void publishDiscovery();
    void publishPort(const PortState& state, bool everything, std::optional<std::uint8_t> previous);
    void publishStatus(const PortState& state);
    void publishLastChange(const PortState& state);
    std::string objectId(const PortConfig& port, int channel) const;

    boost::asio::io_context& m_io;
    const Config& m_config;
    RelayHub& m_hub;
    std::string m_password;
    mosquitto* m_mosq = nullptr;
    std::optional<boost::asio::posix::stream_descriptor> m_socket;
    unsigned m_generation = 0;  // tells handlers of an earlier socket to do nothing
    bool m_writing = false;
    bool m_connected = false;
    bool m_stopping = false;
    std::chrono::seconds m_backoff{1};
    boost::asio::steady_timer m_retry;
    boost::asio::steady_timer m_tick;
    boost::asio::steady_timer m_stopLimit;
    std::function<void()> m_done;
    int m_offlineMid = -1;
    std::set<std::string> m_ourObjectIds;
};

}  // namespace velmora::daemon
