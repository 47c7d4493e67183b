#include "httpserver.h"

#include "portjson.h"
#include "relayoutput.h"
#include "webpage.h"

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <cctype>
#include <deque>
#include <iostream>
#include <vector>

namespace velmora::daemon {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using json = nlohmann::ordered_json;

namespace {

constexpr auto IdleTimeout = std::chrono::seconds(30);
constexpr std::size_t MaxQueuedEvents = 64;

std::vector<std::string_view> segments(std::string_view path)
{
    std::vector<std::string_view> out;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

HttpServer::Answer error(unsigned status, const std::string& why, std::string allow = {})
{
    return {status, json{{"error", why}}.dump(), "application/json", std::move(allow)};
}

HttpServer::Answer ok(std::string body, std::string type = "application/json")
{
    return {200, std::move(body), std::move(type), {}};
}

// Host without its port: "127.0.0.1:8080" -> "127.0.0.1", "[::1]:80" -> "::1".
std::string_view withoutPort(std::string_view host)
{
    if (!host.empty() && host.front() == '[') {
        const std::size_t end = host.find(']');
        return end == std::string_view::npos ? host : host.substr(1, end - 1);
    }
    const std::size_t colon = host.find(':');
    return colon == std::string_view::npos ? host : host.substr(0, colon);
}

// A port without its relays: name, port as configured, status, byte, last error.
json portSummary(const PortState& state)
{
    return json{
        {"name", state.config->name},
        {"port", state.config->written},
        {"status", !state.statusKnown ? "unknown" : state.online ? "online" : "offline"},
        {"byte", state.haveByte ? json(state.byte) : json(nullptr)},
        {"error", state.error.empty() ? json(nullptr) : json(state.error)},
    };
}

// --- WebSocket -----------------------------------------------------------------------------

// Close codes the page understands: no token in time, or a wrong one.
constexpr std::uint16_t TokenMissing = 4001;
constexpr std::uint16_t TokenWrong = 4003;
constexpr auto TokenDeadline = std::chrono::seconds(5);

template <class Stream>
class EventSession : public EventSink, public Guarded, public std::enable_shared_from_this<EventSession<Stream>> {
public:
    EventSession(HttpServer& server, Stream&& stream, std::string address)
        : m_server(server), m_lifetime(server.lifetime()), m_ws(std::move(stream)),
          m_deadline(beast::get_lowest_layer(m_ws).socket().get_executor())
    {
        // A live page is trusted at once where no token is wanted; elsewhere once it shows it.
        m_server.admit(this, address, !m_server.tokenRequired());
    }
    ~EventSession() override
    {
        if (m_lifetime.expired())
            return;
        m_server.leave(this);
        m_server.closed(this);
        m_server.connectionEnds();
    }

    void evict() override
    {
        boost::system::error_code ignored;
        beast::get_lowest_layer(m_ws).socket().close(ignored);
    }

    template <class Request>
    void start(Request request)
    {
        beast::get_lowest_layer(m_ws).expires_never();
        websocket::stream_base::timeout timeout = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeout.idle_timeout = IdleTimeout;  // pings every 15 s keep a live page's socket open
        m_ws.set_option(timeout);
        m_ws.read_message_max(1024);
        m_ws.async_accept(request, [self = this->shared_from_this()](beast::error_code ec) {
            if (!ec)
                self->afterAccept();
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

private:
    void afterAccept()
    {
        if (m_server.tokenRequired()) {
            // The first message must be {"token":"..."}, within a few seconds; nothing is told
            // before. A socket that never sends one does not keep its slot.
            m_deadline.expires_after(TokenDeadline);
            m_deadline.async_wait([weak = this->weak_from_this()](const boost::system::error_code& ec) {
                if (auto self = weak.lock(); self && !ec)
                    self->closeWith(TokenMissing, "token required");
            });
            m_ws.async_read(m_buffer, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec)
                    return;
                const json hello = json::parse(beast::buffers_to_string(self->m_buffer.data()), nullptr, false);
                self->m_buffer.consume(self->m_buffer.size());
                if (!hello.is_object() || !hello.contains("token") || !hello["token"].is_string()
                    || !self->m_server.tokenMatches(hello["token"].template get<std::string>())) {
                    self->closeWith(TokenWrong, "wrong token");
                    return;
                }
                self->m_deadline.cancel();
                self->m_server.trust(self.get());
                self->subscribe();
            });
            return;
        }
        subscribe();
    }

    void subscribe()
    {
        m_server.opened(this);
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
    boost::asio::steady_timer m_deadline;
    beast::flat_buffer m_buffer;
    std::deque<std::shared_ptr<const std::string>> m_queue;
    bool m_closing = false;
};

// --- HTTP ----------------------------------------------------------------------------------

template <class Stream>
class HttpSession : public Guarded, public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    HttpSession(HttpServer& server, Stream&& stream, std::string address)
        : m_server(server), m_lifetime(server.lifetime()), m_stream(std::move(stream)), m_address(std::move(address))
    {
        m_server.admit(this, m_address, false);
    }
    ~HttpSession() override
    {
        if (m_lifetime.expired())
            return;
        if (!m_handedOver) {
            m_server.leave(this);
            m_server.connectionEnds();
        }
    }

    void evict() override
    {
        boost::system::error_code ignored;
        beast::get_lowest_layer(m_stream).socket().close(ignored);
    }

    void start() { read(); }

private:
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
        if (ec == http::error::header_limit)
            return reply(error(431, "the request's headers are larger than 8 KiB"), false);
        if (ec == http::error::body_limit)
            return reply(error(413, "the request's body is larger than 4 KiB"), false);
        // Malformed framing (two Content-Lengths, Content-Length with chunked, a bad chunk size,
        // a bad request line) gets its 400 before the connection closes.
        if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream
            && ec != http::error::partial_message && ec != http::error::short_read)
            return reply(error(400, "the request is malformed (" + ec.message() + ")"), false);
        if (ec)
            return;  // closed or timed out: nothing more to say
        auto request = m_parser->release();
        m_head = request.method() == http::verb::head;
        const std::string_view target(request.target().data(), request.target().size());
        const std::string_view path = target.substr(0, target.find('?'));
        auto field = [&](http::field name) {
            const auto value = request[name];
            return std::string_view(value.data(), value.size());
        };
        if (path == "/api/v1/events" && websocket::is_upgrade(request)) {
            if (!m_server.acceptsEvents(field(http::field::host), field(http::field::origin)))
                return reply(error(403, "this page may not open the events"), false);
            m_handedOver = true;
            m_server.leave(this);
            std::make_shared<EventSession<Stream>>(m_server, std::move(m_stream), m_address)->start(std::move(request));
            return;
        }
        // Shown the token (or, without one, sent a whole request): this connection keeps its slot.
        if (!m_server.tokenRequired() || m_server.authorized(field(http::field::authorization)))
            m_server.trust(this);
        const std::string_view method(request.method_string().data(), request.method_string().size());
        const bool keepAlive = request.keep_alive();
        // The session waits for its answer (and reads nothing more) while the port works.
        auto later = [self = this->shared_from_this(), keepAlive](HttpServer::Answer answer) {
            if (!self->m_lifetime.expired())
                self->reply(std::move(answer), keepAlive);
        };
        if (auto answer = m_server.handle(method, target, field(http::field::host), field(http::field::authorization),
                                          field(http::field::content_type), request.body(), std::move(later)))
            reply(std::move(*answer), keepAlive);
    }

    void reply(HttpServer::Answer answer, bool keepAlive)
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
        response->body() = std::move(answer.body);
        response->keep_alive(keepAlive);
        response->prepare_payload();
        if (m_head)
            response->body().clear();  // the length GET would give, and no body
        http::async_write(m_stream, *response,
                          [self = this->shared_from_this(), response, keepAlive](beast::error_code ec, std::size_t) {
                              if (ec)
                                  return;
                              if (keepAlive) {
                                  self->read();
                              } else {
                                  beast::error_code ignored;
                                  beast::get_lowest_layer(self->m_stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
                              }
                          });
    }

    HttpServer& m_server;
    std::weak_ptr<const int> m_lifetime;
    Stream m_stream;
    std::string m_address;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    bool m_handedOver = false;
    bool m_head = false;
};

}  // namespace

HttpServer::HttpServer(boost::asio::io_context& io, const Config& config, RelayHub& hub, std::string token)
    : m_io(io), m_config(config), m_hub(hub), m_token(std::move(token)), m_acceptor(io)
{
    if (!config.http.tlsCert.empty()) {
        m_tls.emplace(boost::asio::ssl::context::tls_server);
        m_tls->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2
                           | boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1
                           | boost::asio::ssl::context::no_tlsv1_1);
        boost::system::error_code ec;
        m_tls->use_certificate_chain_file(config.http.tlsCert, ec);
        if (ec)
            throw std::runtime_error("http.tls_cert: " + config.http.tlsCert + ": " + ec.message());
        m_tls->use_private_key_file(config.http.tlsKey, boost::asio::ssl::context::pem, ec);
        if (ec)
            throw std::runtime_error("http.tls_key: " + config.http.tlsKey + ": " + ec.message());
    }
    hub.listen([this](const PortChange& change) {
        m_json.erase(&change.state);
        if (m_sinks.empty())
            return;
        const auto message = portJson(change.state);
        for (EventSink* sink : std::vector<EventSink*>(m_sinks.begin(), m_sinks.end()))
            sink->send(message);
    });
}

HttpServer::~HttpServer() = default;

void HttpServer::start()
{
    const tcp::endpoint endpoint(boost::asio::ip::make_address(m_config.http.host),
                                 static_cast<unsigned short>(m_config.http.port));
    m_acceptor.open(endpoint.protocol());
    m_acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_acceptor.bind(endpoint);
    m_acceptor.listen();
    std::cerr << "velmorad: serving HTTP" << (m_tls ? "S" : "") << " on " << m_config.http.listen
              << (m_token.empty() ? " (loopback, no token)" : " (token required)") << std::endl;
    accept();
}

void HttpServer::stop()
{
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    for (EventSink* sink : std::vector<EventSink*>(m_sinks.begin(), m_sinks.end()))
        sink->close();
}

void HttpServer::admit(Guarded* session, const std::string& address, bool trusted)
{
    m_guarded[session] = GuardEntry{address, trusted, false, ++m_admitted};
}

void HttpServer::trust(Guarded* session)
{
    if (const auto it = m_guarded.find(session); it != m_guarded.end())
        it->second.trusted = true;
}

void HttpServer::leave(Guarded* session) { m_guarded.erase(session); }

bool HttpServer::makeRoom(const std::string& address)
{
    int untrusted = 0, fromAddress = 0, live = m_connections;
    for (const auto& [session, entry] : m_guarded) {
        if (entry.evicted) {
            --live;  // on its way out
            continue;
        }
        if (!entry.trusted) {
            ++untrusted;
            fromAddress += entry.address == address;
        }
    }
    auto evictOldest = [&](bool sameAddress) {
        Guarded* oldest = nullptr;
        std::uint64_t order = 0;
        for (auto& [session, entry] : m_guarded)
            if (!entry.trusted && !entry.evicted && (!sameAddress || entry.address == address)
                && (!oldest || entry.order < order)) {
                oldest = session;
                order = entry.order;
            }
        if (!oldest)
            return false;
        m_guarded[oldest].evicted = true;
        oldest->evict();
        return true;
    };
    if (fromAddress >= MaxPerAddress)
        evictOldest(true);
    else if (untrusted >= MaxUntrusted)
        evictOldest(false);
    else if (live >= MaxConnections && !evictOldest(false))
        return false;
    // The evicted close as their handlers run; until then a few more sockets than slots are open.
    return m_connections < MaxConnections + MaxUntrusted;
}

void HttpServer::accept()
{
    m_acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (ec == boost::asio::error::operation_aborted)
            return;
        if (!ec) {
            boost::system::error_code ignored;
            const auto peer = socket.remote_endpoint(ignored);
            const std::string address = ignored ? std::string() : peer.address().to_string();
            if (!makeRoom(address)) {
                socket.close(ignored);  // every slot held by trusted clients: refused at once
            } else {
                connectionBegins();
                beast::tcp_stream stream(std::move(socket));
                if (m_tls) {
                    auto tlsStream = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(std::move(stream), *m_tls);
                    beast::get_lowest_layer(*tlsStream).expires_after(std::chrono::seconds(10));
                    tlsStream->async_handshake(boost::asio::ssl::stream_base::server,
                                               [this, tlsStream, address](beast::error_code handshakeError) {
                                                   if (handshakeError) {
                                                       connectionEnds();
                                                       return;
                                                   }
                                                   std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(
                                                       *this, std::move(*tlsStream), address)
                                                       ->start();
                                               });
                } else {
                    std::make_shared<HttpSession<beast::tcp_stream>>(*this, std::move(stream), address)->start();
                }
            }
        }
        accept();
    });
}

void HttpServer::opened(EventSink* sink)
{
    m_sinks.insert(sink);
    for (const auto& state : m_hub.ports())
        sink->send(portJson(*state));
}

void HttpServer::closed(EventSink* sink) { m_sinks.erase(sink); }

bool HttpServer::authorized(std::string_view authorization) const
{
    // "Bearer <token>", the scheme in any case (RFC 9110).
    const std::size_t space = authorization.find(' ');
    if (space == std::string_view::npos)
        return false;
    std::string scheme(authorization.substr(0, space));
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view token = authorization.substr(space + 1);
    while (!token.empty() && token.front() == ' ')
        token.remove_prefix(1);
    return scheme == "bearer" && tokenMatches(token);
}

bool HttpServer::tokenMatches(std::string_view given) const
{
    // Constant time in the token's content: every byte is looked at whatever differs first.
    unsigned char difference = given.size() != m_token.size();
    for (std::size_t i = 0; i < m_token.size(); ++i)
        difference |= static_cast<unsigned char>(m_token[i] ^ (i < given.size() ? given[i] : 0));
    return difference == 0;
}

bool HttpServer::hostIsOurs(std::string_view host) const
{
    // On loopback without a token, a page of another site whose name a DNS trick points at us
    // would otherwise be "same origin": only our own names are served.
    if (tokenRequired() || !m_config.http.loopback)
        return true;
    const std::string_view name = withoutPort(host);
    return name == "localhost" || name == "127.0.0.1" || name == "::1" || name == m_config.http.host;
}

bool HttpServer::acceptsEvents(std::string_view host, std::string_view origin) const
{
    if (!hostIsOurs(host))
        return false;
    if (origin.empty())
        return true;  // not a browser
    const std::size_t scheme = origin.find("://");
    return scheme != std::string_view::npos && origin.substr(scheme + 3) == host;
}

const std::shared_ptr<const std::string>& HttpServer::portJson(const PortState& state)
{
    auto& cached = m_json[&state];
    if (cached)
        return cached;
    json relays = json::array();
    for (int n = 1; n <= state.config->channels; ++n) {
        json relay = {{"channel", n}, {"name", m_config.channelName(*state.config, n)}, {"on", bool(state.byte & channelWeight(n))}};
        if (const int ms = state.config->pulseMs[static_cast<std::size_t>(n - 1)]; ms > 0)
            relay["pulse_ms"] = ms;
        relays.push_back(relay);
    }
    json port = portSummary(state);
    port["relays"] = relays;
    port["last_change"] = state.history.empty() ? json(nullptr) : historyJson(state.history.back());
    if (state.config->inputCount > 0) {
        json inputs = json::array();
        for (int k = 1; k <= state.config->inputCount; ++k)
            inputs.push_back({{"input", k},
                              {"pin", InputLines[k - 1].pin},
                              {"name", m_config.inputName(*state.config, k)},
                              {"on", state.haveInputs ? json(state.inputs[static_cast<std::size_t>(k - 1)]) : json(nullptr)}});
        port["inputs"] = inputs;
    }
    cached = std::make_shared<const std::string>(port.dump());
    return cached;
}

std::optional<HttpServer::Answer> HttpServer::handle(std::string_view method, std::string_view target,
                                                     std::string_view host, std::string_view authorization,
                                                     std::string_view contentType, const std::string& body, Later later)
{
    if (!hostIsOurs(host))
        return error(421, "this server answers to its own address only (localhost, 127.0.0.1 or [::1])");
    const std::string_view path = target.substr(0, target.find('?'));
    // HEAD wherever GET is served; the session leaves the body out.
    const bool get = method == "GET" || method == "HEAD";

    if (path == "/" || path == "/app.js" || path == "/app.css" || path == "/favicon.svg" || path == "/favicon.ico") {
        if (!get)
            return error(405, "only GET is allowed here", "GET, HEAD");
        const WebFile& file = path == "/"      ? webIndex()
            : path == "/app.js"                ? webScript()
            : path == "/app.css"               ? webStyle()
                                               : webIcon();
        return ok(std::string(file.text), std::string(file.type));
    }
    if (path.substr(0, 8) != "/api/v1/")
        return error(404, "there is nothing at " + std::string(path));

    if (tokenRequired() && !authorized(authorization)) {
        if (authorization.empty())
            return error(401, "this server wants its token: send the header 'Authorization: Bearer <token>'");
        return error(401, "the token was not accepted");
    }

    const std::vector<std::string_view> parts = segments(path.substr(8));
    if (parts.size() == 1 && parts[0] == "health") {
        if (!get)
            return error(405, "only GET is allowed here", "GET, HEAD");
        return ok(R"({"status":"ok"})");
    }
    if (parts.size() == 1 && parts[0] == "events")
        return error(400, "/api/v1/events is a WebSocket: open it with a WebSocket client");
    if (parts.empty() || parts[0] != "ports")
        return error(404, "there is nothing at " + std::string(path));
    if (parts.size() == 1) {
        if (!get)
            return error(405, "only GET is allowed here", "GET, HEAD");
        json list = json::array();
        for (const auto& state : m_hub.ports()) {
            list.push_back(portSummary(*state));
        }
        return ok(list.dump());
    }

    const std::string name(parts[1]);
    const PortState* state = m_hub.find(name);
    if (!state)
        return error(404, "no port named '" + name + "' is configured");
    // The port's answer comes back on the loop, after this request's handling has returned.
    auto done = [&]() -> RelayHub::Done {
        return [this, state, later = std::move(later), lifetime = std::weak_ptr<const int>(m_lifetime)](
                   const std::string& failure) {
            if (lifetime.expired())
                return;
            later(failure.empty() ? ok(*portJson(*state)) : error(503, failure));
        };
    };
    // Without a token, every change must come as JSON: a browser sends that to another site only
    // after asking it first, and we never say yes, so no other page can switch a relay here.
    const bool jsonRequired = !tokenRequired() && contentType.substr(0, 16) != "application/json";
    auto jsonBody = [&](const char* form, json& out) -> std::optional<Answer> {
        if (jsonRequired)
            return error(415, std::string("send the body as application/json: ") + form);
        out = json::parse(body, nullptr, false);
        if (!out.is_object())
            return error(400, std::string("the body must be JSON like ") + form);
        return std::nullopt;
    };
    auto wholeNumber = [](const json& value, long low, long high) {
        return value.is_number_integer() && value.get<long long>() >= low && value.get<long long>() <= high;
    };

    if (parts.size() == 2) {
        if (!get)
            return error(405, "only GET is allowed here", "GET, HEAD");
        return ok(*portJson(*state));
    }
    if (parts.size() == 3 && parts[2] == "history") {
        if (!get)
            return error(405, "only GET is allowed here", "GET, HEAD");
        json entries = json::array();
        for (const HistoryEntry& entry : state->history)
            entries.push_back(historyJson(entry));
        return ok(json{{"port", name}, {"history", entries}}.dump());
    }
    if (parts.size() == 3 && parts[2] == "byte") {
        if (method != "PUT")
            return error(405, "only PUT is allowed here", "PUT");
        json request;
        if (auto refused = jsonBody(R"({"value":90} or {"value":90,"mask":15})", request))
            return *refused;
        if (!request.contains("value") || !wholeNumber(request["value"], 0, 255))
            return error(400, "value must be a whole number from 0 to 255");
        std::uint8_t mask = 0xFF;
        if (request.contains("mask")) {
            if (!wholeNumber(request["mask"], 0, 255))
                return error(400, "mask must be a whole number from 0 to 255");
            mask = request["mask"].get<std::uint8_t>();
        }
        m_hub.setByte(name, request["value"].get<std::uint8_t>(), mask, Source::Http, done());
        return std::nullopt;
    }
    if ((parts.size() == 4 || parts.size() == 5) && parts[2] == "relays") {
        std::string why;
        const auto channel = parseChannel(parts[3], &why);
        const int channels = state->config->channels;
        if (!channel || *channel > channels)
            return error(404, "there is no channel " + std::string(parts[3]) + ": channels are 1 to " + std::to_string(channels));
        if (parts.size() == 4) {
            if (get) {
                // One relay, as Home Assistant's RESTful switch reads its state.
                return ok(json{{"port", name},
                               {"channel", *channel},
                               {"name", m_config.channelName(*state->config, *channel)},
                               {"on", state->haveByte ? json(bool(state->byte & channelWeight(*channel))) : json(nullptr)}}
                              .dump());
            }
            if (method != "PUT")
                return error(405, "only GET and PUT are allowed here", "GET, HEAD, PUT");
            json request;
            if (auto refused = jsonBody(R"({"on":true} or {"on":false})", request))
                return *refused;
            if (!request.contains("on") || !request["on"].is_boolean())
                return error(400, R"(on must be true or false: {"on":true})");
            m_hub.switchChannel(name, *channel, request["on"].get<bool>() ? Switch::On : Switch::Off, Source::Http, done());
            return std::nullopt;
        }
        if (parts[4] == "toggle") {
            if (method != "POST")
                return error(405, "only POST is allowed here", "POST");
            if (jsonRequired)
                return error(415, "send the request as application/json (its body may be empty)");
            m_hub.switchChannel(name, *channel, Switch::Toggle, Source::Http, done());
            return std::nullopt;
        }
        if (parts[4] == "pulse") {
            if (method != "POST")
                return error(405, "only POST is allowed here", "POST");
            json request;
            if (auto refused = jsonBody(R"({"ms":500})", request))
                return *refused;
            if (!request.contains("ms") || !wholeNumber(request["ms"], 1, MaxPulseMs))
                return error(400, "ms must be a whole number from 1 to " + std::to_string(MaxPulseMs));
            m_hub.pulse(name, *channel, request["ms"].get<int>(), Source::Http, done());
            return std::nullopt;
        }
    }
    return error(404, "there is nothing at " + std::string(path));
}

}  // namespace velmora::daemon
