#include "boards/staterecord.h"

#include "relaycommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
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

// There, only a record of this user's or root's, that nobody else may write, is believed: anyone
// else's could claim any state, and have our programs switch relays by it.
bool believable(PortSyscalls& sys, int fd, const std::string& path)
{
    if (!inOpenDirectory(sys, path))
        return true;
    struct stat file {};
    return sys.fstat(fd, &file) == 0 && (file.st_uid == ::geteuid() || file.st_uid == 0) && !(file.st_mode & S_IWOTH);
}

bool parse(std::string_view text, StateRecord& record)
{
    if (text == "unknown")
        return true;
    const auto byte = [](std::string_view word) {
        return word.size() == 4 && word.substr(0, 2) == "0x" ? parseByte(word) : std::nullopt;
    };
    if (const auto all = byte(text)) {
        record.state = *all;
        record.known = 0xFF;
        return true;
    }
    constexpr std::string_view Middle = " known ";
    if (text.size() != 4 + Middle.size() + 4 || text.substr(4, Middle.size()) != Middle)
        return false;
    const auto state = byte(text.substr(0, 4));
    const auto known = byte(text.substr(4 + Middle.size()));
    if (!state || !known)
        return false;
    record.known = *known;
    record.state = *state & *known;
    return true;
}

}  // namespace

bool inOpenDirectory(PortSyscalls& sys, const std::string& path)
{
    struct stat dir {};
    const std::size_t slash = path.rfind('/');
    return sys.stat(slash == std::string::npos ? "." : path.substr(0, slash + 1), &dir) == 0 && (dir.st_mode & S_IWOTH);
}

mode_t stateRecordMode(PortSyscalls& sys, const std::string& path)
{
    return inOpenDirectory(sys, path) ? 0644 : 0666;
}

std::string stateRecordText(std::uint8_t state, std::uint8_t known)
{
    char text[32];
    if (known == 0xFF)
        std::snprintf(text, sizeof text, "0x%02x", state);
    else if (known == 0)
        std::snprintf(text, sizeof text, "unknown");
    else
        std::snprintf(text, sizeof text, "0x%02x known 0x%02x", state & known, known);
    return text;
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
    char buf[64];
    const ssize_t n = sys.pread(fd, buf, sizeof buf, 0);
    const int err = n < 0 ? errno : 0;
    sys.close(fd);
    if (err)
        return err;
    std::string_view text(buf, static_cast<std::size_t>(n));
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    // Only our own line; anything else (empty, torn, longer, foreign) tells nothing.
    if (!parse(text, record)) {
        record = {};
        record.present = record.damaged = true;
    }
    return 0;
}

int writeStateRecord(PortSyscalls& sys, const std::string& path, std::uint8_t state, std::uint8_t known, mode_t mode)
{
    // What is there must be a record (or nothing): a link, FIFO or directory planted in its place
    // is refused rather than replaced.
    struct stat there {};
    if (sys.lstat(path, &there) == 0 && !S_ISREG(there.st_mode))
        return EINVAL;
    // Readers hold the lock too, but a program of an older release or a crash between the two
    // steps must never find half a record: the new one is written beside it and renamed over it.
    std::random_device random;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x~", static_cast<unsigned>(random()));
        temporary = path + suffix;
        fd = sys.open(temporary, O_WRONLY | Flags | O_CREAT | O_EXCL, mode);
        if (fd < 0 && errno != EEXIST)
            return errno;
    }
    if (fd < 0)
        return EEXIST;
    ::fchmod(fd, mode);
    const std::string text = stateRecordText(state, known) + "\n";
    const ssize_t n = sys.pwrite(fd, text.data(), text.size(), 0);
    int err = n < 0 ? errno : static_cast<std::size_t>(n) != text.size() ? EIO : 0;
    sys.close(fd);
    if (!err && ::rename(temporary.c_str(), path.c_str()) != 0)
        err = errno;
    if (err)
        ::unlink(temporary.c_str());
    return err;
}

}  // namespace velmora
