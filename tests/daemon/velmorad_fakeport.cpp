// velmorad on a throw-away port tree, for the tests:
//
//   velmorad-fakeport [--bare] ROOT [velmorad's arguments]
//
// ROOT/proc lists the ports (parportN/base-addr) and there are no ppdev nodes, so the port layer
// takes ROOT/port, a plain file standing in for /dev/port, at each port's address. Every write is
// appended to ROOT/writes.log as "ADDRESS 0xBYTE"; a transfer that begins while ROOT/fail exists
// fails with EIO. With --bare there is neither the log nor the failure switch: the port file
// alone, for benchmarks that measure the daemon and not this harness. Each port's transactions run
// on a thread of their own, so the failure switch is per thread and the log takes turns.
#include "linuxportio.h"
#include "velmorad.h"

#include <mosquitto.h>

#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace {

class LoggingSyscalls : public velmora::PortSyscalls {
public:
    LoggingSyscalls(std::filesystem::path root, bool bare) : m_root(std::move(root)), m_bare(bare)
    {
        if (!bare)
            m_log.open(m_root / "writes.log", std::ios::app);
    }

    // Whether the port fails is decided once a transfer, when it takes the lock.
    int flock(int fd, int operation) override
    {
        if (!m_bare && !(operation & LOCK_UN)) {
            std::error_code ec;
            m_failing = std::filesystem::exists(m_root / "fail", ec);
        }
        return PortSyscalls::flock(fd, operation);
    }

    ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) override
    {
        if (failing())
            return -1;
        const ssize_t n = PortSyscalls::pwrite(fd, buf, count, offset);
        if (m_bare)
            return n;
        char line[32];
        std::snprintf(line, sizeof line, "%lld 0x%02x\n", static_cast<long long>(offset),
                      *static_cast<const unsigned char*>(buf));
        const std::lock_guard lock(m_logMutex);
        m_log << line << std::flush;
        return n;
    }

    ssize_t pread(int fd, void* buf, size_t count, off_t offset) override
    {
        return failing() ? -1 : PortSyscalls::pread(fd, buf, count, offset);
    }

private:
    bool failing() const
    {
        if (m_failing)
            errno = EIO;
        return m_failing;
    }

    std::filesystem::path m_root;
    bool m_bare = false;
    static thread_local bool m_failing;
    std::mutex m_logMutex;
    std::ofstream m_log;
};

thread_local bool LoggingSyscalls::m_failing = false;

}  // namespace

int main(int argc, char** argv)
{
    const bool bare = argc > 1 && std::string(argv[1]) == "--bare";
    if (bare) {
        --argc;
        ++argv;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: velmorad-fakeport [--bare] ROOT [ARGS]\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    static LoggingSyscalls sys(root, bare);
    mosquitto_lib_init();
    const int status = velmora::daemon::velmoradMain(
        std::vector<std::string>(argv + 2, argv + argc), [&](const velmora::daemon::PortConfig& port) {
            velmora::LinuxPortConfig config;
            config.fixedDevice = port.target.device;
            config.procRoot = (root / "proc").string();
            config.devDir = (root / "dev").string();
            config.devPort = (root / "port").string();
            config.lockDir = root.string();
            return std::make_unique<velmora::LinuxPortIo>(config, sys);
        });
    mosquitto_lib_cleanup();
    return status;
}
