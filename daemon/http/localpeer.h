#pragma once

#include "http/httpslots.h"

#include <string>

namespace velmora::daemon {

// Who is at the other end of a connection to the local socket, as the kernel tells it
// (SO_PEERCRED, SO_PEERGROUPS): root, the daemon's own user and members of the group lp may use
// it; `refusal` is the sentence for anyone else, empty for them.
struct LocalPeer {
    Peer peer;            // for the slots: one "address" per user
    std::string refusal;  // why this peer is not served, and how to fix it
    std::string who;      // "user alice (uid 1000, pid 4242)", for the log
};

LocalPeer checkLocalPeer(int fd);

}  // namespace velmora::daemon
