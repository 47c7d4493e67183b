#pragma once

#include "boards/boardname.h"

#include <chrono>
#include <string>
#include <vector>

namespace velmora {

// velmorad's HTTP API over its local socket (daemonsocket.h), as velmoractl and the window speak
// it: one request a connection, each naming its program (X-Velmora-Client), so that the daemon's
// history tells who switched. The daemon checks who connects (root, its own user, the group lp);
// no token travels here.
class DaemonLink {
public:
    static constexpr auto Patience = std::chrono::seconds(15);
    struct Reply {
        unsigned status = 0;
        std::string body;
    };
    enum class Outcome {
        Answered,  // `reply` holds the daemon's answer (any status)
        NoDaemon,  // no socket, or one a daemon that is gone left behind
        Refused,   // a daemon runs and the system will not let this user connect to it
        Failed,    // a daemon runs but did not answer: `why` says what happened
        Untrusted, // a socket another user could have put there: nothing is sent; `why` says why
    };

    // `client`: "cli" or "window". `patience`: how long an answer is waited for (the daemon's
    // answer to a write comes once the board has it: about half a second at most).
    DaemonLink(std::string socketPath, std::string lockPath, std::string client,
               std::chrono::milliseconds patience = Patience);

    Outcome request(const std::string& method, const std::string& target, const std::string& body, Reply& reply,
                    std::string& why) const;
    const std::string& socketPath() const { return m_socket; }

private:
    std::string m_socket, m_lock, m_client;
    std::chrono::milliseconds m_patience;
};

// What a running velmorad says of a board.
struct DaemonPort {
    enum class Found { NoDaemon, NotServed, Served, Refused, Failed, Untrusted } found = Found::NoDaemon;
    std::string port;  // Served: its name in the daemon
    int channels = 0;  // Served: its relays
    std::string why;   // Refused, Failed, Untrusted: a sentence that names the socket and how to fix it
};

// Asks the daemon which ports it serves and finds the one that is `board` (sameBoard).
DaemonPort findInDaemon(const DaemonLink& link, const BoardName& board);

// Whether two names stand for one board: the same board name as the core writes it, a serial
// board's device and a GPIO board's chip compared as the files they name.
bool sameBoard(const BoardName& a, const BoardName& b);

}  // namespace velmora
