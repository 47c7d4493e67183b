#include "http/httpserver.h"

#include "http/httpsession.h"
#include "http/localpeer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

namespace velmora::daemon {

using tcp = boost::asio::ip::tcp;

std::optional<boost::asio::ssl::context> HttpServer::tlsContext(const Config& config)
{
    std::optional<boost::asio::ssl::context> tls;
    if (config.http.tlsCert.empty())
        return tls;
    tls.emplace(boost::asio::ssl::context::tls_server);
    tls->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2
                     | boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1
                     | boost::asio::ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    tls->use_certificate_chain_file(config.http.tlsCert, ec);
    if (ec)
        throw std::runtime_error(config.where("http.tls_cert") + ": " + config.http.tlsCert + ": " + ec.message());
    tls->use_private_key_file(config.http.tlsKey, boost::asio::ssl::context::pem, ec);
    if (ec)
        throw std::runtime_error(config.where("http.tls_key") + ": " + config.http.tlsKey + ": " + ec.message());
    return tls;
}

HttpServer::HttpServer(boost::asio::io_context& io, const Config& config, RelayHub& hub, std::string token,
                       std::optional<boost::asio::ssl::context> tls, Listener listener)
    : m_config(config), m_tls(std::move(tls)), m_listener(listener), m_acceptor(io), m_localAcceptor(io),
      m_slots(!token.empty()), m_tokens(std::move(token)), m_api(config, hub, m_tokens.wanted(), local()),
      m_events(m_api, hub), m_tokenLog(io)
{
    hub.listen([this](const PortChange& change) {
        m_api.changed(change.state);
        m_events.publish(change.state);
    });
}

HttpServer::~HttpServer() = default;

void HttpServer::start(int listening)
{
    const int own = ::fcntl(listening, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        throw boost::system::system_error(errno, boost::system::system_category());
    const tcp protocol = boost::asio::ip::make_address(m_config.http.host).is_v6() ? tcp::v6() : tcp::v4();
    boost::system::error_code ec;
    m_acceptor.assign(protocol, own, ec);
    if (ec) {
        ::close(own);
        throw boost::system::system_error(ec);
    }
    std::cerr << "velmorad: serving HTTP" << (m_tls ? "S" : "") << " on " << m_config.http.listen
              << (m_tokens.wanted() ? " (token required)" : " (loopback, no token)") << std::endl;
    accept();
}

void HttpServer::startLocal(int listening, std::optional<gid_t> lpGroup)
{
    m_lpGroup = lpGroup;
    const int own = ::fcntl(listening, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        throw boost::system::system_error(errno, boost::system::system_category());
    boost::system::error_code ec;
    m_localAcceptor.assign(boost::asio::local::stream_protocol(), own, ec);
    if (ec) {
        ::close(own);
        throw boost::system::system_error(ec);
    }
    acceptLocal();
}

void HttpServer::stop()
{
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    m_localAcceptor.close(ignored);
    m_tokenLog.cancel();
    m_events.closeAll();
}

void HttpServer::accept()
{
    m_acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (ec == boost::asio::error::operation_aborted)
            return;
        if (!ec) {
            boost::system::error_code unknown;
            const auto remote = socket.remote_endpoint(unknown);
            // A slot from accept on, before a TLS handshake: one that never starts cannot hide.
            if (!unknown)
                startSession(*this, std::move(socket), Peer::of(remote.address()));
        }
        accept();
    });
}

void HttpServer::acceptLocal()
{
    m_localAcceptor.async_accept([this](boost::system::error_code ec, boost::asio::local::stream_protocol::socket socket) {
        if (ec == boost::asio::error::operation_aborted)
            return;
        if (!ec) {
            // Who connected is the kernel's word, taken at connect: nothing the peer sends changes it.
            LocalPeer peer = checkLocalPeer(socket.native_handle(), m_lpGroup);
            if (!peer.refusal.empty())
                std::cerr << "velmorad: local socket: refused " << peer.who << ": not root, not velmorad's user and not in the group lp" << std::endl;
            startLocalSession(*this, std::move(socket), std::move(peer));
        }
        acceptLocal();
    });
}

void HttpServer::tokenLogDue()
{
    if (m_tokenLogArmed)
        return;
    const auto next = m_tokens.flush(SlotTable::Clock::now());
    if (!next)
        return;
    m_tokenLogArmed = true;
    m_tokenLog.expires_at(*next);
    m_tokenLog.async_wait([this, lifetime = std::weak_ptr<const int>(m_lifetime)](const boost::system::error_code& ec) {
        if (ec || lifetime.expired())
            return;
        m_tokenLogArmed = false;
        tokenLogDue();
    });
}

}  // namespace velmora::daemon
