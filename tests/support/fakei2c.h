#pragma once

#include "boards/i2c/i2cboard.h"
#include "boards/portsyscalls.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {

// I2C buses as i2c-dev shows them, in a throw-away root: each bus a plain file in dev/ whose
// ioctls are answered here (I2C_FUNCS, I2C_SLAVE, I2C_SMBUS), its adapter's name in sys/, and
// expanders on it that keep their registers as the chips do. Each pin's level is worked out from
// the registers after every write (an output drives its latch bit, an input rests at its pull),
// with every change kept in `pins`, so that a test sees a relay that flickers: the order of the
// latch and direction writes shows. A PCF8574 keeps the byte last written: a 0 sinks, a 1 is a
// weak pull-up that anything outside may pull low. Transfers are logged per device:
// "0x20 R 0x00", "0x20 W 0x0a=0xff", "0x27 SEND 0xfe", "0x27 RECV".
class FakeI2c : public PortSyscalls {
public:
    enum class Kind { Mcp23008, Mcp23017, Pca9554, Pcf8574 };
    struct Device {
        Kind kind = Kind::Mcp23008;
        std::array<std::uint8_t, 256> regs{};
        std::uint8_t quasi = 0xff;    // PCF8574: the byte written, 0xff at power-on
        std::uint8_t pull = 0x00;     // each pin's level while nothing drives it (the relay board's resistors)
        std::uint8_t external = 0xff; // PCF8574: 0 where something outside pulls the pin low (its pins pull up themselves)
        std::array<std::vector<int>, 8> pins;
        std::string driver;           // a kernel driver bound to it: I2C_SLAVE fails with EBUSY
        int transferErrno = 0;        // every transfer fails with it (ENXIO, EREMOTEIO, EIO)
    };

    FakeI2c()
    {
        char pattern[] = "/tmp/velmora-i2c-XXXXXX";
        root = ::mkdtemp(pattern);
        std::filesystem::create_directories(root / "dev");
        std::filesystem::create_directories(root / "lock");
    }
    ~FakeI2c() override { std::filesystem::remove_all(root); }

    void addBus(int n, const std::string& adapter)
    {
        std::ofstream(root / "dev" / ("i2c-" + std::to_string(n)));
        std::filesystem::create_directories(root / "sys" / ("i2c-" + std::to_string(n)));
        std::ofstream(root / "sys" / ("i2c-" + std::to_string(n)) / "name") << adapter << "\n";
    }

    // The adapter goes away (a USB one unplugged): its node is removed, and what was opened of it
    // fails with ENODEV, as i2c-dev's does.
    void removeBus(int n)
    {
        const std::lock_guard guard(mutex);
        std::filesystem::remove(root / "dev" / ("i2c-" + std::to_string(n)));
        for (auto& [fd, at] : buses)
            if (at.first == n)
                goneFds.insert(fd);
    }

    // A chip at power-on: every pin an input resting at `pull`.
    Device& addDevice(int bus, int address, Kind kind, std::uint8_t pull = 0x00)
    {
        Device& d = devices[{bus, address}];
        d = Device{};
        d.kind = kind;
        d.pull = pull;
        powerOn(d);
        for (int i = 0; i < 8; ++i)
            d.pins[i] = {(pinLevels(d) >> i) & 1};
        return d;
    }

    // The chip loses power and comes back (its registers as at power-on); its pins follow.
    void reset(int bus, int address)
    {
        Device& d = devices[{bus, address}];
        powerOn(d);
        follow(d);
    }

    // A driver holds the device: /sys/bus/i2c/devices/BUS-00AA/driver names it.
    void bindDriver(int bus, int address, const std::string& driver)
    {
        devices[{bus, address}].driver = driver;
        char name[16];
        std::snprintf(name, sizeof name, "%d-%04x", bus, address);
        const auto dir = root / "busdev" / name;
        std::filesystem::create_directories(dir);
        std::filesystem::create_directories(root / "drivers" / driver);
        std::filesystem::create_symlink(root / "drivers" / driver, dir / "driver");
    }

    Device& device(int bus, int address) { return devices[{bus, address}]; }
    std::uint8_t reg(int bus, int address, std::uint8_t r) { return devices[{bus, address}].regs[r]; }

    // "1 0": pin `pin`'s levels since the chip was added.
    std::string pins(int bus, int address, int pin)
    {
        std::string text;
        for (const int l : devices[{bus, address}].pins[pin])
            text += (text.empty() ? "" : " ") + std::to_string(l);
        return text;
    }

    // The log since the last take.
    std::vector<std::string> take()
    {
        const std::lock_guard guard(mutex);
        return std::exchange(log, {});
    }

    I2cConfig config() const
    {
        I2cConfig c;
        c.devDir = (root / "dev").string();
        c.sysDir = (root / "sys").string();
        c.busDir = (root / "busdev").string();
        c.lockDir = (root / "lock").string();
        return c;
    }
    std::string bus(int n) const { return (root / "dev" / ("i2c-" + std::to_string(n))).string(); }

    int open(const std::string& path, int flags, mode_t mode) override
    {
        if (auto it = openErrno.find(path); it != openErrno.end()) {
            errno = it->second;
            return -1;
        }
        const int fd = PortSyscalls::open(path, flags, mode);
        const std::string name = std::filesystem::path(path).filename().string();
        const std::lock_guard guard(mutex);
        if (fd >= 0 && name.rfind("i2c-", 0) == 0 && std::filesystem::path(path).parent_path() == root / "dev")
            buses[fd] = {std::stoi(name.substr(4)), -1};
        return fd;
    }

    int close(int fd) override
    {
        {
            const std::lock_guard guard(mutex);
            buses.erase(fd);
            goneFds.erase(fd);
        }
        return PortSyscalls::close(fd);
    }

    int ioctl(int fd, unsigned long request, void* arg) override
    {
        // A transfer takes its time on the bus, and others' may come between two of ours.
        if (transferDelay.count() > 0)
            std::this_thread::sleep_for(transferDelay);
        const std::lock_guard guard(mutex);
        auto it = buses.find(fd);
        if (it == buses.end()) {
            errno = ENOTTY;
            return -1;
        }
        if (goneFds.count(fd)) {
            errno = ENODEV;
            return -1;
        }
        if (request == I2C_FUNCS) {
            *static_cast<unsigned long*>(arg) = funcs;
            return 0;
        }
        if (request == I2C_SLAVE) {
            const int address = static_cast<int>(reinterpret_cast<std::uintptr_t>(arg));
            if (auto d = devices.find({it->second.first, address}); d != devices.end() && !d->second.driver.empty()) {
                errno = EBUSY;
                return -1;
            }
            it->second.second = address;
            return 0;
        }
        if (request != I2C_SMBUS) {
            errno = ENOTTY;
            return -1;
        }
        auto* args = static_cast<i2c_smbus_ioctl_data*>(arg);
        char at[8];
        std::snprintf(at, sizeof at, "0x%02x", it->second.second);
        auto d = devices.find(it->second);
        if (d == devices.end()) {
            log.push_back(std::string(at) + " NACK");
            errno = ENXIO;
            return -1;
        }
        Device& dev = d->second;
        if (dev.transferErrno) {
            errno = dev.transferErrno;
            return -1;
        }
        char entry[40];
        if (dev.kind == Kind::Pcf8574) {
            if (args->size != I2C_SMBUS_BYTE) {
                errno = EIO;
                return -1;
            }
            if (args->read_write == I2C_SMBUS_WRITE) {
                dev.quasi = args->command;
                std::snprintf(entry, sizeof entry, "%s SEND 0x%02x", at, args->command);
                log.push_back(entry);
                follow(dev);
            } else {
                args->data->byte = pinLevels(dev);
                log.push_back(std::string(at) + " RECV");
            }
            return 0;
        }
        if (args->size != I2C_SMBUS_BYTE_DATA) {
            errno = EIO;
            return -1;
        }
        if (args->read_write == I2C_SMBUS_WRITE) {
            dev.regs[args->command] = args->data->byte;
            std::snprintf(entry, sizeof entry, "%s W 0x%02x=0x%02x", at, args->command, args->data->byte);
            log.push_back(entry);
            follow(dev);
        } else {
            const Map m = mapOf(dev.kind);
            std::uint8_t value = dev.regs[args->command];
            if (args->command == m.port)
                value = pinLevels(dev) ^ dev.regs[m.polarity];
            args->data->byte = value;
            std::snprintf(entry, sizeof entry, "%s R 0x%02x", at, args->command);
            log.push_back(entry);
        }
        return 0;
    }

    std::filesystem::path root;
    std::map<std::string, int> openErrno;
    unsigned long funcs = I2C_FUNC_I2C | I2C_FUNC_SMBUS_BYTE | I2C_FUNC_SMBUS_BYTE_DATA;
    std::chrono::microseconds transferDelay{0};

private:
    struct Map {
        std::uint8_t direction, polarity, port, latch;
    };
    static Map mapOf(Kind kind)
    {
        switch (kind) {
        case Kind::Mcp23008: return {0x00, 0x01, 0x09, 0x0a};
        case Kind::Mcp23017: return {0x00, 0x02, 0x12, 0x14};
        case Kind::Pca9554:
        case Kind::Pcf8574: break;
        }
        return {0x03, 0x02, 0x00, 0x01};
    }

    static void powerOn(Device& d)
    {
        d.regs.fill(0);
        d.quasi = 0xff;
        const Map m = mapOf(d.kind);
        if (d.kind == Kind::Mcp23017)
            d.regs[0x01] = 0xff;  // IODIRB
        d.regs[m.direction] = 0xff;
        if (d.kind == Kind::Pca9554)
            d.regs[m.latch] = 0xff;  // PCA9554's output register starts high
    }

    static std::uint8_t pinLevels(const Device& d)
    {
        if (d.kind == Kind::Pcf8574)
            return static_cast<std::uint8_t>(d.quasi & d.external);
        const Map m = mapOf(d.kind);
        const std::uint8_t dir = d.regs[m.direction];
        return static_cast<std::uint8_t>((d.regs[m.latch] & ~dir) | (d.pull & dir));
    }

    static void follow(Device& d)
    {
        const std::uint8_t now = pinLevels(d);
        for (int i = 0; i < 8; ++i)
            if (d.pins[i].back() != ((now >> i) & 1))
                d.pins[i].push_back((now >> i) & 1);
    }

    std::mutex mutex;
    std::map<std::pair<int, int>, Device> devices;
    std::map<int, std::pair<int, int>> buses;  // fd -> (bus, address chosen)
    std::set<int> goneFds;
    std::vector<std::string> log;
};

}  // namespace velmora
