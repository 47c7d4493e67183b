#pragma once

#include "config/config.h"
#include "mqtt/mqttdiscovery.h"
#include "mqtt/mqttsession.h"
#include "mqtt/mqtttopics.h"
#include "hub/relayhub.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>

namespace velmora::daemon {

// The relays over MQTT: the session (mqttsession), the topic contract (mqtttopics) and Home
// Assistant's device discovery (mqttdiscovery), put together. After every connection the bridge
// reads what the broker keeps under the node's own topics, in one or two rounds each closed by
// its own message coming back, then publishes what the discovery plan says.
class MqttBridge {
public:
    MqttBridge(boost::asio::io_context& io, const Config& config, RelayHub& hub, std::string password);
    MqttBridge(const MqttBridge&) = delete;
    MqttBridge& operator=(const MqttBridge&) = delete;

    void start();
    // Says "offline" (retained), disconnects, then calls `done`; at most `limit` for all of it.
    void stop(std::chrono::milliseconds limit, std::function<void()> done);

private:
    void connected();
    void handle(const std::string& topic, const std::string& payload, bool retained);
    void read(const std::vector<std::string>& topics, bool tellRefusal);
    void sync();
    void synced();
    void finishDiscovery();
    void sharedIdSeen(const std::string& topic, const std::string& payload);
    void publishDevices();

    const Config& m_config;
    MqttSession m_session;
    MqttTopics m_topics;
    std::mt19937 m_random{std::random_device{}()};

    // Discovery: the rounds of reading (0, 1) until done (2), what was read, and what this node
    // now publishes.
    boost::asio::steady_timer m_birthDelay;
    boost::asio::steady_timer m_syncLimit;
    std::string m_syncToken;
    int m_round = 0;
    DiscoverySeen m_seen;
    std::map<std::string, std::string> m_deviceIds;  // port -> device id, once done
    DiscoveryRecord m_record;
    std::set<std::string> m_namesakesTold;
};

}  // namespace velmora::daemon
