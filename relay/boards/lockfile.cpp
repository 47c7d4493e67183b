/*
 * Finds the directory for the lock files and opens a lock file there, first as an existing file
 * and only then by making it.
 */
#include "boards/lockfile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace velmora {

std::string defaultLockDir()
{
    std::error_code ec;
    return std::filesystem::is_directory("/run/lock/velmora", ec) ? "/run/lock/velmora" : "/run/lock";
}

int openLockFile(PortSyscalls& sys, const std::string& path)
{
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = sys.open(path, flags);
        if (fd < 0 && errno == ENOENT) {
            // If another program makes the file between the two opens, this fails with EEXIST and
            // the next round opens that program's file.
            fd = sys.open(path, flags | O_CREAT | O_EXCL, 0644);
            if (fd >= 0)
                ::fchmod(fd, 0644);  // whatever the umask, every user of the port may open it
            else if (errno == EEXIST)
                continue;
        }
        if (fd >= 0) {
            struct stat st {};
            if (sys.fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
                return fd;
            sys.close(fd);
            // Set after the close, which may change errno itself.
            errno = EINVAL;
        }
        return -1;
    }
    return -1;
}

}  // namespace velmora
