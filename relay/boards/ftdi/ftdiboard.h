#pragma once

#include "boards/claimtimer.h"
#include "boards/ftdi/ftdiusb.h"
#include "boards/portsyscalls.h"
#include "boards/relayboard.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {

struct FtdiConfig {
    std::string lockDir;  // empty: defaultLockDir()
    // Our other programs' turn at the board; each USB request is bounded by libusb's own timeout
    // (half a second in libftdiusb.cpp), as a USB request cannot be interrupted.
    std::chrono::milliseconds timeout{500};
    // The chip's USB; empty: systemFtdiUsb(). Tests put a chip of their own here.
    std::function<std::unique_ptr<FtdiUsb>()> usb;
};

// The FTDI chips plugged in (0403:6001), each with its serial and description or why they could
// not be read; `problem` says why none could be looked for.
std::vector<FtdiChip> listFtdiChips(const FtdiConfig& config = {}, std::string* problem = nullptr);

// The title of an FTDI board in sentences.
std::string ftdiBoardTitle(const std::string& serial);

// A relay board on the eight data pins D0..D7 of an FT245R or FT232R in asynchronous bit-bang
// mode: channel n is pin n-1, driven high while the relay is on, and the state is the pins read
// back (READ_PINS). Found by its USB serial, or with none given the only such chip plugged in,
// whose serial it then keeps. Every call is one transaction: the chip is looked for, our lock
// file velmora-ftdi-SERIAL.lock taken, its interface claimed and let go again at the end, so that
// our other programs can take their turn. The kernel's ftdi_sio is detached from that interface
// alone at the first call and attached again when the board object ends (a command of
// velmoractl, the window's or the daemon's life), not at every call: a daemon's reads would
// otherwise have the kernel bind the chip, make its tty and log it once a poll. Only the pins of
// the board's channels are made outputs.
//
// Going into bit-bang mode without a flicker: SET_BITMODE makes the masked pins outputs driven
// from the chip's output latch, and a byte written in bit-bang mode goes to that latch whether
// its pins are outputs or not. A chip that is not in bit-bang mode yet (just plugged in, or reset)
// has its pins as inputs and an unknown latch, so it first goes into bit-bang mode with every pin
// an input, takes the wanted byte into its latch, and only then makes the pins outputs. A chip we
// already drive holds the latch its pins show: going into input mode would let go of the relays
// for a moment, so its mode is set with the outputs at once and the byte written after. Which of
// the two a chip is, is kept in a marker file beside the lock (velmora-ftdi-SERIAL.bitbang-BUS-ADDR):
// the kernel gives a chip a new address each time it is plugged in, and /run is empty after a
// boot. Reading never changes the chip's mode.
class FtdiRelayBoard : public RelayBoard {
public:
    FtdiRelayBoard(std::string serial, int channels, FtdiConfig config = {}, PortSyscalls& sys = PortSyscalls::system());
    ~FtdiRelayBoard() override;
    FtdiRelayBoard(const FtdiRelayBoard&) = delete;
    FtdiRelayBoard& operator=(const FtdiRelayBoard&) = delete;

    BoardInfo info() const override;
    PortResult open() override;
    PortResult read(std::uint8_t& state, StateOrigin& origin) override;
    PortResult write(std::uint8_t state) override;
    PortResult update(const ByteChange& change, std::uint8_t& readBack) override;
    PortResult readInputs(std::uint8_t& status) override;

private:
    using Body = std::function<PortResult(std::uint8_t pins)>;

    PortResult transact(PortOperation op, const Body& body);
    PortResult find(PortOperation op, FtdiChip& chip);
    PortResult drive(PortOperation op, std::uint8_t target, std::uint8_t& readBack);
    PortError failure(int err, PortOperation op, const std::string& why) const;
    PortError gone(PortOperation op) const;
    void adopt(const FtdiChip& chip);
    std::string key() const;
    std::string title() const;
    std::uint8_t mask() const { return channelMask(m_channels); }

    FtdiConfig m_config;
    PortSyscalls& m_sys;
    std::unique_ptr<FtdiUsb> m_usb;
    std::string m_serial;  // looked for; empty until the only chip is found
    bool m_bound = false;  // found once
    int m_channels = 8;
    FtdiChip m_chip;       // where it is now
    int m_lockFd = -1;
    std::string m_lockKey;

    std::mutex m_mutex;
    mutable std::mutex m_infoMutex;
    BoardInfo m_info;
};

}  // namespace velmora
