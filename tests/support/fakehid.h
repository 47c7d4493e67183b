#pragma once

#include "boards/hid/hidboard.h"
#include "boards/portsyscalls.h"

#include <sys/ioctl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace velmora {

// HID relay boards in a throw-away /sys/class/hidraw and /dev: each board a uevent as the kernel
// writes it and a plain file for its node. The feature-report ioctls are answered here as a board
// answers them (serial in bytes 0-4, relays in byte 7, the four commands), opens, flocks and closes
// are real, and every request is logged: "GET hidraw0", "SET hidraw0 ff 03".
class FakeHid : public PortSyscalls {
public:
    struct Board {
        std::string serial;  // up to five bytes
        int channels = 8;
        std::uint8_t state = 0;
        bool plugged = true;
        int answerBytes = 9;   // what a GET gives back, report id included
        bool silent = false;   // never answers: the request sleeps until a signal
        int setErrno = 0;      // a SET fails with this
        int generation = 0;    // a new one at every plug-in: descriptors of an earlier one fail
    };

    FakeHid()
    {
        char pattern[] = "/tmp/velmora-hid-XXXXXX";
        root = ::mkdtemp(pattern);
        std::filesystem::create_directories(root / "sys");
        std::filesystem::create_directories(root / "dev");
        std::filesystem::create_directories(root / "lock");
    }
    ~FakeHid() override { std::filesystem::remove_all(root); }

    // Plugs a board in as hidrawN; `name` is what the kernel calls it. Plugged into USB port n+1
    // of bus 1 unless `port` says another (its sysfs path runs through 1-PORT/1-PORT:1.0, as a
    // USB device's does); a port below 0 is no USB port at all (a board made with uhid).
    Board& plug(int n, const std::string& serial, int channels = 8, std::string name = {}, unsigned vendor = 0x16c0,
                unsigned product = 0x05df, int port = 0)
    {
        if (name.empty())
            name = "www.dcttech.com USBRelay" + std::to_string(channels);
        const std::string node = "hidraw" + std::to_string(n);
        char id[64], dir[64];
        std::snprintf(id, sizeof id, "0003:%08X:%08X", vendor, product);
        std::snprintf(dir, sizeof dir, "0003:%04X:%04X.%04X", vendor, product, n + 1);
        const int usb = port ? port : n + 1;
        const std::string at = "1-" + std::to_string(usb);
        const std::filesystem::path device = usb < 0 ? root / "sys/devices/virtual/misc/uhid" / dir
                                                     : root / "sys/devices/pci0000:00/0000:00:14.0/usb1" / at / (at + ":1.0") / dir;
        std::filesystem::create_directories(device);
        std::filesystem::create_directories(root / "sys" / node);
        std::filesystem::create_directory_symlink(device, root / "sys" / node / "device");
        devices[n] = device;
        std::ofstream uevent(device / "uevent");
        uevent << "DRIVER=hid-generic\nHID_ID=" << id << "\nHID_NAME=" << name << "\n";
        if (usb > 0)
            uevent << "HID_PHYS=usb-0000:00:14.0-" << usb << "/input0\n";
        uevent << "HID_UNIQ=\nMODALIAS=hid:b0003g0001v000016C0p000005DF\n";
        std::ofstream(root / "dev" / node);
        Board& board = boards[dev(n)];
        const int generation = board.generation + 1;
        board = Board{serial, channels};
        board.generation = generation;
        return board;
    }

    void unplug(int n)
    {
        std::filesystem::remove_all(root / "sys" / ("hidraw" + std::to_string(n)));
        std::filesystem::remove_all(devices[n]);
        std::filesystem::remove(root / "dev" / ("hidraw" + std::to_string(n)));
        boards[dev(n)].plugged = false;
    }

    std::string dev(int n) const { return (root / "dev" / ("hidraw" + std::to_string(n))).string(); }
    std::string lock(const std::string& serial) const { return (root / "lock" / ("velmora-hid-" + serial + ".lock")).string(); }

    HidConfig config() const
    {
        HidConfig c;
        c.sysRoot = (root / "sys").string();
        c.devDir = (root / "dev").string();
        c.lockDir = (root / "lock").string();
        c.timeout = std::chrono::milliseconds(200);
        return c;
    }

    int open(const std::string& path, int flags, mode_t mode) override
    {
        if (auto it = openErrno.find(path); it != openErrno.end()) {
            errno = it->second;
            return -1;
        }
        const int fd = PortSyscalls::open(path, flags, mode);
        if (fd >= 0) {
            paths[fd] = path;
            if (auto it = boards.find(path); it != boards.end())
                generations[fd] = it->second.generation;
        }
        return fd;
    }

    int close(int fd) override
    {
        paths.erase(fd);
        generations.erase(fd);
        return PortSyscalls::close(fd);
    }

    int ioctl(int fd, unsigned long request, void* arg) override
    {
        const std::string path = paths[fd];
        const std::string node = std::filesystem::path(path).filename().string();
        auto* buf = static_cast<std::uint8_t*>(arg);
        const bool get = request == HIDIOCGFEATURE(9), set = request == HIDIOCSFEATURE(9);
        if (!get && !set) {
            errno = ENOTTY;
            return -1;
        }
        auto it = boards.find(path);
        if (it == boards.end() || !it->second.plugged || generations[fd] != it->second.generation) {
            log.push_back((get ? "GET " : "SET ") + node + " gone");
            errno = ENODEV;
            return -1;
        }
        Board& board = it->second;
        if (board.silent) {
            log.push_back((get ? "GET " : "SET ") + node + " unanswered");
            const timespec limit{3, 0};
            if (::ppoll(nullptr, 0, &limit, nullptr) == 0)
                errno = ETIME;  // a lost time limit fails the test instead of hanging it
            return -1;
        }
        if (get) {
            log.push_back("GET " + node);
            std::uint8_t report[9] = {0};
            for (std::size_t i = 0; i < 5 && i < board.serial.size(); ++i)
                report[1 + i] = static_cast<std::uint8_t>(board.serial[i]);
            report[8] = board.state;
            std::copy(report, report + 9, buf);
            return board.answerBytes;
        }
        char text[32];
        std::snprintf(text, sizeof text, "SET %s %02x %02x", node.c_str(), buf[1], buf[2]);
        log.push_back(text);
        if (board.setErrno) {
            errno = board.setErrno;
            return -1;
        }
        const std::uint8_t mask = static_cast<std::uint8_t>((1u << board.channels) - 1);
        const int n = buf[2];
        switch (buf[1]) {
        case 0xFE: board.state = mask; break;
        case 0xFC: board.state = 0; break;
        case 0xFF: if (n >= 1 && n <= board.channels) board.state |= std::uint8_t(1u << (n - 1)); break;
        case 0xFD: if (n >= 1 && n <= board.channels) board.state &= std::uint8_t(~(1u << (n - 1))); break;
        default: break;
        }
        return 9;
    }

    // The requests since the last call, then forgotten.
    std::vector<std::string> take()
    {
        std::vector<std::string> taken;
        taken.swap(log);
        return taken;
    }

    int openFiles() const { return static_cast<int>(paths.size()); }

    std::filesystem::path root;
    std::map<std::string, Board> boards;    // by node path
    std::map<std::string, int> openErrno;   // path -> errno
    std::map<int, std::filesystem::path> devices;  // each node's HID device in sysfs
    std::vector<std::string> log;

private:
    std::map<int, std::string> paths;
    std::map<int, int> generations;
};

}  // namespace velmora
