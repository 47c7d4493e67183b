#pragma once

#include "boards/gpio/gpioboard.h"
#include "boards/portsyscalls.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sys/ioctl.h>
#include <time.h>
#include <string>
#include <vector>

namespace velmora {

// GPIO chips as the kernel's uAPI v2 shows them, in a throw-away /dev: each chip a plain file
// whose ioctls are answered here (chip info, line info, requests, values, configuration), each
// request a descriptor of its own whose close lets go of its lines. A line's pin level is kept
// as the pin would have it, with every change in `pins` ("1 0" : high, then low), so that a test
// sees any flicker, and a line let go becomes an input at its pull, as the Raspberry Pi's driver
// does. Requests are logged: "REQUEST gpiochip0 17,27 output|active-low 0x1", "SET_VALUES 0x2".
// A request of inputs with edges ("REQUEST gpiochip0 5,6 input|edges debounce=20000us") gets a
// descriptor that becomes readable when the test sets one of its lines (setInput), and read()
// gives the edges as the kernel does; a kernel that refuses debounce is `debounceErrno`, and the
// debounce a line was asked for is kept. unplug() takes a chip away under its requests (their
// descriptors wake, and every call on them fails with ENODEV), plug() brings it back. Calls take
// turns, so that a test's thread may set inputs while another's board reads them.
class FakeGpio : public PortSyscalls {
public:
    struct Line {
        std::string name;
        std::string consumer;
        bool used = false;
        bool output = false;
        bool activeLow = false;  // as its holder asked
        int pull = 0;            // the level of the pin while nothing drives it
        unsigned debounceUs = 0; // as its holder asked
        std::string id;          // "gpiochip0 17", for echo
        // Holds at least one level from the start, since level() reads the last element.
        std::vector<int> pins{0};
        int level() const { return pins.back(); }
    };
    struct Chip {
        std::string label;
        std::vector<Line> lines;
    };

    FakeGpio()
    {
        char pattern[] = "/tmp/velmora-gpio-XXXXXX";
        root = ::mkdtemp(pattern);
        m_ownRoot = true;
        std::filesystem::create_directories(root / "dev");
    }
    // Chips in ROOT/dev of a tree someone else keeps (the daemon's harness).
    explicit FakeGpio(std::filesystem::path tree) : root(std::move(tree)) { std::filesystem::create_directories(root / "dev"); }
    ~FakeGpio() override
    {
        if (m_ownRoot)
            std::filesystem::remove_all(root);
    }

    // gpiochipN with `count` lines named from `names` (the rest unnamed).
    Chip& addChip(int n, const std::string& label, int count, const std::vector<std::string>& names = {})
    {
        const std::lock_guard lock(mutex);
        std::ofstream(root / "dev" / ("gpiochip" + std::to_string(n)));
        Chip& chip = chips[device(n)];
        chip.label = label;
        chip.lines.assign(count, Line{});
        for (std::size_t i = 0; i < names.size() && i < chip.lines.size(); ++i)
            chip.lines[i].name = names[i];
        for (std::size_t i = 0; i < chip.lines.size(); ++i)
            chip.lines[i].id = "gpiochip" + std::to_string(n) + " " + std::to_string(i);
        return chip;
    }
    // The pins of a Raspberry Pi's header: 54 lines, GPIO0..GPIO27 named as the device tree does.
    Chip& addPi(int n = 0)
    {
        std::vector<std::string> names;
        for (int i = 0; i < 28; ++i)
            names.push_back("GPIO" + std::to_string(i));
        return addChip(n, "pinctrl-bcm2835", 54, names);
    }
    // A line held by someone else, as an output at `level`.
    void holdElsewhere(int chip, unsigned offset, const std::string& consumer, int level = 0)
    {
        const std::lock_guard lock(mutex);
        Line& line = chips[device(chip)].lines[offset];
        line.used = true;
        line.output = true;
        line.consumer = consumer;
        setPin(line, level);
    }
    Line& line(int chip, unsigned offset) { return chips[device(chip)].lines[offset]; }
    // "1 0 1": the pin's levels since the test began.
    std::string pins(int chip, unsigned offset)
    {
        const std::lock_guard lock(mutex);
        std::string text;
        for (const int l : line(chip, offset).pins)
            text += (text.empty() ? "" : " ") + std::to_string(l);
        return text;
    }

    // This path is also the key into `chips`, so code under test must open exactly this spelling,
    // which config() ensures by giving the same directory.
    std::string device(int n) const { return (root / "dev" / ("gpiochip" + std::to_string(n))).string(); }
    GpioConfig config(bool hold = true) const
    {
        GpioConfig c;
        c.devDir = (root / "dev").string();
        c.consumer = "velmora-test";
        c.hold = hold;
        return c;
    }

    // Something outside drives an input pin to `level` (and leaves it there): an edge for the
    // request that watches it.
    void setInput(int chip, unsigned offset, int level)
    {
        const std::lock_guard lock(mutex);
        Line& l = line(chip, offset);
        l.pull = level;
        if (l.output || l.level() == level)
            return;
        setPin(l, level);
        for (auto& [fd, req] : requests) {
            if (req.chip != device(chip) || !(req.flags & EdgeFlags) || req.gone)
                continue;
            if (std::find(req.offsets.begin(), req.offsets.end(), offset) == req.offsets.end())
                continue;
            gpio_v2_line_event event{};
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            event.timestamp_ns = std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec);
            event.id = level ? GPIO_V2_LINE_EVENT_RISING_EDGE : GPIO_V2_LINE_EVENT_FALLING_EDGE;
            event.offset = offset;
            event.seqno = ++req.seqno;
            req.events.push_back(event);
            wake(req);
        }
    }
    // The chip goes away (a CP2112 unplugged): its node is gone, its requests wake and fail.
    void unplug(int n)
    {
        const std::lock_guard lock(mutex);
        std::filesystem::remove(root / "dev" / ("gpiochip" + std::to_string(n)));
        for (auto& [fd, req] : requests)
            if (req.chip == device(n) && !req.gone) {
                req.gone = true;
                for (const unsigned offset : req.offsets) {
                    chips[req.chip].lines[offset].used = false;
                    chips[req.chip].lines[offset].consumer.clear();
                }
                if (wakeOnUnplug)
                    wake(req);
            }
    }
    void plug(int n)
    {
        const std::lock_guard lock(mutex);
        std::ofstream(root / "dev" / ("gpiochip" + std::to_string(n)));
    }
    // How many requests of edges are held now.
    int edgeRequests()
    {
        const std::lock_guard lock(mutex);
        int n = 0;
        for (auto& [fd, req] : requests)
            n += (req.flags & EdgeFlags) && !req.gone;
        return n;
    }

    ssize_t read(int fd, void* buf, size_t count) override
    {
        const std::lock_guard lock(mutex);
        auto it = requests.find(fd);
        if (it == requests.end())
            return PortSyscalls::read(fd, buf, count);
        Request& req = it->second;
        char drained[64];
        while (::read(fd, drained, sizeof drained) > 0) {
        }
        if (req.gone) {
            errno = ENODEV;
            return -1;
        }
        std::size_t n = 0;
        auto* out = static_cast<gpio_v2_line_event*>(buf);
        while (!req.events.empty() && (n + 1) * sizeof(gpio_v2_line_event) <= count) {
            out[n++] = req.events.front();
            req.events.erase(req.events.begin());
        }
        if (!req.events.empty())
            wake(req);
        if (n == 0) {
            errno = EAGAIN;
            return -1;
        }
        return static_cast<ssize_t>(n * sizeof(gpio_v2_line_event));
    }

    int open(const std::string& path, int flags, mode_t mode) override
    {
        const std::lock_guard lock(mutex);
        if (auto it = openErrno.find(path); it != openErrno.end()) {
            errno = it->second;
            return -1;
        }
        const int fd = PortSyscalls::open(path, flags, mode);
        if (fd >= 0)
            chipOf[fd] = path;
        return fd;
    }

    int close(int fd) override
    {
        const std::lock_guard lock(mutex);
        chipOf.erase(fd);
        if (auto it = requests.find(fd); it != requests.end()) {
            note("RELEASE");
            if (it->second.wakeFd >= 0)
                PortSyscalls::close(it->second.wakeFd);
            for (const unsigned offset : it->second.gone ? std::vector<unsigned>{} : it->second.offsets) {
                Line& line = chips[it->second.chip].lines[offset];
                line.used = false;
                line.consumer.clear();
                line.output = false;
                setPin(line, line.pull);
            }
            requests.erase(it);
        }
        return PortSyscalls::close(fd);
    }

    int ioctl(int fd, unsigned long request, void* arg) override
    {
        const std::lock_guard lock(mutex);
        if (request == FIONBIO)
            return PortSyscalls::ioctl(fd, request, arg);
        const std::string name = request == GPIO_GET_CHIPINFO_IOCTL ? "CHIPINFO"
            : request == GPIO_V2_GET_LINEINFO_IOCTL                ? "LINEINFO"
            : request == GPIO_V2_GET_LINE_IOCTL                    ? "REQUEST"
            : request == GPIO_V2_LINE_GET_VALUES_IOCTL             ? "GET_VALUES"
            : request == GPIO_V2_LINE_SET_VALUES_IOCTL             ? "SET_VALUES"
            : request == GPIO_V2_LINE_SET_CONFIG_IOCTL             ? "SET_CONFIG"
                                                                   : "?";
        if (auto it = ioctlErrno.find(name); it != ioctlErrno.end()) {
            note(name + " failed");
            errno = it->second;
            return -1;
        }
        if (requests.count(fd)) {
            if (requests[fd].gone) {
                errno = ENODEV;
                return -1;
            }
            return onRequest(requests[fd], name, arg);
        }
        auto chipIt = chips.find(chipOf[fd]);
        if (chipIt == chips.end()) {
            errno = ENOTTY;
            return -1;
        }
        Chip& chip = chipIt->second;
        const std::string chipName = std::filesystem::path(chipIt->first).filename().string();
        if (name == "CHIPINFO") {
            auto* info = static_cast<gpiochip_info*>(arg);
            *info = {};
            std::strncpy(info->name, chipName.c_str(), sizeof info->name - 1);
            std::strncpy(info->label, chip.label.c_str(), sizeof info->label - 1);
            info->lines = static_cast<std::uint32_t>(chip.lines.size());
            return 0;
        }
        if (name == "LINEINFO") {
            auto* info = static_cast<gpio_v2_line_info*>(arg);
            if (info->offset >= chip.lines.size()) {
                errno = EINVAL;
                return -1;
            }
            const Line& line = chip.lines[info->offset];
            const std::uint32_t offset = info->offset;
            *info = {};
            info->offset = offset;
            std::strncpy(info->name, line.name.c_str(), sizeof info->name - 1);
            std::strncpy(info->consumer, line.consumer.c_str(), sizeof info->consumer - 1);
            info->flags = (line.used ? GPIO_V2_LINE_FLAG_USED : 0)
                | (line.output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT)
                | (line.activeLow ? GPIO_V2_LINE_FLAG_ACTIVE_LOW : 0);
            return 0;
        }
        if (name != "REQUEST") {
            errno = ENOTTY;
            return -1;
        }
        auto* req = static_cast<gpio_v2_line_request*>(arg);
        std::string entry = "REQUEST " + chipName + " ";
        Request made;
        made.chip = chipOf[fd];
        made.flags = req->config.flags;
        for (std::uint32_t i = 0; i < req->num_lines; ++i) {
            entry += (i ? "," : "") + std::to_string(req->offsets[i]);
            made.offsets.push_back(req->offsets[i]);
        }
        entry += " " + flagText(req->config.flags);
        const std::uint64_t values = outputValues(req->config);
        if (req->config.flags & GPIO_V2_LINE_FLAG_OUTPUT)
            entry += " " + hex(values);
        const unsigned debounce = debounceOf(req->config);
        if (debounce)
            entry += " debounce=" + std::to_string(debounce) + "us";
        if (debounce && debounceErrno) {
            note(entry + " refused");
            errno = debounceErrno;
            return -1;
        }
        note(entry);
        for (const unsigned offset : made.offsets) {
            if (offset >= chip.lines.size()) {
                errno = EINVAL;
                return -1;
            }
            if (chip.lines[offset].used) {
                errno = EBUSY;
                return -1;
            }
        }
        int lineFd = -1;
        if (req->config.flags & EdgeFlags) {
            // A descriptor that is readable exactly while edges wait, as the kernel's is.
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) < 0)
                return -1;
            lineFd = ends[0];
            made.wakeFd = ends[1];
        } else {
            lineFd = PortSyscalls::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        for (std::size_t i = 0; i < made.offsets.size(); ++i) {
            Line& line = chip.lines[made.offsets[i]];
            line.used = true;
            line.consumer = req->consumer;
            line.debounceUs = debounce;
        }
        configure(made, req->config.flags, values);
        requests[lineFd] = made;
        req->fd = lineFd;
        return 0;
    }

    // The requests since the last call, then forgotten.
    std::vector<std::string> take()
    {
        const std::lock_guard lock(mutex);
        std::vector<std::string> taken;
        taken.swap(log);
        return taken;
    }
    int heldRequests() const { return static_cast<int>(requests.size()); }
    // A descriptor of the fake's: a chip opened through it, or a request.
    bool owns(int fd)
    {
        const std::lock_guard lock(mutex);
        return chipOf.count(fd) || requests.count(fd);
    }
    // Each entry of the log and each pin's change ("PIN gpiochip0 17 1") as it happens.
    std::function<void(const std::string&)> echo;

    std::filesystem::path root;
    std::map<std::string, Chip> chips;     // by device path
    std::map<std::string, int> openErrno;  // path -> errno
    std::map<std::string, int> ioctlErrno; // "SET_VALUES" ... -> errno
    int debounceErrno = 0;                 // a request that asks for debounce fails with it
    bool wakeOnUnplug = true;              // false: as older kernels, a request's descriptor is not woken
    std::vector<std::string> log;
    std::recursive_mutex mutex;

private:
    static constexpr std::uint64_t EdgeFlags = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
    struct Request {
        std::string chip;
        std::vector<unsigned> offsets;
        std::uint64_t flags = 0;
        int wakeFd = -1;  // the write end of an edge request's pipe
        std::vector<gpio_v2_line_event> events;
        std::uint32_t seqno = 0;
        bool gone = false;
    };

    void wake(Request& req)
    {
        if (req.wakeFd >= 0) {
            const char byte = 1;
            [[maybe_unused]] const ssize_t n = ::write(req.wakeFd, &byte, 1);
        }
    }
    static unsigned debounceOf(const gpio_v2_line_config& config)
    {
        for (std::uint32_t i = 0; i < config.num_attrs; ++i)
            if (config.attrs[i].attr.id == GPIO_V2_LINE_ATTR_ID_DEBOUNCE)
                return config.attrs[i].attr.debounce_period_us;
        return 0;
    }

    static std::string hex(std::uint64_t v)
    {
        char text[24];
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
        return text;
    }
    static std::string flagText(std::uint64_t flags)
    {
        std::string text = (flags & GPIO_V2_LINE_FLAG_OUTPUT) ? "output" : (flags & GPIO_V2_LINE_FLAG_INPUT) ? "input" : "as-is";
        if (flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW)
            text += "|active-low";
        if (flags & EdgeFlags)
            text += "|edges";
        return text;
    }
    static std::uint64_t outputValues(const gpio_v2_line_config& config)
    {
        std::uint64_t values = 0;
        for (std::uint32_t i = 0; i < config.num_attrs; ++i)
            if (config.attrs[i].attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES)
                values = (values & ~config.attrs[i].mask) | (config.attrs[i].attr.values & config.attrs[i].mask);
        return values;
    }
    void setPin(Line& line, int level)
    {
        if (line.level() == level)
            return;
        line.pins.push_back(level);
        if (echo)
            echo("PIN " + line.id + " " + std::to_string(level));
    }
    void note(const std::string& entry)
    {
        log.push_back(entry);
        if (echo)
            echo(entry);
    }
    void configure(Request& req, std::uint64_t flags, std::uint64_t values)
    {
        req.flags = flags;
        for (std::size_t i = 0; i < req.offsets.size(); ++i) {
            Line& line = chips[req.chip].lines[req.offsets[i]];
            line.activeLow = flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW;
            if (flags & GPIO_V2_LINE_FLAG_OUTPUT) {
                line.output = true;
                setPin(line, int((values >> i) & 1) ^ int(line.activeLow));
            } else if (flags & GPIO_V2_LINE_FLAG_INPUT) {
                line.output = false;
                setPin(line, line.pull);
            }
        }
    }
    int onRequest(Request& req, const std::string& name, void* arg)
    {
        if (name == "SET_CONFIG") {
            auto* config = static_cast<gpio_v2_line_config*>(arg);
            note("SET_CONFIG " + flagText(config->flags) + " " + hex(outputValues(*config)));
            configure(req, config->flags, outputValues(*config));
            return 0;
        }
        auto* values = static_cast<gpio_v2_line_values*>(arg);
        if (name == "GET_VALUES") {
            note("GET_VALUES");
            values->bits = 0;
            for (std::size_t i = 0; i < req.offsets.size(); ++i) {
                const Line& line = chips[req.chip].lines[req.offsets[i]];
                if ((values->mask >> i) & 1)
                    values->bits |= std::uint64_t(line.level() ^ int(line.activeLow)) << i;
            }
            return 0;
        }
        if (name == "SET_VALUES") {
            note("SET_VALUES " + hex(values->bits & values->mask));
            for (std::size_t i = 0; i < req.offsets.size(); ++i) {
                Line& line = chips[req.chip].lines[req.offsets[i]];
                if (!line.output) {  // the kernel sets outputs only
                    errno = EPERM;
                    return -1;
                }
            }
            for (std::size_t i = 0; i < req.offsets.size(); ++i) {
                Line& line = chips[req.chip].lines[req.offsets[i]];
                if ((values->mask >> i) & 1)
                    setPin(line, int((values->bits >> i) & 1) ^ int(line.activeLow));
            }
            return 0;
        }
        errno = ENOTTY;
        return -1;
    }

    std::map<int, std::string> chipOf;
    std::map<int, Request> requests;
    bool m_ownRoot = false;
};

}  // namespace velmora
