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
//
// GPIO chips (port = "gpio:...") are described by ROOT/gpio/gpiochipN.json, which the test writes
// before the start: {"label": "pinctrl-bcm2835", "lines": 54, "names": ["GPIO0", ...],
// "levels": {"17": 1}} (a pin's level while nothing drives it; "debounce": false: the kernel
// refuses to debounce). The harness makes ROOT/dev/
// gpiochipN and answers the uAPI v2 ioctls as tests/support/fakegpio.h does. ROOT/gpio.log gets
// every request and pin change in order ("REQUEST gpiochip0 17,27 output|active-low 0x0",
// "PIN gpiochip0 17 1", "SET_VALUES 0x1", "RELEASE"); ROOT/gpio/held lists the lines held now,
// "gpiochip0 17 velmorad output" (empty once all are let go). The test drives input pins with
// ROOT/gpio/inputs, lines of "N OFFSET LEVEL" (chip number, line, 0 or 1), which the harness
// reads whenever it changes and turns into edges; ROOT/gpio/unplugged-N takes chip N away while it
// exists. With --bare the chips are answered alike, without the log, ROOT/gpio/held or inputs.
#include "boards/boards.h"
#include "fakegpio.h"
#include "main/velmorad.h"

#include <nlohmann/json.hpp>

#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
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
#include <sstream>
#include <thread>

namespace {

// The GPIO chips the test describes, and the thread that turns its input file into edges.
class GpioTree {
public:
    GpioTree(const std::filesystem::path& root, bool bare) : m_root(root), m_fake(root)
    {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(root / "gpio", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string file = it->path().filename().string();
            if (file.rfind("gpiochip", 0) != 0 || it->path().extension() != ".json")
                continue;
            const int n = std::stoi(file.substr(8));
            std::ifstream in(it->path());
            const nlohmann::json chip = nlohmann::json::parse(in);
            std::vector<std::string> names = chip.value("names", std::vector<std::string>{});
            auto& made = m_fake.addChip(n, chip.value("label", "gpio-fake"), chip.value("lines", 8), names);
            const nlohmann::json levels = chip.contains("levels") ? chip["levels"] : nlohmann::json::object();
            for (const auto& [offset, level] : levels.items()) {
                auto& line = made.lines.at(std::stoul(offset));
                line.pull = level.get<int>();
                line.pins = {line.pull};
            }
            // "debounce": false — a kernel that refuses the debounce attribute (EINVAL).
            if (chip.contains("debounce") && !chip["debounce"].get<bool>())
                m_fake.debounceErrno = EINVAL;
            m_chips.push_back(n);
            m_any = true;
        }
        // Bare: the chips alone, without the log, the holders' file and the inputs' thread.
        if (!m_any || bare)
            return;
        m_log.open(root / "gpio.log", std::ios::app);
        m_fake.echo = [this](const std::string& entry) {
            m_log << entry << '\n' << std::flush;
            if (entry.rfind("REQUEST", 0) == 0 || entry.rfind("SET_CONFIG", 0) == 0 || entry == "RELEASE")
                m_heldChanged = true;
        };
        writeHeld();
        // The daemon's signals are its own: this thread takes none of them.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        std::thread([this] { watch(); }).detach();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }

    bool any() const { return m_any; }
    velmora::FakeGpio& fake() { return m_fake; }
    bool owns(const std::string& path) const { return m_any && path.rfind((m_root / "dev/gpiochip").string(), 0) == 0; }
    bool owns(int fd) { return m_any && m_fake.owns(fd); }
    // After a call that may have taken or let go of lines.
    void afterCall()
    {
        if (m_fake.echo && m_heldChanged.exchange(false))
            writeHeld();
    }

private:
    void writeHeld()
    {
        const std::lock_guard lock(m_fake.mutex);
        std::ostringstream text;
        for (const auto& [device, chip] : m_fake.chips)
            for (std::size_t i = 0; i < chip.lines.size(); ++i)
                if (chip.lines[i].used)
                    text << std::filesystem::path(device).filename().string() << ' ' << i << ' ' << chip.lines[i].consumer
                         << ' ' << (chip.lines[i].output ? "output" : "input") << '\n';
        const std::filesystem::path temp = m_root / "gpio/held.new";
        std::ofstream(temp) << text.str();
        std::filesystem::rename(temp, m_root / "gpio/held");
    }

    // The test's switches, looked at every 2 ms: a harness of the test's, not the daemon, polls.
    void watch()
    {
        std::string last;
        std::map<int, bool> unplugged;
        for (;;) {
            std::ifstream in(m_root / "gpio/inputs");
            std::stringstream text;
            text << in.rdbuf();
            if (text.str() != last) {
                last = text.str();
                std::istringstream lines(last);
                int chip = 0;
                unsigned offset = 0;
                int level = 0;
                while (lines >> chip >> offset >> level)
                    m_fake.setInput(chip, offset, level);
            }
            for (const int n : m_chips) {
                std::error_code ec;
                const bool gone = std::filesystem::exists(m_root / ("gpio/unplugged-" + std::to_string(n)), ec);
                if (gone != unplugged[n]) {
                    unplugged[n] = gone;
                    if (gone)
                        m_fake.unplug(n);
                    else
                        m_fake.plug(n);
                    m_heldChanged = true;
                }
            }
            afterCall();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::filesystem::path m_root;
    velmora::FakeGpio m_fake;
    std::vector<int> m_chips;
    bool m_any = false;
    std::ofstream m_log;
    std::atomic<bool> m_heldChanged{false};
};

class LoggingSyscalls : public velmora::PortSyscalls {
public:
    LoggingSyscalls(std::filesystem::path root, bool bare) : m_root(std::move(root)), m_bare(bare), m_gpio(m_root, bare)
    {
        if (!bare)
            m_log.open(m_root / "writes.log", std::ios::app);
    }

    int open(const std::string& path, int flags, mode_t mode) override
    {
        return m_gpio.owns(path) ? m_gpio.fake().open(path, flags, mode) : PortSyscalls::open(path, flags, mode);
    }

    int close(int fd) override
    {
        if (!m_gpio.owns(fd))
            return PortSyscalls::close(fd);
        const int rc = m_gpio.fake().close(fd);
        m_gpio.afterCall();
        return rc;
    }

    ssize_t read(int fd, void* buf, size_t count) override
    {
        return m_gpio.owns(fd) ? m_gpio.fake().read(fd, buf, count) : PortSyscalls::read(fd, buf, count);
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
        if (m_gpio.owns(fd)) {
            const int rc = m_gpio.fake().ioctl(fd, request, arg);
            m_gpio.afterCall();
            return rc;
        }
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
    GpioTree m_gpio;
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
    // A test's daemon keeps off the machine's /run/velmorad: its socket would take the commands of
    // the programs on this machine (and of tests running beside it), its markers a real daemon's.
    if (!std::getenv("VELMORA_RUNTIME_DIR") && !std::getenv("RUNTIME_DIRECTORY")) {
        std::error_code ignored;
        std::filesystem::create_directories(root / "run", ignored);
        ::setenv("RUNTIME_DIRECTORY", (root / "run").c_str(), 1);
    }
    // Never destroyed: the GPIO tree's thread may look at its switches until the process ends.
    static LoggingSyscalls& sys = *new LoggingSyscalls(root, bare);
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
            places.gpio.devDir = (root / "dev").string();
            return velmora::openBoard(port.board, places, sys);
        });
    mosquitto_lib_cleanup();
    return status;
}
