#pragma once

#include "http/httpslots.h"

#include <sys/types.h>

#include <optional>
#include <string>

namespace velmora::daemon {

// Who is at the other end of a connection to the local socket, as the kernel tells it
// (SO_PEERCRED, SO_PEERGROUPS): root, the daemon's own user and members of the group lp may use
// it; `refusal` is the sentence for anyone else, empty for them.
struct LocalPeer {
    Peer peer;            // for the slots: one "address" per user
    std::string refusal;  // why this peer is not served, and how to fix it
    std::string who;      // "uid 1000 (pid 4242)", for the log
};

// `lp`: the group lp's id, where there is one. Reads no file (the network thread waits for none).
LocalPeer checkLocalPeer(int fd, std::optional<gid_t> lp);

}  // namespace velmora::daemon
