#pragma once

#include "boards/portsyscalls.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace velmora {

// A serial port in a throw-away directory: a plain file named tty* passes for a tty (character
// device, termios answered here), what is written to it is kept per path, and faults are injected:
// a write that fails or is short, a drain that never ends (until a signal), a flush to be seen, a
// state record that cannot be saved. A board that answers: the chunks in `answer` arrive, one a
// read, after each 0xFF it is sent; what waits in `input` is there before. Frames, drains, pauses
// and the lock's release are kept in `timeline` in order, and pauses move `clock` (nothing sleeps).
class FakeSerial : public PortSyscalls {
public:
    FakeSerial()
    {
        char pattern[] = "/tmp/velmora-serial-XXXXXX";
        root = ::mkdtemp(pattern);
        std::filesystem::create_directories(root / "dev");
        std::filesystem::create_directories(root / "lock");
        std::ofstream(root / "dev/ttyUSB0");
    }
    ~FakeSerial() override { std::filesystem::remove_all(root); }

    std::string dev(const std::string& name = "ttyUSB0") const { return (root / "dev" / name).string(); }
    std::string lockDir() const { return (root / "lock").string(); }
    std::string record(const std::string& key = "ttyUSB0") const { return lockDir() + "/velmora-serial-" + key + ".state"; }
    std::string recordText(const std::string& key = "ttyUSB0") const
    {
        std::ifstream in(record(key));
        std::string text;
        std::getline(in, text);
        return in || !text.empty() ? text : std::string("(none)");
    }

    int open(const std::string& path, int flags, mode_t mode) override
    {
        if (const auto refused = openErrno.find(path); refused != openErrno.end()) {
            errno = refused->second;
            return -1;
        }
        const int fd = PortSyscalls::open(path, flags, mode);
        if (fd >= 0) {
            std::error_code ec;
            const auto real = std::filesystem::canonical(path, ec);
            paths[fd] = ec ? path : real.string();  // a link is kept as the device it leads to
        }
        return fd;
    }
    int close(int fd) override
    {
        paths.erase(fd);
        return PortSyscalls::close(fd);
    }
    int fstat(int fd, struct stat* st) override
    {
        const int rc = PortSyscalls::fstat(fd, st);
        if (rc == 0 && isTty(paths[fd])) {
            st->st_mode = S_IFCHR | 0660;
            st->st_rdev = devices.count(paths[fd]) ? devices[paths[fd]] : makedev(188, 0);
        }
        return rc;
    }
    int stat(const std::string& path, struct stat* st) override
    {
        const int rc = PortSyscalls::stat(path, st);
        if (const auto given = owners.find(path); rc == 0 && given != owners.end()) {
            st->st_mode = S_IFCHR | given->second.mode;
            st->st_uid = given->second.uid;
            st->st_gid = given->second.gid;
        }
        return rc;
    }
    int tcgetattr(int fd, termios* t) override
    {
        if (!isTty(paths[fd])) {
            errno = ENOTTY;
            return -1;
        }
        *t = settings[paths[fd]];
        return 0;
    }
    int tcsetattr(int fd, const termios& t) override
    {
        settings[paths[fd]] = t;
        return 0;
    }
    ssize_t write(int fd, const void* buf, size_t count) override
    {
        if (writeErrno) {
            errno = writeErrno;
            return -1;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(buf);
        const size_t taken = shortWrite ? count / 2 : count;
        sent[paths[fd]].insert(sent[paths[fd]].end(), bytes, bytes + taken);
        std::string entry = "write";
        for (size_t i = 0; i < taken; ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02x", bytes[i]);
            entry += hex;
        }
        timeline.push_back(entry);
        if (taken == 1 && bytes[0] == 0xFF)
            for (const std::string& chunk : answer)
                input[paths[fd]].push_back(chunk);
        return static_cast<ssize_t>(taken);
    }
    ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) override
    {
        if (paths[fd].find(".state") != std::string::npos && recordSavesLeft >= 0) {
            if (recordSavesLeft == 0) {
                errno = ENOSPC;
                return -1;
            }
            --recordSavesLeft;
        }
        return PortSyscalls::pwrite(fd, buf, count, offset);
    }
    int tcdrain(int) override
    {
        timeline.push_back("drain");
        if (!drainBlocks)
            return 0;
        const timespec limit{3, 0};
        if (::ppoll(nullptr, 0, &limit, nullptr) == 0)
            errno = ETIME;  // a lost time limit fails the test instead of hanging it
        return -1;
    }
    int tcflush(int fd, int queue) override
    {
        if (queue == TCOFLUSH)
            ++flushes[paths[fd]];
        if (queue == TCIFLUSH || queue == TCIOFLUSH)
            input[paths[fd]].clear();
        return 0;
    }
    int poll(pollfd* fds, nfds_t count, int timeoutMs) override
    {
        if (count != 1 || !isTty(paths[fds[0].fd]))
            return PortSyscalls::poll(fds, count, timeoutMs);
        waits.push_back(timeoutMs);
        fds[0].revents = input[paths[fds[0].fd]].empty() ? 0 : POLLIN;
        return fds[0].revents ? 1 : 0;  // silence at once: the bound is the board's to keep
    }
    ssize_t read(int fd, void* buf, size_t count) override
    {
        auto& queue = input[paths[fd]];
        if (queue.empty()) {
            errno = EAGAIN;
            return -1;
        }
        std::string& chunk = queue.front();
        const size_t n = std::min(count, chunk.size());
        std::memcpy(buf, chunk.data(), n);
        chunk.erase(0, n);
        if (chunk.empty())
            queue.pop_front();
        return static_cast<ssize_t>(n);
    }
    void pause(std::chrono::milliseconds length) override
    {
        timeline.push_back("pause " + std::to_string(length.count()));
        clock += length;
    }
    int flock(int fd, int operation) override
    {
        if (operation & LOCK_UN)
            timeline.push_back("unlock");
        return PortSyscalls::flock(fd, operation);
    }

    // What reached a path, then forgotten.
    std::vector<std::uint8_t> take(const std::string& path)
    {
        std::vector<std::uint8_t> taken;
        taken.swap(sent[path]);
        return taken;
    }

    int openFiles() const { return static_cast<int>(paths.size()); }

    std::filesystem::path root;
    std::map<std::string, std::vector<std::uint8_t>> sent;
    std::map<std::string, termios> settings;
    std::map<std::string, int> flushes;
    std::map<std::string, dev_t> devices;  // a tty's device number (188,0: a ttyUSB) by its path
    std::vector<std::string> answer;                          // what the board says to 0xFF, chunk by chunk
    std::map<std::string, std::deque<std::string>> input;     // bytes waiting to be read, by path
    std::vector<std::string> timeline;
    std::vector<int> waits;                                   // each poll's bound, in ms
    std::chrono::milliseconds clock{0};
    int recordSavesLeft = -1;              // the records' saves that succeed before each fails; -1: all
    int writeErrno = 0;
    std::map<std::string, int> openErrno;  // open() of the path fails with it
    struct Owner {
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };
    std::map<std::string, Owner> owners;  // a device's owner, group and rights as stat() tells them
    bool shortWrite = false;
    bool drainBlocks = false;

private:
    static bool isTty(const std::string& path) { return std::filesystem::path(path).filename().string().rfind("tty", 0) == 0; }
    std::map<int, std::string> paths;
};

}  // namespace velmora
