#include "boards/staterecord.h"

#include "relaycommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

namespace velmora {

namespace {

constexpr int Flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;

// The descriptor of a regular file, or -1 with errno (EINVAL for anything else).
int regularOrClose(PortSyscalls& sys, int fd)
{
    struct stat st {};
    if (fd < 0)
        return -1;
    if (sys.fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        return fd;
    sys.close(fd);
    errno = EINVAL;
    return -1;
}

// /run/lock, where no package made /run/lock/velmora: a directory every user may write to.
bool inOpenDirectory(PortSyscalls& sys, const std::string& path)
{
    struct stat dir {};
    const std::size_t slash = path.rfind('/');
    return sys.stat(slash == std::string::npos ? "." : path.substr(0, slash + 1), &dir) == 0 && (dir.st_mode & S_IWOTH);
}

// There, only a record of this user's or root's, that nobody else may write, is believed: anyone
// else's could claim any state, and have our programs switch relays by it.
bool believable(PortSyscalls& sys, int fd, const std::string& path)
{
    if (!inOpenDirectory(sys, path))
        return true;
    struct stat file {};
    return sys.fstat(fd, &file) == 0 && (file.st_uid == ::geteuid() || file.st_uid == 0) && !(file.st_mode & S_IWOTH);
}

}  // namespace

mode_t stateRecordMode(PortSyscalls& sys, const std::string& path)
{
    return inOpenDirectory(sys, path) ? 0644 : 0666;
}

int readStateRecord(PortSyscalls& sys, const std::string& path, StateRecord& record)
{
    record = {};
    const int fd = regularOrClose(sys, sys.open(path, O_RDONLY | Flags));
    if (fd < 0)
        return errno == ENOENT ? 0 : errno;
    record.present = true;
    if (!believable(sys, fd, path)) {
        sys.close(fd);
        return 0;  // unknown
    }
    char buf[16];
    const ssize_t n = sys.pread(fd, buf, sizeof buf, 0);
    const int err = n < 0 ? errno : 0;
    sys.close(fd);
    if (err)
        return err;
    std::string_view text(buf, static_cast<std::size_t>(n));
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    // Anything but a byte, a torn or foreign file too, is an unknown state.
    if (text.size() == 4 && text.substr(0, 2) == "0x")
        record.state = parseByte(text);
    return 0;
}

int writeStateRecord(PortSyscalls& sys, const std::string& path, std::optional<std::uint8_t> state, mode_t mode)
{
    int fd = sys.open(path, O_WRONLY | Flags);
    if (fd < 0 && errno == ENOENT) {
        fd = sys.open(path, O_WRONLY | Flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0)
            ::fchmod(fd, mode);
    }
    fd = regularOrClose(sys, fd);
    if (fd < 0)
        return errno;
    char text[16];
    const int length = state ? std::snprintf(text, sizeof text, "0x%02x\n", *state) : std::snprintf(text, sizeof text, "unknown\n");
    int err = 0;
    if (sys.ftruncate(fd, 0) != 0) {
        err = errno;
    } else {
        const ssize_t n = sys.pwrite(fd, text, static_cast<std::size_t>(length), 0);
        err = n < 0 ? errno : n != length ? EIO : 0;
    }
    sys.close(fd);
    return err;
}

}  // namespace velmora
