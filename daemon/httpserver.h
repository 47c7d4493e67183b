#pragma once

#include "config.h"
#include "relayhub.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velmora::daemon {

class EventSink;

// A connection the server may close to make room: one that has not shown the token yet.
class Guarded {
public:
    virtual ~Guarded() = default;
    virtual void evict() = 0;
};

// The relays over HTTP: a JSON API, a WebSocket of state changes and the web page, on the
// daemon's own event loop (Boost.Beast). Without a token only a loopback address may be served;
// with one, every API request and WebSocket must carry it.
class HttpServer {
public:
    struct Answer {
        unsigned status = 200;
        std::string body;
        std::string contentType = "application/json";
        std::string allow;  // for 405
    };

    // Throws std::runtime_error when the TLS files cannot be used.
    HttpServer(boost::asio::io_context& io, const Config& config, RelayHub& hub, std::string token);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Starts listening; throws boost::system::system_error when the address cannot be had.
    void start();
    void stop();

    using Later = std::function<void(Answer)>;
    // One request, as the sessions hand it over. A request that goes to a port is answered
    // through `later` once the port's thread is done (empty return); every other at once.
    std::optional<Answer> handle(std::string_view method, std::string_view target, std::string_view host,
                                 std::string_view authorization, std::string_view contentType, const std::string& body,
                                 Later later);
    // Whether a WebSocket to /api/v1/events may be opened: the host is ours and a browser's
    // Origin, if any, is the page's own.
    bool acceptsEvents(std::string_view host, std::string_view origin) const;
    bool tokenRequired() const { return !m_token.empty(); }
    bool tokenMatches(std::string_view given) const;
    // An Authorization header with the right Bearer token.
    bool authorized(std::string_view authorization) const;
    // The port's state as the API and the events give it, made once for each change.
    const std::shared_ptr<const std::string>& portJson(const PortState& state);

    void opened(EventSink* sink);
    void closed(EventSink* sink);
    void connectionBegins() { ++m_connections; }
    void connectionEnds() { --m_connections; }
    // Makes room for a new connection from `address`: connections that have not shown the token
    // (without a token: that have not sent a whole request) hold at most MaxUntrusted slots and
    // MaxPerAddress per address; past that, or with every slot taken, the oldest of them goes.
    // False when the newcomer must be refused (every slot held by trusted connections).
    bool makeRoom(const std::string& address);
    void admit(Guarded* session, const std::string& address, bool trusted);
    void trust(Guarded* session);
    void leave(Guarded* session);
    boost::asio::ssl::context* tls() { return m_tls ? &*m_tls : nullptr; }
    // Expires with the server: a session that outlives it (its handler still queued when the
    // loop is torn down at exit) must not call back.
    std::weak_ptr<const int> lifetime() const { return m_lifetime; }

    static constexpr int MaxConnections = 64;
    static constexpr int MaxUntrusted = 32;
    static constexpr int MaxPerAddress = 16;
    static constexpr std::size_t MaxBody = 4096;
    static constexpr std::size_t MaxHeader = 8192;

private:
    void accept();
    bool hostIsOurs(std::string_view host) const;

    boost::asio::io_context& m_io;
    const Config& m_config;
    RelayHub& m_hub;
    std::string m_token;
    std::optional<boost::asio::ssl::context> m_tls;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::set<EventSink*> m_sinks;
    std::map<const PortState*, std::shared_ptr<const std::string>> m_json;
    int m_connections = 0;
    struct GuardEntry {
        std::string address;
        bool trusted = false;
        bool evicted = false;
        std::uint64_t order = 0;
    };
    std::map<Guarded*, GuardEntry> m_guarded;
    std::uint64_t m_admitted = 0;
    std::shared_ptr<const int> m_lifetime = std::make_shared<const int>(0);
};

// A WebSocket that gets every port's state as it changes.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void send(std::shared_ptr<const std::string> message) = 0;
    virtual void close() = 0;
};

}  // namespace velmora::daemon
