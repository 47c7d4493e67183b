#pragma once

#include <sys/types.h>

#include <string>

namespace velmora {

// The system calls the Linux port layer makes, behind one seam so that tests can fake a ppdev
// driver (ioctls on a plain file fail) and inject errors, and benchmarks can count calls.
// Every call returns what the system call returns and leaves the reason in errno.
class PortSyscalls {
public:
    virtual ~PortSyscalls() = default;
    virtual int open(const std::string& path, int flags);
    virtual int close(int fd);
    virtual int ioctl(int fd, unsigned long request, void* arg);
    virtual ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset);
    virtual ssize_t pread(int fd, void* buf, size_t count, off_t offset);

    static PortSyscalls& system();
};

}  // namespace velmora
