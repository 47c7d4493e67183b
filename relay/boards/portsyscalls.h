#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <poll.h>
#include <termios.h>
#include <time.h>

#include <chrono>

#include <string>

namespace velmora {

// The system calls the Linux port and board layer makes, behind one seam so that tests can fake a
// ppdev driver or a HID relay board (ioctls on a plain file fail), a serial port, inject errors and
// timer races, and benchmarks can count calls. Every call returns what the system call returns and leaves the reason in errno.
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
    virtual ssize_t write(int fd, const void* buf, size_t count);
    virtual int ftruncate(int fd, off_t length);
    virtual int lstat(const std::string& path, struct stat* st);
    virtual int mkdir(const std::string& path, mode_t mode);
    virtual int tcgetattr(int fd, termios* t);
    virtual int tcsetattr(int fd, const termios& t);
    virtual int tcdrain(int fd);
    virtual int tcflush(int fd, int queue);
    // A serial board's answer and the pause between its frames.
    virtual ssize_t read(int fd, void* buf, size_t count);
    virtual int poll(pollfd* fds, nfds_t count, int timeoutMs);
    virtual void pause(std::chrono::milliseconds length);

    static PortSyscalls& system();
};

}  // namespace velmora
