#pragma once

#include "http/httpslots.h"
#include "http/httptoken.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <memory>
#include <set>
#include <string>

namespace velmora::daemon {

class HttpApi;
class HttpServer;
class RelayHub;
struct PortState;

// A WebSocket that gets every port's state as it changes.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void send(std::shared_ptr<const std::string> message) = 0;
    virtual void close() = 0;
};

// The WebSockets of /api/v1/events: each gets every port's state when it is let in, then each
// change, from any source.
class EventHub {
public:
    EventHub(HttpApi& api, RelayHub& hub) : m_api(api), m_hub(hub) {}
    void opened(EventSink* sink);
    void closed(EventSink* sink) { m_sinks.erase(sink); }
    void publish(const PortState& state);
    void closeAll();

private:
    HttpApi& m_api;
    RelayHub& m_hub;
    std::set<EventSink*> m_sinks;
};

// Close codes the page tells apart: no token in time, or a wrong one.
constexpr std::uint16_t TokenMissing = 4001;
constexpr std::uint16_t TokenWrong = 4003;

// Takes over an HTTP connection whose request asks for the events' WebSocket, with its slot.
// `access` is what its upgrade request showed (an Authorization header, or the page's token in
// Sec-WebSocket-Protocol): the right token lets it in at once, a wrong one closes it with 4003;
// without one, its first message must be {"token":"..."} within 5 s (else 4001).
template <class Stream>
void startEvents(HttpServer& server, Stream&& stream, const Peer& peer, Evictable* slot,
                 boost::beast::http::request<boost::beast::http::string_body>&& request, TokenGate::Verdict access);

extern template void startEvents(HttpServer&, boost::beast::basic_stream<boost::asio::local::stream_protocol>&&,
                                 const Peer&, Evictable*, boost::beast::http::request<boost::beast::http::string_body>&&,
                                 TokenGate::Verdict);
extern template void startEvents(HttpServer&, boost::beast::tcp_stream&&, const Peer&, Evictable*,
                                 boost::beast::http::request<boost::beast::http::string_body>&&, TokenGate::Verdict);
extern template void startEvents(HttpServer&, boost::beast::ssl_stream<boost::beast::tcp_stream>&&, const Peer&,
                                 Evictable*, boost::beast::http::request<boost::beast::http::string_body>&&,
                                 TokenGate::Verdict);

}  // namespace velmora::daemon
