#include "mqtt/mqttsession.h"

#include "logtext.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <utility>

namespace velmora::daemon {

namespace {

constexpr int KeepAliveSeconds = 30;
// How often libmosquitto looks after its keep-alive: a ping goes out at most this late, well
// within the one and a half keep-alives a broker waits, and an idle daemon wakes no more often.
constexpr auto HousekeepingInterval = std::chrono::seconds(5);
// A connection that lasted this long was a good one: the back-off starts again after it.
constexpr auto StableConnection = std::chrono::seconds(30);

bool refusesVersion(int reason)
{
    return reason == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || reason == CONNACK_REFUSED_PROTOCOL_VERSION;
}

}  // namespace

MqttSession::MqttSession(boost::asio::io_context& io, const Config& config, std::string password)
    : m_io(io), m_config(config), m_password(std::move(password)), m_clientId("velmorad-" + config.nodeId),
      m_v5(config.mqtt.protocol != MqttProtocol::V311), m_resolver(io), m_probe(io), m_retry(io), m_tick(io),
      m_stopLimit(io)
{
    // A session of its own that outlives a short reconnect (MQTT 5); MQTT 3.1.1 would keep one
    // without end, so it starts clean.
    m_mosq = mosquitto_new(m_clientId.c_str(), !m_v5, this);
    if (!m_mosq)
        throw std::runtime_error("cannot set up the MQTT client");
    // This daemon among all: the machine and the process. A restart is another process too, but
    // it is never knocked off by its predecessor.
    std::ifstream machine("/etc/machine-id");
    std::string id;
    if (!machine || !std::getline(machine, id) || id.empty())
        id = hostName();
    m_machineId = id.substr(0, 12) + "/" + std::to_string(::getpid());
    // Which installation wrote what this node told Home Assistant: the machine, its name and the
    // configuration file, so that two daemons on one machine, or clones of one machine, are told
    // apart, while a restart of the same one is itself.
    std::uint32_t which = 2166136261u;  // FNV-1a
    for (const unsigned char c : hostName() + "\n" + config.origin)
        which = (which ^ c) * 16777619u;
    char hash[16];
    std::snprintf(hash, sizeof hash, ".%08x", which);
    m_installation = id.substr(0, 12) + hash;
    setUp();
}

MqttSession::~MqttSession()
{
    detach();
    mosquitto_destroy(m_mosq);
}

// Everything a client needs before it connects; again after changing the protocol, whose client
// starts from scratch.
void MqttSession::setUp()
{
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, m_v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    // A command's answer is one small packet: send it now, not after Nagle's delay.
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(m_mosq, &MqttSession::onConnect);
    mosquitto_disconnect_v5_callback_set(m_mosq, &MqttSession::onDisconnect);
    mosquitto_message_callback_set(m_mosq, &MqttSession::onMessage);
    mosquitto_publish_v5_callback_set(m_mosq, &MqttSession::onPublish);
    mosquitto_subscribe_v5_callback_set(m_mosq, &MqttSession::onSubscribe);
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

std::string MqttSession::brokerName() const
{
    return m_config.mqtt.host + ":" + std::to_string(m_config.mqtt.port);
}

void MqttSession::start(std::function<void()> connected, MessageHandler message)
{
    m_onConnected = std::move(connected);
    m_onMessage = std::move(message);
    connect();
    tick();
}

// libmosquitto sends MQTT 5's CONNECT properties only from its blocking connect; the loop first
// finds out without blocking that the broker answers, so that connect then returns at once.
void MqttSession::connect()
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

void MqttSession::connectNow()
{
    if (m_stopping)
        return;
    const MqttConfig& m = m_config.mqtt;
    m_refusal.reset();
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
    m_awaitingConnack = true;
    attach();
}

// How the broker answered our CONNECT, when it did not accept it: a refusal of the version, the
// connection closed, or something that is not the protocol asked for. With "auto", MQTT 5 turned
// down that way is tried once as 3.1.1, which stays if the broker takes it.
bool MqttSession::fallBack(const std::string& answer)
{
    const MqttProtocol wanted = m_config.mqtt.protocol;
    if (m_v5 && wanted == MqttProtocol::Auto) {
        std::cerr << "velmorad: the MQTT broker at " << brokerName() << " " << answer
                  << "; trying MQTT 3.1.1, for as long as this broker takes it (retained commands that arrive while "
                     "connected cannot be told apart, and commands sent while the daemon reconnects are lost)"
                  << std::endl;
        detach();
        m_v5 = false;
        m_fallbackTried = true;
        mosquitto_reinitialise(m_mosq, m_clientId.c_str(), true, this);
        setUp();
        connect();
        return true;
    }
    if (!m_v5 && m_fallbackTried) {
        // Turned down alike whatever the version: that is not what the broker objects to.
        m_v5 = true;
        m_fallbackTried = false;
        detach();
        mosquitto_reinitialise(m_mosq, m_clientId.c_str(), false, this);
        setUp();
        lost(answer + " too, so the version is not the reason; MQTT 5 again next time");
        return true;
    }
    if (m_v5 && wanted == MqttProtocol::V5) {
        lost(answer + ": a broker with MQTT 3.1.1 alone does that; set protocol = \"auto\" or \"3.1.1\" in [mqtt]");
        return true;
    }
    return false;
}

void MqttSession::lost(const std::string& why)
{
    const bool wasConnected = m_connected;
    m_connected = false;
    m_awaitingConnack = false;
    m_pending.clear();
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
    std::cerr << "velmorad: " << (wasConnected ? "lost the MQTT broker at " : "cannot connect to the MQTT broker at ")
              << brokerName() << " (" << why << ")";
    scheduleReconnect();
}

void MqttSession::scheduleReconnect()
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

void MqttSession::attach()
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

void MqttSession::detach()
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
void MqttSession::check(int rc)
{
    if (rc == MOSQ_ERR_SUCCESS)
        return;
    const int error = errno;
    // libmosquitto tells an end of the connection in the middle of a packet as an error without errno.
    const bool cutShort = rc == MOSQ_ERR_ERRNO && error == 0;
    const std::string why = cutShort                 ? std::string("the connection ended halfway through a packet")
                          : rc == MOSQ_ERR_ERRNO     ? std::string(std::strerror(error))
                                                     : std::string(mosquitto_strerror(rc));
    if (m_awaitingConnack) {
        const std::string protocol = m_v5 ? "MQTT 5" : "MQTT 3.1.1";
        const auto refusal = std::exchange(m_refusal, std::nullopt);
        m_awaitingConnack = false;
        if (refusal && !refusesVersion(*refusal))
            // The broker's own reason: not authorised, bad user name or password, quota, ...
            return lost(std::string("the broker refused the connection: ")
                        + (m_v5 ? mosquitto_reason_string(*refusal) : mosquitto_connack_string(*refusal)));
        std::string answer;
        if (refusal)
            answer = "refused " + protocol + " (" + mosquitto_reason_string(MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION) + ")";
        else if (rc == MOSQ_ERR_CONN_LOST || (rc == MOSQ_ERR_ERRNO && (error == ECONNRESET || error == EPIPE)))
            answer = "closed the connection without answering " + protocol + "'s CONNECT";
        else if (rc == MOSQ_ERR_PROTOCOL || rc == MOSQ_ERR_MALFORMED_PACKET || cutShort)
            answer = "answered " + protocol + "'s CONNECT with something that is not " + protocol + " (" + why + ")";
        if (!answer.empty()) {
            if (!fallBack(answer))
                lost(answer);
            return;
        }
    }
    lost(why);
}

void MqttSession::watchRead()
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

void MqttSession::watchWrite()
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

void MqttSession::tick()
{
    m_tick.expires_after(HousekeepingInterval);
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

void MqttSession::onConnect(mosquitto*, void* self, int rc, int, const mqtt5__property*)
{
    auto* session = static_cast<MqttSession*>(self);
    if (rc == 0)
        return session->accepted();
    // libmosquitto's read that brought the refusal returns an error next, which tells it (check).
    // A CONNACK in 3.1.1 after turning MQTT 5 down: the broker speaks 3.1.1, which stays.
    session->m_refusal = rc;
    session->m_fallbackTried = false;
}

void MqttSession::onDisconnect(mosquitto*, void* self, int rc, const mqtt5__property*)
{
    auto* session = static_cast<MqttSession*>(self);
    const unsigned generation = session->m_generation;
    boost::asio::post(session->m_io, [session, generation, rc] {
        if (generation != session->m_generation || !(session->m_connected || session->m_stopping))
            return;
        if (session->m_v5 && rc == MQTT_RC_SESSION_TAKEN_OVER) {
            session->m_takenOver = true;
            return session->lost("another client took over the session of " + session->m_clientId
                                 + ": two daemons share the node_id '" + session->m_config.nodeId
                                 + "'; give each its own node_id");
        }
        // A broker that ends the connection says why in MQTT 5 (packet too large, quota, ...).
        session->lost(session->m_v5 && rc > 0 && rc != MOSQ_ERR_CONN_LOST && rc >= 0x80
                          ? std::string("the broker disconnected: ") + mosquitto_reason_string(rc)
                          : std::string("disconnected"));
    });
}

void MqttSession::onPublish(mosquitto*, void* self, int mid, int reason, const mqtt5__property*)
{
    auto* session = static_cast<MqttSession*>(self);
    if (const auto it = session->m_pending.find(mid); it != session->m_pending.end()) {
        if (reason >= 0x80)
            std::cerr << "velmorad: the MQTT broker at " << session->brokerName() << " refused to take "
                      << forLog(it->second) << " (" << mosquitto_reason_string(reason) << "); let the user '"
                      << forLog(session->m_config.mqtt.username) << "' write it in the broker's access control"
                      << std::endl;
        session->m_pending.erase(it);
    }
    if (session->m_stopping && mid == session->m_offlineMid)
        boost::asio::post(session->m_io, [session] { mosquitto_disconnect(session->m_mosq); });
}

void MqttSession::onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted, const mqtt5__property*)
{
    auto* session = static_cast<MqttSession*>(self);
    const auto it = session->m_pending.find(mid);
    if (it == session->m_pending.end())
        return;
    for (int i = 0; i < count; ++i)
        if (granted[i] >= 0x80)
            std::cerr << "velmorad: the MQTT broker at " << session->brokerName() << " refused the subscription to "
                      << forLog(it->second) << " ("
                      << (session->m_v5 ? mosquitto_reason_string(granted[i]) : "refused") << "); let the user '"
                      << forLog(session->m_config.mqtt.username) << "' read it in the broker's access control"
                      << std::endl;
    session->m_pending.erase(it);
}

void MqttSession::onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* session = static_cast<MqttSession*>(self);
    const std::string topic = message->topic ? message->topic : "";
    const std::string payload(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    if (topic == session->m_config.base() + "/status/machine")
        return session->handleMachine(payload, message->retain);
    if (session->m_onMessage)
        session->m_onMessage(topic, payload, message->retain);
}

// "<machine>/<process>". Another machine's is a namesake; this machine's, kept from before, is
// only an earlier run of this daemon, unless it arrives live.
void MqttSession::handleMachine(const std::string& payload, bool retained)
{
    const std::string machine = this->machine() + "/";
    if (payload == m_machineId)
        m_takenOver = false;  // ours again: whoever it was has gone or given way
    else if (!payload.empty() && (payload.rfind(machine, 0) != 0 || !retained))
        m_otherMachine = payload;
}

void MqttSession::subscribe(const std::string& filter, int options, bool tellRefusal)
{
    int mid = 0;
    const int rc = m_v5 ? mosquitto_subscribe_v5(m_mosq, &mid, filter.c_str(), Qos, options, nullptr)
                        : mosquitto_subscribe(m_mosq, &mid, filter.c_str(), Qos);
    if (rc == MOSQ_ERR_SUCCESS && tellRefusal)
        m_pending[mid] = filter;
    watchWrite();
}

void MqttSession::publish(const std::string& topic, const std::string& payload, bool retain, int qos)
{
    if (!m_socket)
        return;
    int mid = 0;
    const int rc = mosquitto_publish(m_mosq, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        std::cerr << "velmorad: cannot publish " << topic << ": " << mosquitto_strerror(rc) << std::endl;
        return;
    }
    if (qos > 0)
        m_pending[mid] = topic;
    if (m_stopping && topic == m_config.base() + "/status")
        m_offlineMid = mid;
    watchWrite();
}

void MqttSession::accepted()
{
    m_connected = true;
    m_awaitingConnack = false;
    m_fallbackTried = false;
    m_otherMachine.clear();
    m_connectedAt = std::chrono::steady_clock::now();
    const std::string base = m_config.base();
    std::cerr << "velmorad: connected to the MQTT broker at " << brokerName() << (m_v5 ? " (MQTT 5)" : " (MQTT 3.1.1)")
              << ", topics under " << base << std::endl;
    // Which daemon this node is, so that a namesake shows itself.
    subscribe(base + "/status/machine");
    publish(base + "/status/machine", m_machineId, true, Qos);
    publish(base + "/status", "online", true, Qos);
    if (m_onConnected)
        m_onConnected();
}

void MqttSession::stop(std::chrono::milliseconds limit, std::function<void()> done)
{
    m_stopping = true;
    m_retry.cancel();
    m_tick.cancel();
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
