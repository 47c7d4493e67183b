#pragma once

#include "boards/ftdi/ftdiboard.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace velmora {

// FT245R/FT232R chips behind the FtdiUsb seam, as the chip behaves in asynchronous bit-bang mode:
// SET_BITMODE makes the masked pins outputs driven from the output latch, a byte written in
// bit-bang mode goes to the latch whatever the mask, and pins that are inputs show what the board
// pulls them to. Every call is logged ("find", "open 1/2", "pins", "mode ff bitbang", "write 05",
// "close", "give back 1/2"), and every level the pins take, so that a test sees a flicker; ftdi_sio
// is bound to a chip until an open takes it, and bound again by the giveBack() of who took it.
class FakeFtdi {
public:
    struct Chip {
        int bus = 1;
        int address = 2;
        std::string serial;
        std::string description = "FT245R USB FIFO";
        std::string problem;     // its strings cannot be read
        int problemErrno = EACCES;
        bool plugged = true;
        int openErrno = 0;       // open fails so
        std::string openWhy;
        int transferErrno = 0;   // every request after the open fails so
        bool sio = true;         // ftdi_sio is bound to its interface
        // The chip itself.
        bool bitbang = false;
        std::uint8_t mask = 0;
        std::uint8_t latch = 0xFF;       // unknown after power-on: all ones, so that a wrong order shows
        std::uint8_t inputLevel = 0x00;  // what the relay drivers pull pins that are inputs to
        std::uint8_t held = 0;           // pins the board holds at a level whatever is driven
        std::uint8_t heldLevel = 0;
        std::vector<std::uint8_t> levels;  // every level the pins took, the first as plugged in

        std::uint8_t pins() const
        {
            const std::uint8_t driven = bitbang ? static_cast<std::uint8_t>((latch & mask) | (inputLevel & ~mask)) : inputLevel;
            return static_cast<std::uint8_t>((driven & ~held) | (heldLevel & held));
        }
        void note()
        {
            if (levels.empty() || levels.back() != pins())
                levels.push_back(pins());
        }
        // The most times any one pin changed since it was plugged in.
        int mostChanges() const
        {
            int most = 0;
            for (int bit = 0; bit < 8; ++bit) {
                int changes = 0;
                for (std::size_t i = 1; i < levels.size(); ++i)
                    changes += ((levels[i] ^ levels[i - 1]) >> bit) & 1;
                most = std::max(most, changes);
            }
            return most;
        }
    };

    FakeFtdi()
    {
        char pattern[] = "/tmp/velmora-ftdi-XXXXXX";
        lockDir = ::mkdtemp(pattern);
    }
    ~FakeFtdi() { std::filesystem::remove_all(lockDir); }

    Chip& plug(const std::string& serial, int address = 0)
    {
        auto chip = std::make_shared<Chip>();
        chip->serial = serial;
        chip->address = address ? address : nextAddress++;
        chip->note();
        chips.push_back(chip);
        return *chip;
    }
    // Unplugged and plugged in again: a new address, the chip as after power-on.
    void replug(Chip& chip)
    {
        chip.address = nextAddress++;
        chip.bitbang = false;
        chip.mask = 0;
        chip.latch = 0xFF;
        chip.note();
    }

    FtdiConfig config()
    {
        FtdiConfig c;
        c.lockDir = lockDir;
        c.timeout = std::chrono::milliseconds(300);
        c.usb = [this] { return std::make_unique<Usb>(*this); };
        return c;
    }

    void note(std::string line)
    {
        ++calls;
        if (logging)
            log.push_back(std::move(line));
    }

    std::string takeLog()
    {
        std::string text;
        for (const std::string& line : log)
            text += (text.empty() ? "" : "; ") + line;
        log.clear();
        return text;
    }

    std::string lockDir;
    std::vector<std::shared_ptr<Chip>> chips;
    std::vector<std::string> log;
    bool logging = true;  // off: calls are counted only (benchmarks)
    long calls = 0;
    int findErrno = 0;
    int nextAddress = 2;

private:
    class Usb : public FtdiUsb {
    public:
        explicit Usb(FakeFtdi& bus) : m_bus(bus) {}
        int find(std::vector<FtdiChip>& found, std::string& why) override
        {
            m_bus.note("find");
            if (m_bus.findErrno) {
                why = "libusb_get_device_list() failed";
                return m_bus.findErrno;
            }
            for (const auto& c : m_bus.chips)
                if (c->plugged)
                    found.push_back({c->bus, c->address, c->problem.empty() ? c->serial : std::string(),
                                     c->problem.empty() ? c->description : std::string(), "FTDI", c->problem,
                                     c->problem.empty() ? 0 : c->problemErrno});
            return 0;
        }
        int open(int bus, int address, std::string& why) override
        {
            m_bus.note("open " + std::to_string(bus) + "/" + std::to_string(address));
            for (const auto& c : m_bus.chips)
                if (c->plugged && c->bus == bus && c->address == address) {
                    if (c->openErrno) {
                        why = c->openWhy;
                        return c->openErrno;
                    }
                    m_chip = c;
                    if (c->sio) {
                        c->sio = false;
                        m_taken.push_back(c);
                    }
                    return 0;
                }
            why = "device not found";
            return ENODEV;
        }
        int readPins(std::uint8_t& pins, std::string& why) override
        {
            m_bus.note("pins");
            if (const int err = failing(why))
                return err;
            pins = m_chip->pins();
            return 0;
        }
        int setBitmode(std::uint8_t mask, std::uint8_t mode, std::string& why) override
        {
            char line[32];
            std::snprintf(line, sizeof line, "mode %02x %s", mask, mode == FtdiModeBitbang ? "bitbang" : "reset");
            m_bus.note(line);
            if (const int err = failing(why))
                return err;
            m_chip->bitbang = mode == FtdiModeBitbang;
            m_chip->mask = mask;
            m_chip->note();
            return 0;
        }
        int write(std::uint8_t byte, std::string& why) override
        {
            char line[16];
            std::snprintf(line, sizeof line, "write %02x", byte);
            m_bus.note(line);
            if (const int err = failing(why))
                return err;
            if (m_chip->bitbang)
                m_chip->latch = byte;
            m_chip->note();
            return 0;
        }
        void close() override
        {
            if (m_chip)
                m_bus.note("close");
            m_chip.reset();
        }
        void giveBack() override
        {
            for (const auto& c : m_taken) {
                m_bus.note("give back " + std::to_string(c->bus) + "/" + std::to_string(c->address));
                c->sio = true;
            }
            m_taken.clear();
        }

    private:
        int failing(std::string& why)
        {
            if (!m_chip->plugged) {
                why = "usb bulk write failed";
                return ENODEV;
            }
            if (m_chip->transferErrno)
                why = "usb transfer failed";
            return m_chip->transferErrno;
        }

        FakeFtdi& m_bus;
        std::shared_ptr<Chip> m_chip;
        std::vector<std::shared_ptr<Chip>> m_taken;
    };
};

}  // namespace velmora
