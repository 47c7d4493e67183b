#include "main/serving.h"

#include "boards/daemon/daemonsocket.h"
#include "http/httpserver.h"

#include <boost/asio/ip/tcp.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace velmora::daemon {

ListeningSocket::ListeningSocket(const Config& config) : m_host(config.http.host), m_port(config.http.port)
{
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(m_host),
                                                  static_cast<unsigned short>(m_port));
    m_fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (m_fd < 0 || ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || ::bind(m_fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0
        || ::listen(m_fd, SOMAXCONN) != 0) {
        const int error = errno;
        if (m_fd >= 0)
            ::close(m_fd);
        throw std::runtime_error(config.where("http.listen") + ": cannot listen on " + config.http.listen + ": "
                                 + std::strerror(error)
                                 + "; stop the program that holds the address, or name another in http.listen");
    }
}

ListeningSocket::~ListeningSocket() { ::close(m_fd); }

Serving prepare(Settings settings, const Serving* current)
{
    Serving serving;
    const Config& config = settings.config;
    if (config.http.enabled) {
        serving.tls = HttpServer::tlsContext(config);
        if (current && current->http && current->http->isFor(config.http))
            serving.http = current->http;
        else
            serving.http = std::make_shared<ListeningSocket>(config);
    }
    // Taken over at a reload; tried again at a reload where it could not be had before.
    if (current && current->local) {
        serving.local = current->local;
    } else {
        try {
            serving.local = std::make_shared<LocalSocket>(velmoradDirectory(SocketRole::Serving));
            std::cerr << "velmorad: serving velmoractl and the window on " << serving.local->path()
                      << " (root, velmorad's user and the group lp)" << std::endl;
        } catch (const std::exception& error) {
            std::cerr << "velmorad: " << error.what() << std::endl;
        }
    }
    serving.settings = std::move(settings);
    return serving;
}

}  // namespace velmora::daemon
