#include "http/httpevents.h"

#include "http/httpapi.h"
#include "http/httpserver.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <deque>
#include <vector>

namespace velmora::daemon {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using Verdict = TokenGate::Verdict;

void EventHub::opened(EventSink* sink)
{
    m_sinks.insert(sink);
    for (const auto& state : m_hub.ports())
        sink->send(m_api.portJson(*state));
}

void EventHub::publish(const PortState& state)
{
    if (m_sinks.empty())
        return;
    const auto message = m_api.portJson(state);
    for (EventSink* sink : std::vector<EventSink*>(m_sinks.begin(), m_sinks.end()))
        sink->send(message);
}

void EventHub::closeAll()
{
    for (EventSink* sink : std::vector<EventSink*>(m_sinks.begin(), m_sinks.end()))
        sink->close();
}

namespace {

constexpr auto IdleTimeout = std::chrono::seconds(30);  // pings every 15 s keep a live page's socket open
constexpr auto TokenDeadline = std::chrono::seconds(5);
constexpr std::size_t MaxQueuedEvents = 64;

template <class Stream>
class EventSession : public EventSink, public Evictable, public std::enable_shared_from_this<EventSession<Stream>> {
public:
    EventSession(HttpServer& server, Stream&& stream, Peer peer)
        : m_server(server), m_lifetime(server.lifetime()), m_ws(std::move(stream)), m_peer(std::move(peer)),
          m_deadline(beast::get_lowest_layer(m_ws).socket().get_executor())
    {
    }
    ~EventSession() override
    {
        if (m_lifetime.expired())
            return;
        m_server.slots().leave(this);
        m_server.events().closed(this);
    }

    void evict() override
    {
        m_evicted = true;
        m_deadline.cancel();
        boost::system::error_code ignored;
        beast::get_lowest_layer(m_ws).socket().close(ignored);
    }

    void start(http::request<http::string_body>&& request, Verdict access)
    {
        beast::get_lowest_layer(m_ws).expires_never();
        websocket::stream_base::timeout timeout = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeout.idle_timeout = IdleTimeout;
        m_ws.set_option(timeout);
        m_ws.read_message_max(1024);
        // A browser that offered subprotocols fails the handshake unless one is named back: the
        // plain one, never the one that carries the token.
        const bool named = TokenGate::offersSubprotocol(request[http::field::sec_websocket_protocol]);
        m_ws.set_option(websocket::stream_base::decorator([named](websocket::response_type& response) {
            response.set(http::field::server, "velmorad");
            if (named)
                response.set(http::field::sec_websocket_protocol, TokenGate::Subprotocol);
        }));
        m_ws.async_accept(request, [self = this->shared_from_this(), access](beast::error_code ec) {
            if (!ec && !self->m_evicted)
                self->afterAccept(access);
        });
    }

    void send(std::shared_ptr<const std::string> message) override
    {
        if (m_closing)
            return;
        if (m_queue.size() >= MaxQueuedEvents) {
            close();  // a client that does not keep up is let go; it reconnects and gets the state anew
            return;
        }
        m_queue.push_back(std::move(message));
        if (m_queue.size() == 1)
            writeNext();
    }

    void close() override { closeWith(static_cast<std::uint16_t>(websocket::close_code::policy_error), ""); }

private:
    void closeWith(std::uint16_t code, const char* reason)
    {
        if (m_closing)
            return;
        m_closing = true;
        m_queue.clear();
        m_deadline.cancel();
        websocket::close_reason why;
        why.code = code;
        why.reason = reason;
        m_ws.async_close(why, [self = this->shared_from_this()](beast::error_code) {});
    }

    void refuse(Verdict verdict)
    {
        closeWith(TokenWrong, verdict == Verdict::Limited ? "too many wrong tokens" : "wrong token");
    }

    void afterAccept(Verdict access)
    {
        switch (access) {
        case Verdict::Open:
        case Verdict::Right:
            return subscribe();  // its slot was trusted with the upgrade request
        case Verdict::Wrong:
        case Verdict::Limited:
            return refuse(access);
        case Verdict::Missing:
            break;
        }
        // The first message must be {"token":"..."}, within a few seconds; nothing is told
        // before. A socket that never sends one does not keep its slot.
        m_deadline.expires_after(TokenDeadline);
        m_deadline.async_wait([weak = this->weak_from_this()](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (!self || ec || self->m_evicted)
                return;
            self->m_server.slots().strike(self->m_peer, SlotTable::Clock::now());
            self->closeWith(TokenMissing, "token required");
        });
        m_ws.async_read(m_buffer, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec || self->m_evicted)
                return;
            const auto hello = nlohmann::json::parse(beast::buffers_to_string(self->m_buffer.data()), nullptr, false);
            self->m_buffer.consume(self->m_buffer.size());
            const std::string token = hello.is_object() && hello.contains("token") && hello["token"].is_string()
                ? hello["token"].template get<std::string>()
                : std::string();
            const auto now = SlotTable::Clock::now();
            const Verdict verdict = self->m_server.tokens().check(token, self->m_peer, now);
            self->m_deadline.cancel();
            if (verdict != Verdict::Right) {
                self->m_server.slots().strike(self->m_peer, now);
                self->m_server.tokenLogDue();
                return self->refuse(verdict);
            }
            if (self->m_server.slots().trust(self.get(), now))
                self->subscribe();
        });
    }

    void subscribe()
    {
        m_server.slots().watching(this);
        m_server.events().opened(this);
        readOn();
    }

    // Messages from the page are not commands; reading keeps the close handshake and pings going.
    void readOn()
    {
        m_ws.async_read(m_buffer, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec)
                return;
            self->m_buffer.consume(self->m_buffer.size());
            self->readOn();
        });
    }

    void writeNext()
    {
        m_ws.text(true);
        m_ws.async_write(boost::asio::buffer(*m_queue.front()),
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) {
                                 self->m_queue.clear();
                                 return;
                             }
                             if (!self->m_queue.empty())
                                 self->m_queue.pop_front();
                             if (!self->m_queue.empty())
                                 self->writeNext();
                         });
    }

    HttpServer& m_server;
    std::weak_ptr<const int> m_lifetime;
    websocket::stream<Stream> m_ws;
    Peer m_peer;
    boost::asio::steady_timer m_deadline;
    beast::flat_buffer m_buffer;
    std::deque<std::shared_ptr<const std::string>> m_queue;
    bool m_closing = false;
    bool m_evicted = false;
};

}  // namespace

template <class Stream>
void startEvents(HttpServer& server, Stream&& stream, const Peer& peer, Evictable* slot,
                 http::request<http::string_body>&& request, Verdict access)
{
    auto session = std::make_shared<EventSession<Stream>>(server, std::move(stream), peer);
    server.slots().handOver(slot, session.get());
    session->start(std::move(request), access);
}

template void startEvents(HttpServer&, beast::tcp_stream&&, const Peer&, Evictable*, http::request<http::string_body>&&,
                          Verdict);
template void startEvents(HttpServer&, beast::basic_stream<boost::asio::local::stream_protocol>&&, const Peer&,
                          Evictable*, http::request<http::string_body>&&, Verdict);
template void startEvents(HttpServer&, beast::ssl_stream<beast::tcp_stream>&&, const Peer&, Evictable*,
                          http::request<http::string_body>&&, Verdict);

}  // namespace velmora::daemon
