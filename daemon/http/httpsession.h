#pragma once

#include "http/httpslots.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace velmora::daemon {

class HttpServer;

// Serves one accepted connection: its TLS handshake where the server has TLS, then its requests
// one after another, or its hand-over to the events' WebSocket. It holds a slot from now on, as
// an untrusted connection until it shows the token; false when the slots refused it (then it is
// closed at once).
bool startSession(HttpServer& server, boost::asio::ip::tcp::socket socket, const Peer& peer);

struct LocalPeer;
// Serves one connection to the local socket: without a token, or, for a peer that may not use
// it, with a 403 that says why to its first request, and nothing else.
bool startLocalSession(HttpServer& server, boost::asio::local::stream_protocol::socket socket, LocalPeer peer);

}  // namespace velmora::daemon
