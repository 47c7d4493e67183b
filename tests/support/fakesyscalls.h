#pragma once

#include "portsyscalls.h"

#include <sys/ioctl.h>
#include <linux/ppdev.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

namespace velmora {

// Plays a ppdev driver over plain files: opens, closes, pread and pwrite are real (so a file can
// stand in for /dev/port), ioctls are answered here. Faults are injected by path or request, and
// every call is logged.
class FakeSyscalls : public PortSyscalls {
public:
    int open(const std::string& path, int flags) override
    {
        log.push_back("open " + path);
        if (auto it = openErrno.find(path); it != openErrno.end()) {
            errno = it->second;
            return -1;
        }
        const int fd = PortSyscalls::open(path, flags);
        if (fd >= 0)
            paths[fd] = path;
        return fd;
    }

    int close(int fd) override
    {
        log.push_back("close " + paths[fd]);
        paths.erase(fd);
        return PortSyscalls::close(fd);
    }

    int ioctl(int fd, unsigned long request, void* arg) override
    {
        const std::string name = request == PPCLAIM ? "PPCLAIM"
            : request == PPRELEASE                  ? "PPRELEASE"
            : request == PPWDATA                    ? "PPWDATA"
            : request == PPRDATA                    ? "PPRDATA"
                                                    : "ioctl?";
        std::string entry = name + " " + paths[fd];
        if (request == PPWDATA)
            entry += " " + std::to_string(*static_cast<unsigned char*>(arg));
        log.push_back(entry);
        if (request == PPCLAIM && claimBlocks) {
            // Sleeps like a claim on a port that someone else holds, until a signal arrives.
            ::pause();
            errno = EINTR;
            return -1;
        }
        if (auto it = ioctlErrno.find(name); it != ioctlErrno.end()) {
            errno = it->second;
            return -1;
        }
        if (request == PPWDATA)
            dataRegister[paths[fd]] = *static_cast<unsigned char*>(arg);
        if (request == PPRDATA)
            *static_cast<unsigned char*>(arg) = dataRegister[paths[fd]];
        return 0;
    }

    ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) override
    {
        log.push_back("pwrite " + paths[fd] + " @" + std::to_string(offset));
        return PortSyscalls::pwrite(fd, buf, count, offset);
    }

    ssize_t pread(int fd, void* buf, size_t count, off_t offset) override
    {
        log.push_back("pread " + paths[fd] + " @" + std::to_string(offset));
        return PortSyscalls::pread(fd, buf, count, offset);
    }

    int count(const std::string& prefix) const
    {
        int n = 0;
        for (const auto& entry : log)
            n += entry.rfind(prefix, 0) == 0;
        return n;
    }

    int openFiles() const { return static_cast<int>(paths.size()); }

    std::vector<std::string> log;
    std::map<std::string, int> openErrno;   // path -> errno
    std::map<std::string, int> ioctlErrno;  // "PPCLAIM" ... -> errno
    std::map<std::string, unsigned char> dataRegister;
    bool claimBlocks = false;

private:
    std::map<int, std::string> paths;
};

}  // namespace velmora
