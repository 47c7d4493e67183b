// The real FTDI chip: libftdi1 on the machine's USB. Kept thin; what the board does with the chip
// lives in ftdiboard.cpp, where tests reach it.
#include "boards/ftdi/ftdiusb.h"

#include <ftdi.h>
#include <libusb.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

namespace velmora {

namespace {

namespace fs = std::filesystem;

std::string usbNode(int bus, int address)
{
    char path[32];
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", bus, address);
    return path;
}

// Why the chip's USB node cannot be opened, as the system says: libftdi keeps only its own words.
int nodeErrno(int bus, int address)
{
    const int fd = ::open(usbNode(bus, address).c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    return errno == ENOENT ? ENODEV : errno;
}

std::string firstLine(const fs::path& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The processes that have `path` open: "process 1234 (screen)", or empty.
std::string holders(const std::string& path)
{
    std::string found;
    std::error_code ec;
    for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
        const std::string pid = proc->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid()))
            continue;
        std::error_code fdEc;
        for (fs::directory_iterator fd(proc->path() / "fd", fdEc), fdEnd; !fdEc && fd != fdEnd; fd.increment(fdEc)) {
            std::error_code linkEc;
            if (fs::read_symlink(fd->path(), linkEc) == path) {
                found += (found.empty() ? "" : ", ") + std::string("process ") + pid + " (" + firstLine(proc->path() / "comm") + ")";
                break;
            }
        }
    }
    return found;
}

// The chip's directory in sysfs (/sys/bus/usb/devices/1-2), or empty.
fs::path sysfsDevice(int bus, int address)
{
    std::error_code ec;
    for (fs::directory_iterator dev("/sys/bus/usb/devices", ec), end; !ec && dev != end; dev.increment(ec))
        if (firstLine(dev->path() / "busnum") == std::to_string(bus) && firstLine(dev->path() / "devnum") == std::to_string(address))
            return dev->path();
    return {};
}

// The driver bound to the chip's first interface ("ftdi_sio"), or empty.
std::string driverOf(int bus, int address)
{
    const fs::path dev = sysfsDevice(bus, address);
    if (dev.empty())
        return {};
    std::error_code ec;
    const fs::path driver = fs::read_symlink(dev / (dev.filename().string() + ":1.0") / "driver", ec);
    return ec ? std::string() : driver.filename().string();
}

// The tty ftdi_sio made of the chip (/dev/ttyUSB0), when it is bound to it.
std::string ttyOf(int bus, int address)
{
    const fs::path dev = sysfsDevice(bus, address);
    if (dev.empty())
        return {};
    std::error_code ec;
    for (fs::directory_iterator intf(dev, ec), end; !ec && intf != end; intf.increment(ec)) {
        if (intf->path().filename().string().find(':') == std::string::npos)
            continue;
        std::error_code ttyEc;
        for (fs::directory_iterator tty(intf->path(), ttyEc), ttyEnd; !ttyEc && tty != ttyEnd; tty.increment(ttyEc))
            if (tty->path().filename().string().rfind("ttyUSB", 0) == 0)
                return "/dev/" + tty->path().filename().string();
    }
    return {};
}

class LibFtdiUsb : public FtdiUsb {
public:
    LibFtdiUsb() : m_ctx(ftdi_new()) {}
    ~LibFtdiUsb() override
    {
        giveBack();
        if (m_ctx)
            ftdi_free(m_ctx);
    }
    LibFtdiUsb(const LibFtdiUsb&) = delete;
    LibFtdiUsb& operator=(const LibFtdiUsb&) = delete;

    int find(std::vector<FtdiChip>& chips, std::string& why) override
    {
        if (!m_ctx)
            return noContext(why);
        ftdi_device_list* list = nullptr;
        const int n = ftdi_usb_find_all(m_ctx, &list, FtdiVendor, FtdiProduct);
        if (n < 0) {
            why = ftdi_get_error_string(m_ctx);
            std::error_code ec;
            return fs::exists("/dev/bus/usb", ec) ? EIO : ENODEV;
        }
        for (ftdi_device_list* at = list; at; at = at->next) {
            FtdiChip chip;
            chip.bus = libusb_get_bus_number(at->dev);
            chip.address = libusb_get_device_address(at->dev);
            // The kernel keeps the strings it read at enumeration where every user may read them; a
            // chip's own node is asked only where sysfs has none (and may refuse: it is root's
            // unless a udev rule gave it).
            if (const fs::path dev = sysfsDevice(chip.bus, chip.address); !dev.empty()) {
                chip.manufacturer = firstLine(dev / "manufacturer");
                chip.description = firstLine(dev / "product");
                chip.serial = firstLine(dev / "serial");
            } else {
                char manufacturer[128] = {}, description[128] = {}, serial[128] = {};
                if (ftdi_usb_get_strings(m_ctx, at->dev, manufacturer, sizeof manufacturer, description, sizeof description,
                                         serial, sizeof serial) < 0) {
                    const int err = nodeErrno(chip.bus, chip.address);
                    chip.problem = usbNode(chip.bus, chip.address) + ": " + (err ? std::strerror(err) : ftdi_get_error_string(m_ctx));
                    chip.problemErrno = err ? err : EIO;
                }
                chip.manufacturer = manufacturer;
                chip.description = description;
                chip.serial = serial;
            }
            chips.push_back(std::move(chip));
        }
        ftdi_list_free(&list);
        std::sort(chips.begin(), chips.end(),
                  [](const FtdiChip& a, const FtdiChip& b) { return a.bus != b.bus ? a.bus < b.bus : a.address < b.address; });
        return 0;
    }

    int open(int bus, int address, std::string& why) override
    {
        if (!m_ctx)
            return noContext(why);
        close();
        // Taking the interface from ftdi_sio would hang up a terminal someone has open on it.
        if (const std::string tty = ttyOf(bus, address); !tty.empty())
            if (const std::string who = holders(tty); !who.empty()) {
                why = tty + " is open in " + who;
                return EBUSY;
            }
        ftdi_set_interface(m_ctx, INTERFACE_A);
        // libftdi detaches ftdi_sio from this interface alone (other FTDI chips never lose their
        // ttys) and leaves it detached after ftdi_usb_close(); giveBack() attaches it again. Only
        // what we took is given back: a driver another program of ours detached is its to return.
        const bool bound = driverOf(bus, address) == "ftdi_sio";
        m_ctx->module_detach_mode = AUTO_DETACH_SIO_MODULE;
        // A request answers within a millisecond or two; one that does not gives up in half a second.
        m_ctx->usb_read_timeout = 500;
        m_ctx->usb_write_timeout = 500;
        // Every open the same: libftdi would otherwise set the baud rate of its open for the
        // bit-bang mode of the last (a rate that moves no pin, but a different request).
        m_ctx->bitbang_enabled = 0;
        const int r = ftdi_usb_open_bus_addr(m_ctx, static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(address));
        if (r == 0) {
            m_open = true;
            m_bus = bus;
            m_address = address;
            if (bound)
                m_taken.emplace_back(bus, address);
            return 0;
        }
        why = ftdi_get_error_string(m_ctx);
        switch (r) {
        case -3: return ENODEV;  // not there (any more)
        case -4: {               // libusb_open() failed
            const int err = nodeErrno(bus, address);
            why = usbNode(bus, address) + ": " + std::strerror(err ? err : EIO);
            return err ? err : EIO;
        }
        case -5: {  // the interface could not be claimed
            const std::string who = holders(usbNode(bus, address));
            why = who.empty() ? "its USB interface is claimed by another program or driver" : usbNode(bus, address) + " is open in " + who;
            return EBUSY;
        }
        case -8: return EACCES;
        default: return gone(bus, address) ? ENODEV : EIO;
        }
    }

    int readPins(std::uint8_t& pins, std::string& why) override
    {
        unsigned char value = 0;
        if (ftdi_read_pins(m_ctx, &value) < 0)
            return failed(why);
        pins = value;
        return 0;
    }

    int setBitmode(std::uint8_t mask, std::uint8_t mode, std::string& why) override
    {
        return ftdi_set_bitmode(m_ctx, mask, mode) < 0 ? failed(why) : 0;
    }

    int write(std::uint8_t byte, std::string& why) override
    {
        const unsigned char buf[1] = {byte};
        return ftdi_write_data(m_ctx, buf, 1) != 1 ? failed(why) : 0;
    }

    void close() override
    {
        if (m_open)
            ftdi_usb_close(m_ctx);
        m_open = false;
    }

    void giveBack() override
    {
        close();
        if (m_taken.empty())
            return;
        libusb_context* usb = nullptr;
        if (libusb_init(&usb) != 0)
            return;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(usb, &list);
        for (ssize_t i = 0; i < n; ++i) {
            const std::pair<int, int> at{libusb_get_bus_number(list[i]), libusb_get_device_address(list[i])};
            if (std::find(m_taken.begin(), m_taken.end(), at) == m_taken.end())
                continue;
            libusb_device_handle* handle = nullptr;
            if (libusb_open(list[i], &handle) == 0) {
                // Fails harmlessly where a driver is bound again already, or another program of
                // ours holds the interface now (it finds it without ftdi_sio, as we did).
                libusb_attach_kernel_driver(handle, 0);
                libusb_close(handle);
            }
        }
        if (n >= 0)
            libusb_free_device_list(list, 1);
        libusb_exit(usb);
        m_taken.clear();
    }

private:
    static int noContext(std::string& why)
    {
        why = "libftdi1 could not set up (out of memory or no USB)";
        return EIO;
    }
    static bool gone(int bus, int address) { return nodeErrno(bus, address) == ENODEV; }
    int failed(std::string& why)
    {
        why = ftdi_get_error_string(m_ctx);
        return m_open && gone(m_bus, m_address) ? ENODEV : EIO;
    }

    ftdi_context* m_ctx = nullptr;
    std::vector<std::pair<int, int>> m_taken;  // (bus, address) whose ftdi_sio we detached
    bool m_open = false;
    int m_bus = 0;
    int m_address = 0;
};

}  // namespace

std::unique_ptr<FtdiUsb> systemFtdiUsb() { return std::make_unique<LibFtdiUsb>(); }

}  // namespace velmora
