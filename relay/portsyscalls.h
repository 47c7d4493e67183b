#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <string>

namespace velmora {

// The system calls the Linux port layer makes, behind one seam so that tests can fake a ppdev
// driver (ioctls on a plain file fail), inject errors and timer races, and benchmarks can count
// calls. Every call returns what the system call returns and leaves the reason in errno.
class PortSyscalls {
public:
    virtual ~PortSyscalls() = default;
    virtual int open(const std::string& path, int flags, mode_t mode = 0);
    virtual int close(int fd);
    virtual int ioctl(int fd, unsigned long request, void* arg);
    virtual ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset);
    virtual ssize_t pread(int fd, void* buf, size_t count, off_t offset);
    virtual int flock(int fd, int operation);
    virtual int fstat(int fd, struct stat* st);
    virtual int stat(const std::string& path, struct stat* st);
    virtual int setTimer(timer_t timer, const itimerspec& value);

    static PortSyscalls& system();
};

}  // namespace velmora
