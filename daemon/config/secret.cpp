#include "config/config.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

// The secrets the configuration names (the HTTP token, the broker's password): files only the
// daemon may read, checked on the descriptor that is read.
namespace velmora::daemon {

namespace {

// A group's name, or its number where it has none.
std::string groupName(gid_t gid)
{
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->gr_name;
    return std::to_string(gid);
}

}  // namespace

std::string readSecret(const Config& config, const std::string& path, const char* key)
{
    const std::string where = config.where(key);
    // The mode is read from the file that is read, not from whatever the name meant a moment before.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throw ConfigError(where + ": " + path + ": " + std::strerror(errno) + "; make that file, readable by the daemon "
                          "alone, or name another");
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    const std::string opened = known ? std::string() : std::strerror(errno);
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while (known && text.find('\n') == std::string::npos && text.size() < 65536
           && (got = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    const int readError = got < 0 ? errno : 0;
    ::close(fd);
    if (!known)
        throw ConfigError(where + ": " + path + ": " + opened);
    // A token may as well be made anew; a password the broker knows may not.
    const std::string remedy = "; make it readable by the daemon alone (chmod 600 " + path + ")"
        + (std::string_view(key) == "http.token_file"
               ? ", or make a new one so: '(umask 077; openssl rand -hex 32 > " + path + ")'"
               : std::string());
    if (st.st_mode & (S_IROTH | S_IWOTH))
        throw ConfigError(where + ": " + path + " is " + (st.st_mode & S_IROTH ? "readable" : "writable")
                          + " by every user" + remedy);
    // Its group may be the daemon's own (systemd gives it its credentials so), never one it merely
    // belongs to: every member of lp or dialout could read the secret then.
    if ((st.st_mode & (S_IRGRP | S_IWGRP)) && st.st_gid != ::getegid())
        throw ConfigError(where + ": " + path + " is " + (st.st_mode & S_IRGRP ? "readable" : "writable")
                          + " by the group " + groupName(st.st_gid) + ", which is not the daemon's own" + remedy);
    if (readError != 0)
        throw ConfigError(where + ": " + path + ": " + std::strerror(readError));
    std::string secret = text.substr(0, text.find('\n'));
    if (text.empty())
        throw ConfigError(where + ": " + path + " is empty; write the secret on its first line");
    if (!secret.empty() && secret.back() == '\r')
        secret.pop_back();
    return secret;
}

}  // namespace velmora::daemon
