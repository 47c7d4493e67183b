#include "boards/daemon/daemonsocket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace velmora {

std::string velmoradDirectory(SocketRole role)
{
    if (const char* own = std::getenv("VELMORA_RUNTIME_DIR"); own && *own)
        return own;
    if (role == SocketRole::Serving)
        if (const char* given = std::getenv("RUNTIME_DIRECTORY"); given && *given) {
            const std::string all = given;
            return all.substr(0, all.find(':'));
        }
    return "/run/velmorad";
}

std::string velmoradSocketPath(SocketRole role) { return velmoradDirectory(role) + "/velmorad.sock"; }

std::string velmoradLockPath(SocketRole role) { return velmoradDirectory(role) + "/velmorad.lock"; }

bool velmoradRunning(const std::string& lockPath)
{
    const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // A lock that this user cannot even look at may be held: it is not taken for a stale one.
    if (fd < 0)
        return errno != ENOENT && errno != ENOTDIR;
    // A shared lock is had only while no daemon holds its exclusive one; it is let go at once.
    int held;
    do
        held = ::flock(fd, LOCK_SH | LOCK_NB);
    while (held != 0 && errno == EINTR);
    const bool running = held != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return running;
}

}  // namespace velmora
