#include "mqtt/mqttbridge.h"

#include "logtext.h"

#include <iostream>
#include <utility>

namespace velmora::daemon {

namespace {

constexpr int Done = 2;

}  // namespace

MqttBridge::MqttBridge(boost::asio::io_context& io, const Config& config, RelayHub& hub, std::string password)
    : m_config(config), m_session(io, config, std::move(password)), m_topics(config, hub, m_session), m_birthDelay(io),
      m_syncLimit(io)
{
}

void MqttBridge::start()
{
    m_session.start([this] { connected(); },
                    [this](const std::string& topic, const std::string& payload, bool retained) {
                        handle(topic, payload, retained);
                    });
}

void MqttBridge::stop(std::chrono::milliseconds limit, std::function<void()> done)
{
    m_birthDelay.cancel();
    m_syncLimit.cancel();
    m_session.stop(limit, std::move(done));
}

void MqttBridge::connected()
{
    m_topics.connected();
    if (!m_config.mqtt.discovery)
        return;
    // Only this node's own topics, by their exact names: its record, the plain ids another node
    // may share, 1.0.0's configs of its own switches; and Home Assistant's birth. Never another
    // node's discovery.
    m_round = 0;
    m_seen = {};
    m_session.subscribe(m_config.mqtt.discoveryPrefix + "/status");
    m_session.subscribe(m_config.base() + "/status/sync");
    read(haFirstTopics(m_config), true);
    sync();
}

void MqttBridge::read(const std::vector<std::string>& topics, bool tellRefusal)
{
    for (const std::string& topic : topics)
        m_session.subscribe(topic, 0, tellRefusal);
}

// The broker hands out the retained messages of a subscription before it takes our next packet,
// so once this comes back, whatever it keeps for us has arrived.
void MqttBridge::sync()
{
    m_syncToken = std::to_string(std::uniform_int_distribution<unsigned long>()(m_random));
    m_session.publish(m_config.base() + "/status/sync", m_syncToken, false, MqttSession::Qos);
    m_syncLimit.expires_after(std::chrono::seconds(5));
    m_syncLimit.async_wait([this](const boost::system::error_code& ec) {
        if (!ec && m_session.connected() && m_round != Done)
            finishDiscovery();
    });
}

void MqttBridge::synced()
{
    m_syncLimit.cancel();
    m_seen.namesake = !m_session.namesake().empty();
    if (m_round == 0) {
        const std::vector<std::string> more = haSecondTopics(m_config, m_session.installation(), m_seen);
        if (!more.empty()) {
            m_round = 1;
            // 1.0.0's configs are only looked for: a broker that does not let us read them has none to move.
            read(more, false);
            return sync();
        }
    }
    finishDiscovery();
}

void MqttBridge::finishDiscovery()
{
    if (m_round == Done)
        return;
    m_round = Done;
    m_syncLimit.cancel();
    m_seen.namesake = !m_session.namesake().empty();
    const std::string machine = m_session.installation();
    // Another daemon under this node_id: said once, and nothing of what it published is removed.
    std::string other = m_session.namesake();
    if (other.empty() && m_seen.record && !m_seen.record->machine.empty() && m_seen.record->machine != machine)
        other = m_seen.record->machine;
    const std::size_t slash = other.find('/');
    if (!other.empty() && m_namesakesTold.insert(other.substr(0, slash)).second)
        std::cerr << "velmorad: another velmorad (machine " << forLog(other.substr(0, slash))
                  << (slash == std::string::npos ? std::string() : ", process " + forLog(other.substr(slash + 1)))
                  << ") publishes under the node_id '"
                  << m_config.nodeId << "' too: this one removes none of the Home Assistant devices it finds there; "
                  << "give each daemon its own node_id" << std::endl;
    const DiscoveryPlan plan = planDiscovery(m_config, machine, m_seen);
    for (const std::string& line : plan.log)
        std::cerr << "velmorad: " << line << std::endl;
    for (const Publication& publication : plan.publications)
        m_session.publish(publication.topic, publication.payload, true, publication.qos);
    m_deviceIds = plan.deviceIds;
    m_record = plan.record;
}

void MqttBridge::publishDevices()
{
    for (const PortConfig& port : m_config.ports) {
        const std::string& id = m_deviceIds[port.name];
        m_session.publish(haDeviceTopic(m_config, id), haDeviceConfig(m_config, port, id), true, MqttSession::Qos);
    }
}

// A config on a plain id another node may share, after this node has described its devices: the
// other node's, just published. Of the two, the one with the longer node_id takes the escaped id.
void MqttBridge::sharedIdSeen(const std::string& topic, const std::string& payload)
{
    const std::string holder = haConfigBase(payload);
    if (holder.empty() || holder == m_config.base())
        return;
    for (const PortConfig& port : m_config.ports) {
        const std::string plain = haPlainDeviceId(m_config.nodeId, port.name);
        if (haDeviceTopic(m_config, plain) != topic || m_deviceIds[port.name] != plain)
            continue;
        const std::string theirs = holder.substr(holder.rfind('/') + 1);
        if (!haGivesWay(m_config.nodeId, theirs)) {
            // Ours to keep: said again, for the other node to see and give way.
            m_session.publish(topic, haDeviceConfig(m_config, port, plain), true, MqttSession::Qos);
            return;
        }
        const std::string escaped = haEscapedDeviceId(m_config.nodeId, port.name);
        std::cerr << "velmorad: " << forLog(haGivingWay(holder, plain, port.name, escaped)) << std::endl;
        m_deviceIds[port.name] = escaped;
        m_record.devices.erase(plain);
        m_record.devices[escaped] = haComponents(port);
        m_session.publish(haDeviceTopic(m_config, escaped), haDeviceConfig(m_config, port, escaped), true,
                          MqttSession::Qos);
        m_session.publish(m_config.base() + "/status/discovery", discoveryRecordPayload(m_record), true,
                          MqttSession::Qos);
        return;
    }
}

void MqttBridge::handle(const std::string& topic, const std::string& payload, bool retained)
{
    if (m_config.mqtt.discovery) {
        const std::string prefix = m_config.mqtt.discoveryPrefix + "/";
        const std::string base = m_config.base() + "/";
        if (topic == prefix + "status") {
            // Home Assistant has started again: describe every device anew, after a random pause
            // of a few seconds, so that a fleet does not answer in the same millisecond.
            if (payload == "online" && m_round == Done) {
                m_birthDelay.expires_after(std::chrono::milliseconds(std::uniform_int_distribution<int>(500, 5000)(m_random)));
                m_birthDelay.async_wait([this](const boost::system::error_code& ec) {
                    if (!ec && m_session.connected())
                        publishDevices();
                });
            }
            return;
        }
        if (topic == base + "status/sync") {
            if (payload == m_syncToken && m_round != Done)
                synced();
            return;
        }
        if (topic == base + "status/discovery") {
            if (m_round != Done)
                m_seen.record = parseDiscoveryRecord(payload);
            return;
        }
        if (topic.rfind(prefix, 0) == 0) {
            if (topic.rfind(prefix + "device/", 0) == 0) {
                if (m_round != Done)
                    m_seen.holders[topic] = haConfigBase(payload);
                else if (!payload.empty())
                    sharedIdSeen(topic, payload);
            } else if (m_round != Done) {
                m_seen.legacy[topic] = payload;
            }
            return;
        }
    }
    m_topics.handle(topic, payload, retained);
}

}  // namespace velmora::daemon
