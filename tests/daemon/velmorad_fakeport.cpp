// velmorad on a throw-away port tree, for the tests:
//
//   velmorad-fakeport ROOT [velmorad's arguments]
//
// ROOT/proc lists the ports (parportN/base-addr) and there are no ppdev nodes, so the port layer
// takes ROOT/port, a plain file standing in for /dev/port, at each port's address. Every write is
// appended to ROOT/writes.log as "ADDRESS 0xBYTE"; while ROOT/fail exists every transfer fails
// with EIO.
#include "linuxportio.h"
#include "velmorad.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

class LoggingSyscalls : public velmora::PortSyscalls {
public:
    explicit LoggingSyscalls(std::filesystem::path root) : m_root(std::move(root)), m_log(m_root / "writes.log", std::ios::app) {}

    ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) override
    {
        if (failing())
            return -1;
        const ssize_t n = PortSyscalls::pwrite(fd, buf, count, offset);
        char line[32];
        std::snprintf(line, sizeof line, "%lld 0x%02x\n", static_cast<long long>(offset),
                      *static_cast<const unsigned char*>(buf));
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
        std::error_code ec;
        if (!std::filesystem::exists(m_root / "fail", ec))
            return false;
        errno = EIO;
        return true;
    }

    std::filesystem::path m_root;
    std::ofstream m_log;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: velmorad-fakeport ROOT [ARGS]\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    static LoggingSyscalls sys(root);
    mosquitto_lib_init();
    const int status = velmora::daemon::velmoradMain(
        std::vector<std::string>(argv + 2, argv + argc), [&](const velmora::daemon::PortConfig&) {
            velmora::LinuxPortConfig config;
            config.procRoot = (root / "proc").string();
            config.devDir = (root / "dev").string();
            config.devPort = (root / "port").string();
            config.lockDir = root.string();
            return std::make_unique<velmora::LinuxPortIo>(config, sys);
        });
    mosquitto_lib_cleanup();
    return status;
}
