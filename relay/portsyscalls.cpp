#include "portsyscalls.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace velmora {

int PortSyscalls::open(const std::string& path, int flags) { return ::open(path.c_str(), flags); }
int PortSyscalls::close(int fd) { return ::close(fd); }
int PortSyscalls::ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }

ssize_t PortSyscalls::pwrite(int fd, const void* buf, size_t count, off_t offset)
{
    return ::pwrite(fd, buf, count, offset);
}

ssize_t PortSyscalls::pread(int fd, void* buf, size_t count, off_t offset)
{
    return ::pread(fd, buf, count, offset);
}

PortSyscalls& PortSyscalls::system()
{
    static PortSyscalls real;
    return real;
}

}  // namespace velmora
