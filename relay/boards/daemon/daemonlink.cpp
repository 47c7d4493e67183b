#include "boards/daemon/daemonlink.h"

#include <nlohmann/json.hpp>

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boards/daemon/daemonsocket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace velmora {

namespace {

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until the deadline; false when it passed.
bool await(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, msLeft(deadline));
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            return true;  // the call that follows tells what is wrong
    }
}

// Why the daemon (user `server`) that answers at `socket` in the directory `dir` (both resolved,
// no link in them) cannot be believed; empty when it can. Another user who may write the
// directory, or any above it, could have put a socket of his own there (a /tmp open to all, a
// directory another user made in it before root's job pointed there), and would then be told the
// commands and answer for the boards. So the socket's directory is root's, this user's or the
// daemon's (systemd gives /run/velmorad to the daemon's user), and nobody else may write it; every
// directory above is root's or this user's, and one that others may write to is sticky, with the
// next one down root's or this user's.
std::string untrustedPlace(const std::string& socket, const std::string& dir, uid_t server)
{
    const uid_t me = ::geteuid();
    const std::string fix = "; velmoractl and the window believe a daemon whose socket nobody else can put there: set "
                            "VELMORA_RUNTIME_DIR to a directory only root, you and the daemon's user may write";
    std::string path = dir;
    uid_t below = server;  // the owner of the directory one down, for a sticky one
    for (bool socketsOwn = true;; socketsOwn = false) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0)
            return socket + ": " + path + ": " + std::strerror(errno) + fix;
        const bool owned = st.st_uid == 0 || st.st_uid == me || (socketsOwn && st.st_uid == server);
        const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (!owned)
            return socket + ": " + path + " belongs to uid " + std::to_string(st.st_uid)
                + ", who could have put the socket there (the daemon answering is uid " + std::to_string(server) + ")"
                + fix;
        if (othersWrite && (socketsOwn || !(st.st_mode & S_ISVTX)))
            return socket + ": other users may write to " + path
                + ", so anyone could have put the socket there (the daemon answering is uid " + std::to_string(server)
                + ")" + fix;
        if (othersWrite && below != 0 && below != me)
            return socket + ": " + path + " is open to all, and the directory in it belongs to uid "
                + std::to_string(below) + ", who could have put the socket there" + fix;
        if (path == "/")
            return {};
        below = st.st_uid;
        const std::size_t slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
}

}  // namespace

DaemonLink::DaemonLink(std::string socketPath, std::string lockPath, std::string client,
                       std::chrono::milliseconds patience)
    : m_socket(std::move(socketPath)), m_lock(std::move(lockPath)), m_client(std::move(client)), m_patience(patience)
{
}

DaemonLink::Outcome DaemonLink::request(const std::string& method, const std::string& target,
                                        const std::string& body, Reply& reply, std::string& why) const
{
    // The socket's directory without links, so that what is connected to is what is checked.
    const std::size_t slash = m_socket.rfind('/');
    const std::string given = slash == std::string::npos ? "." : slash == 0 ? "/" : m_socket.substr(0, slash);
    char resolved[PATH_MAX];
    if (!::realpath(given.c_str(), resolved)) {
        if (errno == ENOENT || errno == ENOTDIR)
            return Outcome::NoDaemon;
        why = m_socket + ": " + given + ": " + std::strerror(errno);
        return Outcome::Failed;
    }
    const std::string dir = resolved;
    const std::string path = (dir == "/" ? dir : dir + "/") + m_socket.substr(slash == std::string::npos ? 0 : slash + 1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        why = m_socket + ": the path is too long for a local socket";
        return Outcome::Failed;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        why = m_socket + ": " + std::strerror(errno);
        return Outcome::Failed;
    }
    const auto deadline = Clock::now() + m_patience;
    const std::string seconds = std::to_string((m_patience.count() + 999) / 1000) + " s";
    for (;;) {
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            break;
        const int err = errno;
        if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR)
            return Outcome::NoDaemon;  // none, or the socket of one that is gone
        if (err == EACCES || err == EPERM) {
            // A stale socket refuses just the same: the daemon's lock tells whether one runs.
            if (!velmoradRunning(m_lock))
                return Outcome::NoDaemon;
            why = m_socket + ": " + std::strerror(err)
                + ": velmorad serves root, its own user and the group lp there; join lp (sudo usermod -aG lp $USER, "
                  "then log in again)";
            return Outcome::Refused;
        }
        if ((err == EAGAIN || err == EINTR) && msLeft(deadline) > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // its queue of connections is full
            continue;
        }
        why = m_socket + ": " + std::strerror(err);
        return Outcome::Failed;
    }
    ucred server{};
    socklen_t credLength = sizeof server;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &server, &credLength) != 0 || credLength != sizeof server) {
        why = m_socket + ": the kernel does not say whose socket it is (" + std::strerror(errno) + ")";
        return Outcome::Untrusted;
    }
    if (why = untrustedPlace(m_socket, dir, server.uid); !why.empty())
        return Outcome::Untrusted;

    std::string out = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nX-Velmora-Client: " + m_client
        + "\r\nConnection: close\r\nAccept: application/json\r\n";
    if (!body.empty() || method != "GET")
        out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n" + body;
    for (std::size_t sent = 0; sent < out.size();) {
        const ssize_t n = ::send(fd.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!await(fd.get(), POLLOUT, deadline)) {
                why = m_socket + ": velmorad took no request for " + std::to_string(Patience.count()) + " s";
                return Outcome::Failed;
            }
        } else {
            why = m_socket + ": " + std::strerror(errno);
            return Outcome::Failed;
        }
    }

    // The answer to a request with "Connection: close": its head, then Content-Length bytes.
    std::string in;
    std::size_t headEnd = std::string::npos, length = 0;
    for (;;) {
        if (headEnd != std::string::npos && in.size() >= headEnd + 4 + length)
            break;
        char buffer[4096];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n > 0) {
            in.append(buffer, static_cast<std::size_t>(n));
            if (in.size() > (1u << 20)) {
                why = m_socket + ": velmorad's answer is larger than 1 MiB";
                return Outcome::Failed;
            }
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!await(fd.get(), POLLIN, deadline)) {
                why = m_socket + ": velmorad did not answer within " + std::to_string(Patience.count()) + " s";
                return Outcome::Failed;
            }
            continue;
        } else if (n == 0 && headEnd != std::string::npos && length == 0) {
            break;
        } else {
            why = m_socket + ": velmorad closed the connection before its answer was whole"
                + (n < 0 ? std::string(" (") + std::strerror(errno) + ")" : std::string());
            return Outcome::Failed;
        }
        if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
            // "HTTP/1.1 200 OK", then the fields; our server always sends Content-Length.
            if (in.compare(0, 9, "HTTP/1.1 ") != 0 || in.size() < 12) {
                why = m_socket + ": the answer is no HTTP/1.1";
                return Outcome::Failed;
            }
            reply.status = static_cast<unsigned>(std::atoi(in.substr(9, 3).c_str()));
            std::string head = in.substr(0, headEnd);
            for (char& c : head)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
                length = static_cast<std::size_t>(std::strtoul(head.c_str() + at + 17, nullptr, 10));
        }
    }
    reply.body = in.substr(headEnd + 4, length);
    return Outcome::Answered;
}

namespace {

std::string canonicalPath(const std::string& path)
{
    std::error_code ec;
    const auto canonical = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : canonical.string();
}

// The text a board's answer carries in {"error": ...}, or the body as it is.
std::string errorText(const std::string& body)
{
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string())
        return parsed["error"].get<std::string>();
    return body;
}

}  // namespace

bool sameBoard(const BoardName& a, const BoardName& b)
{
    if (a.kind != b.kind)
        return false;
    switch (a.kind) {
    case BoardKind::Serial: return canonicalPath(a.device) == canonicalPath(b.device);
    case BoardKind::Gpio: {
        auto chip = [](const std::string& c) { return c.rfind("/dev/", 0) == 0 ? c.substr(5) : c; };
        return chip(a.gpio.chip) == chip(b.gpio.chip) && a.gpio.lines == b.gpio.lines && a.gpio.activeLow == b.gpio.activeLow;
    }
    case BoardKind::Modbus: {
        // One unit's coils on one line: a line's by-id link and its device are one.
        ModbusTarget x = a.modbus, y = b.modbus;
        if (!x.tcp && !y.tcp) {
            x.device = canonicalPath(x.device);
            y.device = canonicalPath(y.device);
        }
        return x == y;
    }
    case BoardKind::Parallel:
        if (!a.port.device.empty() || !b.port.device.empty())
            return canonicalPath(a.port.device) == canonicalPath(b.port.device)
                || (a.port.address > 0 && a.port.address == b.port.address);
        return a.port.address == b.port.address;
    default: return boardNameText(a) == boardNameText(b);
    }
}

DaemonPort findInDaemon(const DaemonLink& link, const BoardName& board)
{
    DaemonPort found;
    DaemonLink::Reply reply;
    std::string why;
    switch (link.request("GET", "/api/v1/ports", {}, reply, why)) {
    case DaemonLink::Outcome::NoDaemon: return found;
    case DaemonLink::Outcome::Refused:
        found.found = DaemonPort::Found::Refused;
        found.why = why;
        return found;
    case DaemonLink::Outcome::Failed:
        found.found = DaemonPort::Found::Failed;
        found.why = why;
        return found;
    case DaemonLink::Outcome::Untrusted:
        found.found = DaemonPort::Found::Untrusted;
        found.why = why;
        return found;
    case DaemonLink::Outcome::Answered: break;
    }
    if (reply.status == 403) {
        found.found = DaemonPort::Found::Refused;
        found.why = link.socketPath() + ": " + errorText(reply.body);
        return found;
    }
    const auto ports = nlohmann::json::parse(reply.body, nullptr, false);
    if (reply.status != 200 || !ports.is_array()) {
        found.found = DaemonPort::Found::Failed;
        found.why = link.socketPath() + ": velmorad answered " + std::to_string(reply.status) + ": " + errorText(reply.body);
        return found;
    }
    found.found = DaemonPort::Found::NotServed;
    for (const auto& port : ports) {
        if (!port.is_object() || !port.contains("port") || !port["port"].is_string() || !port.contains("name")
            || !port["name"].is_string())
            continue;
        const auto served = parseBoardName(port["port"].get<std::string>());
        if (!served || !sameBoard(*served, board))
            continue;
        found.found = DaemonPort::Found::Served;
        found.port = port["name"].get<std::string>();
        return found;
    }
    return found;
}

}  // namespace velmora
