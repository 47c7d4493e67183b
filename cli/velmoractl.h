#pragma once

#include "boards/boardname.h"
#include "boards/ftdi/ftdiusb.h"
#include "boards/daemon/daemonlink.h"
#include "boards/gpio/gpioboard.h"
#include "boards/hid/hidboard.h"
#include "boards/i2c/i2cboard.h"
#include "boards/parallel/linuxportio.h"
#include "portio.h"
#include "boards/relayboard.h"
#include "relaycommand.h"

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::ctl {

enum ExitCode { Ok = 0, PortFailure = 1, UsageError = 2 };

// What velmoractl needs from the outside world, so that tests can run it on an in-memory port or
// board. The members after `err` may be left empty: list then looks at nothing of the machine's
// (no HID relay board, no parallel-port drivers), and a board is opened on the machine.
struct Environment {
    std::function<std::unique_ptr<PortIo>(const PortTarget&)> openPort;
    std::function<std::vector<KernelPort>()> listPorts;
    // Why a --port device is no ppdev device, or empty.
    std::function<std::string(const std::string&)> checkDevice;
    // Waits a pulse's length (or a pause between tries); returns the signal that ended it early, or 0.
    std::function<int(std::chrono::milliseconds)> wait;
    std::ostream& out;
    std::ostream& err;
    // A board that is no parallel port (hid, serial, sim), not yet opened.
    std::function<std::unique_ptr<RelayBoard>(const BoardName&)> openBoard = {};
    // The HID relay boards plugged in (list).
    std::function<std::vector<HidBoardFound>()> listHidBoards = {};
    // Whether the kernel's parallel-port drivers are loaded: /proc/sys/dev/parport exists (list).
    std::function<bool()> parportLoaded = {};
    // The time, for how long a pulse's end is tried; empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> now = {};
    // The GPIO chips (list); empty: none looked for.
    std::function<std::vector<GpioChipFound>()> listGpioChips = {};
    // The I2C buses (list); empty: none looked for.
    std::function<std::vector<I2cBusFound>()> listI2cBuses = {};
    // The way to a running velmorad (its local socket); empty: none is looked for. A board it
    // serves is switched through it, every other directly.
    std::function<std::optional<DaemonLink>()> daemon = {};
    // A board whose GPIO lines stay held between calls (--hold); empty: openBoard.
    std::function<std::unique_ptr<RelayBoard>(const BoardName&)> openHeldBoard = {};
    // The FTDI chips (list); empty: none looked for.
    std::function<std::vector<FtdiChip>()> listFtdiChips = {};
};

// Runs one velmoractl command line (without the program name) and returns its exit status.
int run(const std::vector<std::string>& args, Environment& env);

// The real thing: ppdev or /dev/port, the kernel's port list, the boards plugged in (GPIO lines
// taken only for a command's own length: see GpioConfig::hold), a wait that
// any signal ends which would end the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM,
// SIGPIPE, ...). Those signals are held back during the whole command, so that none can leave a
// transaction half done or a pulse's relay on.
int runOnSystem(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace velmora::ctl
