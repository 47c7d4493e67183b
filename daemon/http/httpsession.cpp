#include "http/httpsession.h"

#include "http/httpapi.h"
#include "http/httpevents.h"
#include "http/httpserver.h"
#include "http/localpeer.h"

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

namespace velmora::daemon {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Verdict = TokenGate::Verdict;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using LocalStream = beast::basic_stream<boost::asio::local::stream_protocol>;

namespace {

constexpr auto IdleTimeout = std::chrono::seconds(30);
constexpr auto HandshakeTimeout = std::chrono::seconds(10);

template <class Stream>
class HttpSession : public Evictable, public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    HttpSession(HttpServer& server, Stream&& stream, Peer peer, std::string refusal = {})
        : m_server(server), m_lifetime(server.lifetime()), m_stream(std::move(stream)), m_peer(std::move(peer)),
          m_refusal(std::move(refusal))
    {
    }
    ~HttpSession() override
    {
        if (!m_lifetime.expired() && !m_handedOver)
            m_server.slots().leave(this);
    }

    void evict() override
    {
        m_evicted = true;
        boost::system::error_code ignored;
        beast::get_lowest_layer(m_stream).socket().close(ignored);
    }

    void start()
    {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            beast::get_lowest_layer(m_stream).expires_after(HandshakeTimeout);
            m_stream.async_handshake(boost::asio::ssl::stream_base::server,
                                     [self = this->shared_from_this()](beast::error_code ec) {
                                         if (!ec)
                                             return self->read();
                                         self->failed(ec);
                                     });
        } else {
            read();
        }
    }

private:
    // A connection that timed out before it ever sent a request (or finished its TLS handshake)
    // is a strike against its address; one that was evicted has had its strike. One its client
    // closed cost nothing.
    void failed(beast::error_code ec)
    {
        if (ec == beast::error::timeout && !m_evicted && !m_lifetime.expired() && m_requests == 0)
            m_server.slots().strike(m_peer, SlotTable::Clock::now());
    }

    void read()
    {
        m_parser.emplace();
        m_parser->header_limit(HttpServer::MaxHeader);
        m_parser->body_limit(HttpServer::MaxBody);
        beast::get_lowest_layer(m_stream).expires_after(IdleTimeout);
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec)
    {
        // Closed to make room: nothing it sent is acted on, even what came just before.
        if (m_evicted || m_lifetime.expired())
            return;
        if (ec) {
            if (auto refusal = refusalOf(ec))
                return reply(std::move(*refusal), false);
            return failed(ec);  // closed or timed out: nothing more to say
        }
        ++m_requests;
        auto request = m_parser->release();
        m_head = request.method() == http::verb::head;
        const std::string_view target(request.target().data(), request.target().size());
        const std::string_view path = target.substr(0, target.find('?'));
        const bool upgrade = path == "/api/v1/events" && beast::websocket::is_upgrade(request);
        const auto now = SlotTable::Clock::now();
        Source source = Source::Http;
        if constexpr (std::is_same_v<Stream, LocalStream>) {
            // The kernel said who this is; the refusal is all such a peer gets.
            if (!m_refusal.empty())
                return reply(error(403, m_refusal), false);
            const std::string_view client = field(request, "X-Velmora-Client");
            if (client == "cli")
                source = Source::Cli;
            else if (client == "window")
                source = Source::Window;
            else if (!client.empty())
                return reply(error(400, "X-Velmora-Client names cli or window, or is left out"), false);
        }
        const Verdict access = LocalOnly ? Verdict::Open : authorize(request, upgrade, now);
        // Shown the token (without one: sent a whole request): this connection keeps its slot.
        if ((access == Verdict::Right || access == Verdict::Open) && !m_server.slots().trust(this, now))
            return;
        if (upgrade)
            return handOver(std::move(request), access);
        serve(request, target, access, now, source);
    }

    // The answer a request that could not be read still gets before its connection closes; none
    // for a connection that was closed or timed out.
    static std::optional<HttpApi::Answer> refusalOf(beast::error_code ec)
    {
        if (ec == http::error::header_limit)
            return error(431, "the request's headers are larger than 8 KiB");
        if (ec == http::error::body_limit)
            return error(413, "the request's body is larger than 4 KiB");
        // Malformed framing (two Content-Lengths, Content-Length with chunked, a bad chunk size,
        // a bad request line) gets its 400.
        if (ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream
            && ec != http::error::partial_message && ec != http::error::short_read)
            return error(400, "the request is malformed (" + ec.message() + ")");
        return std::nullopt;
    }

    static constexpr bool LocalOnly = std::is_same_v<Stream, LocalStream>;

    template <class Name>
    static std::string_view field(const http::request<http::string_body>& request, Name name)
    {
        const auto value = request[name];
        return std::string_view(value.data(), value.size());
    }

    // What the request's token is worth; a wrong one is a strike against its address.
    Verdict authorize(const http::request<http::string_body>& request, bool upgrade, SlotTable::Clock::time_point now)
    {
        TokenGate& tokens = m_server.tokens();
        Verdict access = tokens.checkAuthorization(field(request, http::field::authorization), m_peer, now);
        // A page's WebSocket cannot send headers of its own: its token comes as a subprotocol.
        if (upgrade && access == Verdict::Missing)
            if (const auto token = TokenGate::fromSubprotocols(field(request, http::field::sec_websocket_protocol)))
                access = tokens.check(*token, m_peer, now);
        if (access == Verdict::Wrong || access == Verdict::Limited) {
            m_server.slots().strike(m_peer, now);
            m_server.tokenLogDue();
        }
        return access;
    }

    void handOver(http::request<http::string_body>&& request, Verdict access)
    {
        if (!m_server.api().acceptsOrigin(field(request, http::field::host), field(request, http::field::origin)))
            return reply(error(403, "this page may not open the events"), false);
        m_handedOver = true;
        startEvents(m_server, std::move(m_stream), m_peer, this, std::move(request), access);
    }

    void serve(const http::request<http::string_body>& request, std::string_view target, Verdict access,
               SlotTable::Clock::time_point now, Source source)
    {
        m_server.slots().busy(this);
        const std::string_view method(request.method_string().data(), request.method_string().size());
        const bool keepAlive = request.keep_alive();
        // The session waits for its answer (and reads nothing more) while the port works.
        auto later = [self = this->shared_from_this(), keepAlive](HttpApi::Answer answer) {
            if (!self->m_lifetime.expired())
                self->reply(std::move(answer), keepAlive);
        };
        const HttpApi::Request asked{method,
                                     target,
                                     field(request, http::field::host),
                                     field(request, http::field::content_type),
                                     request.body(),
                                     access,
                                     access == Verdict::Limited ? m_server.tokens().retryAfter(m_peer, now) : 0,
                                     source};
        if (auto answer = m_server.api().handle(asked, std::move(later)))
            reply(std::move(*answer), keepAlive);
    }

    static HttpApi::Answer error(unsigned status, const std::string& why)
    {
        return {status, nlohmann::json{{"error", why}}.dump(), "application/json", {}, 0};
    }

    // Every answer carries the same guards: nothing cached, sniffed, framed or loaded from elsewhere.
    static std::shared_ptr<http::response<http::string_body>> responseFor(HttpApi::Answer&& answer, bool keepAlive,
                                                                           bool head)
    {
        auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(answer.status), 11);
        response->set(http::field::server, "velmorad");
        response->set(http::field::content_type, answer.contentType);
        response->set(http::field::cache_control, "no-store");
        response->set("X-Content-Type-Options", "nosniff");
        response->set("X-Frame-Options", "DENY");
        response->set("Content-Security-Policy",
                      "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
                      "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
        if (!answer.allow.empty())
            response->set(http::field::allow, answer.allow);
        if (answer.retryAfter > 0)
            response->set(http::field::retry_after, std::to_string(answer.retryAfter));
        response->body() = std::move(answer.body);
        response->keep_alive(keepAlive);
        response->prepare_payload();
        if (head)
            response->body().clear();  // the length GET would give, and no body
        return response;
    }

    void reply(HttpApi::Answer answer, bool keepAlive)
    {
        auto response = responseFor(std::move(answer), keepAlive, m_head);
        http::async_write(m_stream, *response,
                          [self = this->shared_from_this(), response, keepAlive](beast::error_code ec, std::size_t) {
                              if (ec || self->m_evicted || self->m_lifetime.expired())
                                  return;
                              if (keepAlive) {
                                  self->m_server.slots().idle(self.get());
                                  self->read();
                              } else {
                                  beast::error_code ignored;
                                  beast::get_lowest_layer(self->m_stream).socket().shutdown(boost::asio::socket_base::shutdown_send, ignored);
                              }
                          });
    }

    HttpServer& m_server;
    std::weak_ptr<const int> m_lifetime;
    Stream m_stream;
    Peer m_peer;
    std::string m_refusal;  // local socket: why this peer is not served
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    long m_requests = 0;
    bool m_handedOver = false;
    bool m_head = false;
    bool m_evicted = false;
};

template <class Stream>
bool begin(HttpServer& server, Stream&& stream, const Peer& peer, std::string refusal = {})
{
    auto session = std::make_shared<HttpSession<Stream>>(server, std::move(stream), peer, std::move(refusal));
    if (!server.slots().admit(session.get(), peer, SlotTable::Clock::now()))
        return false;
    session->start();
    return true;
}

}  // namespace

bool startSession(HttpServer& server, tcp::socket socket, const Peer& peer)
{
    beast::tcp_stream stream(std::move(socket));
    if (auto* tls = server.tls())
        return begin(server, TlsStream(std::move(stream), *tls), peer);
    return begin(server, std::move(stream), peer);
}

bool startLocalSession(HttpServer& server, boost::asio::local::stream_protocol::socket socket, LocalPeer peer)
{
    return begin(server, LocalStream(std::move(socket)), peer.peer, std::move(peer.refusal));
}

}  // namespace velmora::daemon
