#pragma once

#include "main/localsocket.h"
#include "main/settings.h"

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <string>

namespace velmora::daemon {

// The HTTP address, bound and listening for as long as a configuration that names it is served.
class ListeningSocket {
public:
    // Throws std::runtime_error that names the key, the address and the system's reason.
    explicit ListeningSocket(const Config& config);
    ~ListeningSocket();
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    int fd() const { return m_fd; }
    bool isFor(const HttpConfig& http) const { return http.host == m_host && http.port == m_port; }

private:
    int m_fd = -1;
    std::string m_host;
    int m_port = 0;
};

// A configuration ready to be served: whatever could still fail for it (its HTTP address, its TLS
// files) has been done, so that a reload that fails does so before the daemon lets go of anything
// it serves.
struct Serving {
    Settings settings;
    std::shared_ptr<ListeningSocket> http;  // without HTTP none; one socket for two configurations of one address
    std::optional<boost::asio::ssl::context> tls;
    // The local socket for velmoractl and the window; none where it cannot be had (another
    // daemon serves it, no runtime directory): then they reach the boards directly.
    std::shared_ptr<LocalSocket> local;
};

// Readies `settings`, taking over what `current` (the configuration in use, if any) has that is
// the same: its listening socket, so that a reload never frees the address for another program to
// take. Throws std::runtime_error that says what cannot be had and how to fix it.
Serving prepare(Settings settings, const Serving* current);

}  // namespace velmora::daemon
