#pragma once

#include "boards/boardname.h"
#include "boards/eventinputs.h"
#include "portio.h"

#include <cstdint>
#include <memory>
#include <string>

namespace velmora {

// The mask of a board's channels: 1..channels.
constexpr std::uint8_t channelMask(int channels) { return static_cast<std::uint8_t>((1u << channels) - 1); }

// What a board is, for sentences, lists and Home Assistant.
struct BoardInfo {
    BoardKind kind = BoardKind::Parallel;
    std::string name;     // as written: "lpt1", "hid:VLM01", "serial:/dev/ttyUSB0", "sim"
    std::string title;    // for sentences: "LPT 1", "USB relay board VLM01", "simulated board sim"
    std::string model;    // for Home Assistant's device: "USB HID relay board (USBRelay4)"
    std::string serial;   // a HID board's serial (hidSerialText), else empty
    std::string device;   // what it is reached through: /dev/parport0, /dev/hidraw3, /dev/ttyUSB0, a file
    int channels = 8;     // 0 while a HID board has not been found yet (its name tells the count)
    bool readsBack = true;   // false: read() gives what our programs last wrote, not what the board holds
    bool hasInputs = false;  // the parallel port's five input lines
    bool simulated = false;  // no relay anywhere: the state lives in a file
    bool found = true;       // false until a board that is looked for (HID) has been found once
    // The relays keep their state only while a program holds the board (GPIO lines: the kernel
    // lets go of a line with the process that requested it, and the line's level with it).
    bool heldWhileOpen = false;
};

// Where a state that read() gives comes from.
enum class StateOrigin {
    Board,        // read from the board (or, simulated, from the file that is the board)
    LastWritten,  // the board cannot report: what our programs last wrote to it
    Unknown,      // the board cannot report and nothing of ours has written to it since start-up
};

// One relay board of 1..8 channels. Channel n is bit n-1 of a state byte; bits beyond the board's
// channels are 0 in what it gives and ignored in what it takes. Every call is one transaction
// with our other programs kept out (a lock file per board), bounded in time (about half a
// second), and finds and opens the board when it is not open yet, so that a board that was
// unplugged is found again on a later call. Errors name the board (PortError::board, or the
// parallel port's address) and are DeviceGone for a board that is not plugged in. Calls on one
// object take turns; info() may be called from any thread at any time.
class RelayBoard {
public:
    virtual ~RelayBoard() = default;

    virtual BoardInfo info() const = 0;

    // Finds and opens the board now (every transaction does it too when needed): after success,
    // info() tells its channels and serial.
    virtual PortResult open() = 0;
    // What the board holds; `origin` says where that comes from.
    virtual PortResult read(std::uint8_t& state, StateOrigin& origin) = 0;
    // Sets all channels to `state`.
    virtual PortResult write(std::uint8_t state) = 0;
    // Reads the state, writes change(state) and reads it back as one transaction; `readBack` is
    // what the board holds after it (for a board that cannot report, what was written).
    virtual PortResult update(const ByteChange& change, std::uint8_t& readBack) = 0;
    // The parallel port's status register (its five input lines); other boards fail with NoPort.
    virtual PortResult readInputs(std::uint8_t& status) = 0;
    // Input lines of this board's chip that tell of their changes (GPIO), apart from its relays;
    // nothing is requested until its open(). Null where the board has none such.
    virtual std::unique_ptr<EventInputs> eventInputs(const EventInputSettings&) { return nullptr; }

    // read(), and which channels the state tells of (`known`; 0 where it is unknown): a board that
    // cannot report may know some channels and not others.
    virtual PortResult readKnown(std::uint8_t& state, std::uint8_t& known, StateOrigin& origin);
    // What the last call did that its success does not say (a record that could not be saved), as
    // a sentence; empty when nothing. Taken once.
    virtual std::string takeWarning() { return {}; }
};

// The failure of a board that has no input lines.
PortError noInputs(const BoardInfo& info);

// A board's failure from the system's errno: its kind and reason, the board and the file named.
// Hints are each board's own.
PortError boardError(int err, PortOperation op, const std::string& board, const std::string& object);

}  // namespace velmora
