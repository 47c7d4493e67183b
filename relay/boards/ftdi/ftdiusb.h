#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

// The USB id of the FT245R and FT232R (and of every FTDI chip of their family left at its maker's
// default id).
inline constexpr unsigned FtdiVendor = 0x0403;
inline constexpr unsigned FtdiProduct = 0x6001;
// libftdi's mode numbers, as the chip takes them in SET_BITMODE.
inline constexpr std::uint8_t FtdiModeReset = 0x00, FtdiModeBitbang = 0x01;

// An FTDI chip plugged in, as its USB descriptors tell.
struct FtdiChip {
    int bus = 0;
    int address = 0;
    std::string serial;        // the USB serial string, e.g. "A50285BI"; empty when it has none
    std::string description;   // the product string, e.g. "FT245R USB FIFO"
    std::string manufacturer;  // "FTDI"
    std::string problem;       // why the strings could not be read, e.g. "/dev/bus/usb/001/004: Permission denied"
    int problemErrno = 0;      // its kind: EACCES, EIO, ...
};

// The few calls of libftdi1 that an FTDI relay board needs, so that tests can put a chip of their
// own behind them. Each returns 0 or an errno value saying what kind of failure it was (EACCES,
// EBUSY, ENODEV, ETIMEDOUT, EIO), with libftdi's own words in `why`. One chip open at a time.
class FtdiUsb {
public:
    virtual ~FtdiUsb() = default;
    // The chips with our USB id (ftdi_usb_find_all, ftdi_usb_get_strings), in bus and address order.
    virtual int find(std::vector<FtdiChip>& chips, std::string& why) = 0;
    // Claims the chip's interface, detaching the kernel's ftdi_sio from that interface alone if it
    // is bound there (a terminal open on its tty: EBUSY, naming who). A chip another program
    // holds fails with EBUSY.
    virtual int open(int bus, int address, std::string& why) = 0;
    virtual int readPins(std::uint8_t& pins, std::string& why) = 0;
    virtual int setBitmode(std::uint8_t mask, std::uint8_t mode, std::string& why) = 0;
    virtual int write(std::uint8_t byte, std::string& why) = 0;
    // Lets go of the interface; ftdi_sio stays detached, so that a daemon's reads do not make the
    // kernel bind it again and again.
    virtual void close() = 0;
    // Attaches ftdi_sio again to every interface this object detached it from (the board object's
    // end): the chip's tty is back for whoever wants it.
    virtual void giveBack() = 0;
};

// libftdi1 on the machine's USB (relay/boards/ftdi/libftdiusb.cpp, linked by the programs that
// drive FTDI boards); a program built without it gets one whose every call says so (ENOSYS).
std::unique_ptr<FtdiUsb> systemFtdiUsb();

}  // namespace velmora
