#include "main/localsocket.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace velmora::daemon {

namespace {

[[noreturn]] void fail(const std::string& what, int err, const std::string& fix)
{
    throw std::runtime_error("local socket: " + what + ": " + std::strerror(err) + (fix.empty() ? "" : "; " + fix));
}

}  // namespace

LocalSocket::LocalSocket(const std::string& directory) : m_path(directory + "/velmorad.sock")
{
    const std::string fix = "velmoractl and the window then reach the boards directly";
    // A daemon run by hand as a user finds /run/velmorad root's: the way out is a directory of its own.
    auto fixFor = [&](int err) {
        return err == EACCES || err == EPERM || err == EROFS
            ? "set VELMORA_RUNTIME_DIR to a directory of your own (for the daemon and the programs alike); " + fix
            : fix;
    };
    // Under systemd the directory is there (RuntimeDirectory=); by hand it is made, open to all
    // for the socket's lookup (the socket's own rights keep others out).
    if (::mkdir(directory.c_str(), 0755) == 0)
        ::chmod(directory.c_str(), 0755);  // whatever the umask
    else if (errno != EEXIST)
        fail("cannot make " + directory, errno, "set VELMORA_RUNTIME_DIR to a directory of your own; " + fix);
    // Others could put a socket of their own there: velmoractl and the window believe none.
    struct stat place {};
    if (::stat(directory.c_str(), &place) == 0 && (place.st_mode & (S_IWGRP | S_IWOTH)))
        std::cerr << "velmorad: local socket: other users may write to " << directory
                  << ", so velmoractl and the window will not believe the socket there and reach no board while "
                     "this daemon runs; set VELMORA_RUNTIME_DIR to a directory only root and this daemon's user may write"
                  << std::endl;
    // Not velmorad.sock.lock, which earlier versions left open to all: whoever opened that one
    // then could hold it once the daemon ended (velmoradLockPath).
    const std::string lockPath = directory + "/velmorad.lock";
    // Read-only is enough for flock. The daemon's user alone (and root) may open it: flock asks
    // for no more than that, so anyone who could open it could hold it while no daemon does, and
    // every daemon started after would leave the socket alone (the runtime directory outlives
    // the service). A user who cannot open it takes a socket that refuses him for a live one.
    m_lock = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lock < 0) {
        const int err = errno;
        fail("cannot open " + lockPath, err, fixFor(err));
    }
    // A file an earlier version left readable by all is closed to them from now on.
    ::fchmod(m_lock, 0600);
    if (const group* lp = ::getgrnam("lp"))
        m_lpGroup = lp->gr_gid;
    if (::flock(m_lock, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(m_lock);
        m_lock = -1;
        if (err == EWOULDBLOCK)
            throw std::runtime_error("local socket: another velmorad serves " + m_path
                                     + ", and keeps it; velmoractl and the window reach this daemon's boards directly");
        fail("cannot lock " + lockPath, err, fix);
    }

    const std::string pattern = directory + "/.velmorad-XXXXXX";
    std::vector<char> privateDir(pattern.begin(), pattern.end());
    privateDir.push_back('\0');
    auto cleanUp = [&](const std::string& socketFile) {
        if (!socketFile.empty())
            ::unlink(socketFile.c_str());
        ::rmdir(privateDir.data());
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        ::close(m_lock);
        m_lock = -1;
    };
    if (!::mkdtemp(privateDir.data())) {
        const int err = errno;
        ::close(m_lock);
        fail("cannot make a directory in " + directory, err, fixFor(err));
    }
    const std::string temporary = std::string(privateDir.data()) + "/s";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (m_path.size() >= sizeof address.sun_path || temporary.size() >= sizeof address.sun_path) {
        cleanUp({});
        throw std::runtime_error("local socket: " + m_path + ": the path is too long for a local socket; " + fix);
    }
    std::memcpy(address.sun_path, temporary.c_str(), temporary.size() + 1);
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int err = errno;
        cleanUp({});
        fail("cannot bind " + m_path, err, fix);
    }
    // The group lp, where there is one, may connect: the group that may open the boards.
    // Where it cannot be given to lp (a daemon not in the group, a system-call filter without
    // chown), every local user may connect, and the peer check alone decides who is served: the
    // same users, told why when refused; said in the log.
    mode_t mode = 0660;
    if (m_lpGroup && ::chown(temporary.c_str(), static_cast<uid_t>(-1), *m_lpGroup) != 0) {
        std::cerr << "velmorad: local socket: cannot give " << m_path << " to the group lp: " << std::strerror(errno)
                  << "; every local user may connect to it, and the daemon serves only root, its own user and the "
                     "group lp there (run velmorad in the group lp to keep the others out at the socket)"
                  << std::endl;
        mode = 0666;
    }
    if (::chmod(temporary.c_str(), mode) != 0 || ::listen(m_fd, SOMAXCONN) != 0
        || ::rename(temporary.c_str(), m_path.c_str()) != 0) {
        const int err = errno;
        cleanUp(temporary);
        fail("cannot serve " + m_path, err, fix);
    }
    ::rmdir(privateDir.data());
}

LocalSocket::~LocalSocket()
{
    // Still holding the lock: the socket at the path is ours.
    ::unlink(m_path.c_str());
    ::close(m_fd);
    ::close(m_lock);
}

}  // namespace velmora::daemon
