#include "boards/portsyscalls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

int PortSyscalls::open(const std::string& path, int flags, mode_t mode) { return ::open(path.c_str(), flags, mode); }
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

int PortSyscalls::flock(int fd, int operation) { return ::flock(fd, operation); }
int PortSyscalls::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int PortSyscalls::stat(const std::string& path, struct stat* st) { return ::stat(path.c_str(), st); }
int PortSyscalls::setTimer(timer_t timer, const itimerspec& value) { return ::timer_settime(timer, 0, &value, nullptr); }

ssize_t PortSyscalls::write(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }
int PortSyscalls::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int PortSyscalls::lstat(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st); }
int PortSyscalls::mkdir(const std::string& path, mode_t mode) { return ::mkdir(path.c_str(), mode); }
int PortSyscalls::tcgetattr(int fd, termios* t) { return ::tcgetattr(fd, t); }
int PortSyscalls::tcsetattr(int fd, const termios& t) { return ::tcsetattr(fd, TCSANOW, &t); }
int PortSyscalls::tcdrain(int fd) { return ::tcdrain(fd); }
int PortSyscalls::tcflush(int fd, int queue) { return ::tcflush(fd, queue); }
ssize_t PortSyscalls::read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }
int PortSyscalls::poll(pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }

void PortSyscalls::pause(std::chrono::milliseconds length)
{
    // Whole, though a signal (the claim timer's) comes in between.
    timespec left{static_cast<time_t>(length.count() / 1000), static_cast<long>(length.count() % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

PortSyscalls& PortSyscalls::system()
{
    static PortSyscalls real;
    return real;
}

}  // namespace velmora
