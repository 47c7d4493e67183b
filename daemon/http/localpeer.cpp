#include "http/localpeer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace velmora::daemon {

namespace {

// The groups of the peer when it connected; empty where the kernel cannot tell (before 4.13).
std::vector<gid_t> peerGroups(int fd)
{
    std::vector<gid_t> groups(64);
    for (;;) {
        socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            return groups;
        }
        if (errno != ERANGE || groups.size() > 65536)
            return {};
        groups.resize(length / sizeof(gid_t) + 1);
    }
}

}  // namespace

LocalPeer checkLocalPeer(int fd, std::optional<gid_t> lp)
{
    LocalPeer local;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        local.peer.text = "local socket";
        local.who = "a peer the kernel does not name (" + std::string(std::strerror(errno)) + ")";
        local.refusal = "velmorad cannot tell who this is, so it serves nobody it cannot name";
        return local;
    }
    local.who = "uid " + std::to_string(credentials.uid) + " (pid " + std::to_string(credentials.pid) + ")";
    local.peer.text = "local " + local.who;
    // One "address" for each user: the slots' shares and strikes count users, not connections.
    // It lies in ff00::/8, which no TCP peer comes from: root here is not ::1 there, and
    // neither's strikes or shown token count for the other.
    local.peer.address[0] = 0xff;
    for (std::size_t i = 0; i < sizeof credentials.uid; ++i)
        local.peer.address[15 - i] = static_cast<std::uint8_t>(credentials.uid >> (8 * i));
    local.peer.group = local.peer.address;

    if (credentials.uid == 0 || credentials.uid == ::geteuid())
        return local;
    if (lp) {
        if (credentials.gid == *lp)
            return local;
        for (const gid_t g : peerGroups(fd))
            if (g == *lp)
                return local;
    }
    local.refusal = "velmorad serves only root, its own user and members of the group lp on this socket, and "
        + local.who + " is none of them: add the user to lp (sudo usermod -aG lp USER) and log in again";
    return local;
}

}  // namespace velmora::daemon
