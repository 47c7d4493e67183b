#pragma once

#include "boards/portsyscalls.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <linux/ppdev.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>

#include <sys/file.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace velmora {

// Plays a ppdev driver over plain files: opens, closes, pread, pwrite and flock are real (so a file
// can stand in for /dev/port, and locks really exclude), ioctls are answered here, and a file named
// parportN passes for ppdev's character device. Faults are injected by path or request, and every
// call is logged.
class FakeSyscalls : public PortSyscalls {
public:
    int open(const std::string& path, int flags, mode_t mode) override
    {
        log.push_back("open " + path);
        if (auto it = openErrno.find(path); it != openErrno.end()) {
            errno = it->second;
            return -1;
        }
        const int fd = PortSyscalls::open(path, flags, mode);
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
            : request == PPRSTATUS                  ? "PPRSTATUS"
                                                    : "ioctl?";
        std::string entry = name + " " + paths[fd];
        if (request == PPWDATA)
            entry += " " + std::to_string(*static_cast<unsigned char*>(arg));
        log.push_back(entry);
        if (request == PPCLAIM && claimBlocks) {
            // Sleeps like a claim on a port that someone else holds, until a signal arrives. After
            // three seconds without one it gives up with ETIME, so that a lost timeout fails the
            // test instead of hanging it.
            const timespec limit{3, 0};
            if (::ppoll(nullptr, 0, &limit, nullptr) == 0)
                errno = ETIME;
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
        if (request == PPRSTATUS)
            *static_cast<unsigned char*>(arg) = statusRegister[paths[fd]];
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

    int flock(int fd, int operation) override
    {
        log.push_back("flock " + paths[fd] + ((operation & LOCK_UN) ? " UN" : (operation & LOCK_NB) ? " EX|NB" : " EX"));
        return PortSyscalls::flock(fd, operation);
    }

    int fstat(int fd, struct stat* st) override { return asDevice(paths[fd], PortSyscalls::fstat(fd, st), st); }
    int stat(const std::string& path, struct stat* st) override { return asDevice(path, PortSyscalls::stat(path, st), st); }

    int setTimer(timer_t timer, const itimerspec& value) override
    {
        if (timerFiresEarly && value.it_value.tv_sec + value.it_value.tv_nsec > 0) {
            // The first expiry came and went before the claim was entered: only the repeats remain.
            itimerspec late = value;
            late.it_value = value.it_interval;
            return PortSyscalls::setTimer(timer, late);
        }
        return PortSyscalls::setTimer(timer, value);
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
    std::map<std::string, unsigned char> statusRegister;
    bool claimBlocks = false;
    bool timerFiresEarly = false;

private:
    static int asDevice(const std::string& path, int rc, struct stat* st)
    {
        const std::string name = std::filesystem::path(path).filename().string();
        if (rc == 0 && S_ISREG(st->st_mode) && name.rfind("parport", 0) == 0) {
            st->st_mode = S_IFCHR | 0660;
            st->st_rdev = makedev(99, std::atoi(name.c_str() + 7));
        }
        return rc;
    }

    std::map<int, std::string> paths;
};

}  // namespace velmora
