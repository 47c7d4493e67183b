#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace velmora::daemon {

// velmorad's local socket (velmoradSocketPath): the HTTP API for velmoractl and the window on
// this machine, without a token. Held, with its lock, for as long as configurations are served:
// a reload never lets it go.
//
// The lock beside it (flock, held for the daemon's life) decides who serves: a second daemon
// finds it held and leaves the socket alone; a daemon that finds it free knows that any socket
// there is a dead one's. The socket is bound in a private directory, made 0660 and given to the
// group lp there, and only then renamed into place, so that nobody ever meets it with wider
// rights, and a stale socket is replaced in one step.
class LocalSocket {
public:
    // Throws std::runtime_error that names the path and the system's reason.
    explicit LocalSocket(const std::string& directory);
    ~LocalSocket();
    LocalSocket(const LocalSocket&) = delete;
    LocalSocket& operator=(const LocalSocket&) = delete;

    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }
    // The group lp, looked up once here: the peers' check on the loop reads no file.
    std::optional<gid_t> lpGroup() const { return m_lpGroup; }

private:
    std::optional<gid_t> m_lpGroup;
    int m_fd = -1;
    int m_lock = -1;
    std::string m_path;
};

}  // namespace velmora::daemon
