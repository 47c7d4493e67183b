// velmorad on a throw-away port tree, for the tests:
//
//   velmorad-fakeport [--bare] ROOT [velmorad's arguments]
//
// ROOT/proc lists the ports (parportN/base-addr) and there are no ppdev nodes, so the port layer
// takes ROOT/port, a plain file standing in for /dev/port, at each port's address. Every write is
// appended to ROOT/writes.log as "ADDRESS 0xBYTE"; a transfer that begins while ROOT/fail exists
// fails with EIO; a transfer that ROOT/kill-after names (a write as it is logged, "888 0x08", or a
// read, "888 read") kills the daemon right after it is made, as kill -9 at that moment would. With
// --bare there is neither the log nor these switches: the port file alone, for benchmarks that
// measure the daemon and not this harness. Each port's transactions run on a thread of their own,
// so the failure switch is per thread and the log takes turns.
//
// HID relay boards (port = "hid:SERIAL") live under ROOT/sys/class/hidraw/hidrawN/device/uevent,
// as the kernel describes them, with ROOT/dev/hidrawN a file of nine bytes: the feature report
// (the serial in bytes 0-4, the relays in byte 7) and the channel count. The feature-report
// ioctls are answered from that file, as a board answers them, and every command's new state is
// logged as "hidrawN 0xBYTE". A test unplugs a board by removing both. Simulated boards live in
// ROOT/velmora, where velmoractl finds them with XDG_RUNTIME_DIR=ROOT. FTDI chips (port =
// "ftdi:SERIAL") are the files ROOT/ftdi/SERIAL, one byte: the levels of the pins, which a test
// may change behind the daemon's back; in bit-bang mode a byte written drives the masked pins, and
// each is logged as "ftdi:SERIAL 0xBYTE". A test unplugs a chip by removing its file.
#include "boards/boards.h"
#include "main/velmorad.h"

#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <csignal>
#include <unistd.h>

#include <mosquitto.h>

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
        {
            const std::lock_guard lock(m_logMutex);
            m_log << line << std::flush;
        }
        killAfter(line);
        return n;
    }

    ssize_t pread(int fd, void* buf, size_t count, off_t offset) override
    {
        if (failing())
            return -1;
        const ssize_t n = PortSyscalls::pread(fd, buf, count, offset);
        if (!m_bare) {
            char line[32];
            std::snprintf(line, sizeof line, "%lld read\n", static_cast<long long>(offset));
            killAfter(line);
        }
        return n;
    }

    int ioctl(int fd, unsigned long request, void* arg) override
    {
        const bool get = request == HIDIOCGFEATURE(9), set = request == HIDIOCSFEATURE(9);
        if (!get && !set)
            return PortSyscalls::ioctl(fd, request, arg);
        if (failing())
            return -1;
        // A board that was unplugged leaves its open descriptor on a removed file.
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_nlink == 0) {
            errno = ENODEV;
            return -1;
        }
        std::uint8_t board[9] = {};
        if (::pread(fd, board, sizeof board, 0) != sizeof board) {
            errno = EIO;
            return -1;
        }
        auto* buf = static_cast<std::uint8_t*>(arg);
        if (get) {
            buf[0] = 0;
            std::copy(board, board + 8, buf + 1);
            return 9;
        }
        const int channels = board[8], n = buf[2];
        const auto mask = static_cast<std::uint8_t>((1u << channels) - 1);
        std::uint8_t& state = board[7];
        switch (buf[1]) {
        case 0xFE: state = mask; break;
        case 0xFC: state = 0; break;
        case 0xFF: if (n >= 1 && n <= channels) state |= static_cast<std::uint8_t>(1u << (n - 1)); break;
        case 0xFD: if (n >= 1 && n <= channels) state &= static_cast<std::uint8_t>(~(1u << (n - 1))); break;
        default: break;
        }
        if (::pwrite(fd, board, sizeof board, 0) != sizeof board) {
            errno = EIO;
            return -1;
        }
        if (!m_bare) {
            char node[64] = "hidraw?", line[96];
            char path[64];
            std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
            if (const ssize_t length = ::readlink(path, node, sizeof node - 1); length > 0) {
                node[length] = 0;
                std::memmove(node, std::strrchr(node, '/') + 1, std::strlen(std::strrchr(node, '/')));
            }
            std::snprintf(line, sizeof line, "%s 0x%02x\n", node, state);
            const std::lock_guard lock(m_logMutex);
            m_log << line << std::flush;
        }
        return 9;
    }

private:
    // A crash at an exact moment: when ROOT/kill-after holds this transfer's line, the process
    // ends at once, as by kill -9, before the daemon does anything after it.
    void killAfter(const char* line) const
    {
        std::ifstream wanted(m_root / "kill-after");
        if (std::string text; std::getline(wanted, text) && text + "\n" == line)
            ::raise(SIGKILL);
    }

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

// The FTDI chips in ROOT/ftdi, behind the seam libftdi1 is behind in the programs.
class FileFtdiUsb : public velmora::FtdiUsb {
public:
    FileFtdiUsb(std::filesystem::path dir, std::filesystem::path log) : m_dir(std::move(dir)), m_logPath(std::move(log)) {}

    int find(std::vector<velmora::FtdiChip>& chips, std::string&) override
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(m_dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string()[0] != '.')
                names.push_back(it->path().filename().string());
        std::sort(names.begin(), names.end());
        for (std::size_t i = 0; i < names.size(); ++i)
            chips.push_back({1, static_cast<int>(i) + 2, names[i], "FT245R USB FIFO", "FTDI", {}, 0});
        m_names = names;
        return 0;
    }
    int open(int, int address, std::string& why) override
    {
        const std::size_t i = static_cast<std::size_t>(address - 2);
        if (i >= m_names.size() || !std::filesystem::exists(m_dir / m_names[i])) {
            why = "device not found";
            return ENODEV;
        }
        m_serial = m_names[i];
        return 0;
    }
    int readPins(std::uint8_t& pins, std::string& why) override
    {
        std::ifstream in(m_dir / m_serial, std::ios::binary);
        char c = 0;
        if (!in.get(c)) {
            why = "usb control transfer failed";
            return ENODEV;
        }
        pins = static_cast<std::uint8_t>(c);
        return 0;
    }
    // The file is the chip's latch and its pins at once; a byte written while the pins are inputs
    // waits in the latch until they are made outputs.
    int setBitmode(std::uint8_t mask, std::uint8_t mode, std::string& why) override
    {
        m_mask = mode == velmora::FtdiModeBitbang ? mask : 0;
        std::uint8_t pins = 0;
        if (const int err = readPins(pins, why))
            return err;
        if (m_latched && m_mask)
            return drive(static_cast<std::uint8_t>((m_latch & m_mask) | (pins & ~m_mask)));
        return 0;
    }
    int write(std::uint8_t byte, std::string& why) override
    {
        std::uint8_t pins = 0;
        if (const int err = readPins(pins, why))
            return err;
        m_latch = byte;
        m_latched = true;
        return m_mask ? drive(static_cast<std::uint8_t>((byte & m_mask) | (pins & ~m_mask))) : 0;
    }
    void close() override
    {
        m_serial.clear();
        m_latched = false;
    }
    void giveBack() override {}

private:
    int drive(std::uint8_t pins)
    {
        // Whole or not at all, as the test reads it at any moment.
        const std::filesystem::path next = m_dir / ("." + m_serial + ".new");
        std::ofstream(next, std::ios::binary | std::ios::trunc).put(static_cast<char>(pins));
        std::error_code ec;
        std::filesystem::rename(next, m_dir / m_serial, ec);
        char line[96];
        std::snprintf(line, sizeof line, "ftdi:%s 0x%02x\n", m_serial.c_str(), pins);
        std::ofstream(m_logPath, std::ios::app) << line;
        return 0;
    }

    std::filesystem::path m_dir, m_logPath;
    std::vector<std::string> m_names;
    std::string m_serial;
    std::uint8_t m_mask = 0;
    std::uint8_t m_latch = 0;
    bool m_latched = false;
};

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
            velmora::BoardPlaces places;
            places.parallel.procRoot = (root / "proc").string();
            places.parallel.devDir = (root / "dev").string();
            places.parallel.devPort = (root / "port").string();
            places.parallel.lockDir = root.string();
            places.hid.sysRoot = (root / "sys/class/hidraw").string();
            places.hid.devDir = (root / "dev").string();
            places.hid.lockDir = root.string();
            places.serial.lockDir = root.string();
            places.modbus.lockDir = root.string();
            places.sim.dir = (root / "velmora").string();
            places.ftdi.lockDir = root.string();
            places.ftdi.usb = [root] { return std::make_unique<FileFtdiUsb>(root / "ftdi", root / "writes.log"); };
            return velmora::openBoard(port.board, places, sys);
        });
    mosquitto_lib_cleanup();
    return status;
}
