#pragma once

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora {

// A stand-in for velmorad's local socket, on a thread of its own: it serves one port (its name,
// the board it names, its channels) with the API's GET and masked PUT of the byte, keeps the
// byte, and records every request as it came (method, target, X-Velmora-Client).
class FakeDaemon {
public:
    struct Request {
        std::string method, target, client, body;
    };

    FakeDaemon(std::string path, std::string board, int channels, std::string name = "bench")
        : m_path(std::move(path)), m_board(std::move(board)), m_name(std::move(name)), m_channels(channels)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_fd, 16);
        m_thread = std::thread([this] { serve(); });
    }
    ~FakeDaemon()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }

    std::vector<Request> requests() const
    {
        const std::lock_guard lock(m_mutex);
        return m_requests;
    }
    std::uint8_t byte() const
    {
        const std::lock_guard lock(m_mutex);
        return m_byte;
    }

private:
    void serve()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            answer(client);
            ::close(client);
        }
    }

    void answer(int client)
    {
        std::string in;
        char buffer[4096];
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            in.append(buffer, static_cast<std::size_t>(n));
        }
        auto header = [&](const std::string& name) {
            const std::size_t at = in.find("\r\n" + name + ": ");
            return at == std::string::npos || at > end ? std::string()
                                                       : in.substr(at + name.size() + 4, in.find("\r\n", at + 2) - at - name.size() - 4);
        };
        const std::size_t length = std::strtoul(header("Content-Length").c_str(), nullptr, 10);
        while (in.size() < end + 4 + length) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            in.append(buffer, static_cast<std::size_t>(n));
        }
        Request request;
        request.method = in.substr(0, in.find(' '));
        request.target = in.substr(request.method.size() + 1, in.find(' ', request.method.size() + 1) - request.method.size() - 1);
        request.client = header("X-Velmora-Client");
        request.body = in.substr(end + 4, length);

        std::string body;
        {
            const std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
            const std::string port = "/api/v1/ports/" + m_name;
            if (request.target == "/api/v1/ports") {
                body = nlohmann::json::array({{{"name", m_name}, {"port", m_board}}}).dump();
            } else if (request.target == port || request.target == port + "/byte") {
                if (request.method == "PUT") {
                    const auto asked = nlohmann::json::parse(request.body);
                    const int mask = asked.value("mask", 0xFF);
                    m_byte = static_cast<std::uint8_t>((m_byte & ~mask) | (asked["value"].get<int>() & mask));
                }
                nlohmann::json relays = nlohmann::json::array();
                for (int n = 1; n <= m_channels; ++n)
                    relays.push_back({{"channel", n}, {"on", bool(m_byte & (1 << (n - 1)))}});
                body = nlohmann::json{{"name", m_name}, {"port", m_board}, {"status", "online"}, {"byte", m_byte},
                                      {"relays", relays}}
                           .dump();
            }
        }
        const std::string status = body.empty() ? "404 Not Found" : "200 OK";
        if (body.empty())
            body = R"({"error":"nothing here"})";
        const std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: "
            + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        ::send(client, out.data(), out.size(), MSG_NOSIGNAL);
    }

    std::string m_path, m_board, m_name;
    int m_channels;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
    std::uint8_t m_byte = 0;
    std::thread m_thread;
};

}  // namespace velmora
