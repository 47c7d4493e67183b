#pragma once

#include "http/httpslots.h"

#include <boost/asio/ip/tcp.hpp>

namespace velmora::daemon {

class HttpServer;

// Serves one accepted connection: its TLS handshake where the server has TLS, then its requests
// one after another, or its hand-over to the events' WebSocket. It holds a slot from now on, as
// an untrusted connection until it shows the token; false when the slots refused it (then it is
// closed at once).
bool startSession(HttpServer& server, boost::asio::ip::tcp::socket socket, const Peer& peer);

}  // namespace velmora::daemon
