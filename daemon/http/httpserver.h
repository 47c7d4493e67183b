#pragma once

#include "config/config.h"
#include "http/httpapi.h"
#include "http/httpevents.h"
#include "http/httpslots.h"
#include "http/httptoken.h"
#include "hub/relayhub.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace velmora::daemon {

// The relays over HTTP: a JSON API, a WebSocket of state changes and the web page, on the
// daemon's own event loop (Boost.Beast). The server listens and hands each connection to a
// session; who may hold a connection is the slots' rule (httpslots.h), who may act the token's
// (httptoken.h), what a request does the API's (httpapi.h), the WebSocket the events'
// (httpevents.h). Without a token only a loopback address may be served; with one, every API
// request and WebSocket must carry it.
//
// The same API is served on the local socket (main/localsocket.h) by a server of its own: no
// token there, no Host rule (no browser reaches it), and each connection's peer checked by the
// kernel's word (localpeer.h); a request there may name its program (X-Velmora-Client: cli or
// window) for the history.
class HttpServer {
public:
    static constexpr std::size_t MaxBody = 4096;
    static constexpr std::size_t MaxHeader = 8192;

    // The TLS context of http.tls_cert and http.tls_key, none without them; throws
    // std::runtime_error when the files cannot be used. Made before the server, so that a reload
    // finds a bad file before it changes anything.
    static std::optional<boost::asio::ssl::context> tlsContext(const Config& config);

    enum class Listener { Tcp, Local };
    HttpServer(boost::asio::io_context& io, const Config& config, RelayHub& hub, std::string token,
               std::optional<boost::asio::ssl::context> tls, Listener listener = Listener::Tcp);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Serves the connections of `listening`, a socket bound to http.listen and listening, which
    // stays the caller's: a reload hands the address to the next server without ever letting it
    // go. Throws boost::system::system_error when the socket cannot be taken.
    void start(int listening);
    // Serves the local socket `listening` (a Listener::Local server), which stays the caller's.
    void startLocal(int listening, std::optional<gid_t> lpGroup);
    void stop();
    bool local() const { return m_listener == Listener::Local; }

    SlotTable& slots() { return m_slots; }
    TokenGate& tokens() { return m_tokens; }
    HttpApi& api() { return m_api; }
    EventHub& events() { return m_events; }
    boost::asio::ssl::context* tls() { return m_tls ? &*m_tls : nullptr; }
    // A wrong token was counted: its log line may be due later.
    void tokenLogDue();
    // Expires with the server: a session that outlives it (its handler still queued when the
    // loop is torn down at exit) must not call back.
    std::weak_ptr<const int> lifetime() const { return m_lifetime; }

private:
    void accept();
    void acceptLocal();

    const Config& m_config;
    std::optional<boost::asio::ssl::context> m_tls;
    Listener m_listener;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::local::stream_protocol::acceptor m_localAcceptor;
    std::optional<gid_t> m_lpGroup;
    SlotTable m_slots;
    TokenGate m_tokens;
    HttpApi m_api;
    EventHub m_events;
    boost::asio::steady_timer m_tokenLog;
    bool m_tokenLogArmed = false;
    std::shared_ptr<const int> m_lifetime = std::make_shared<const int>(0);
};

}  // namespace velmora::daemon
