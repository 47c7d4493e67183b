#pragma once

#include "boards/claimtimer.h"
#include "boards/portsyscalls.h"
#include "boards/relayboard.h"
#include "boards/serial/serialprotocol.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct SerialConfig {
    std::string lockDir;  // empty: defaultLockDir()
    std::chrono::milliseconds timeout{500};
    // The pause after each frame; 0 sends all frames in one write. Programs pass the board
    // name's (DefaultSerialFrameGapMs unless the user says otherwise).
    std::chrono::milliseconds frameGap{0};
    bool askState = false;  // a read asks the board (0xFF) before it falls back to the record
    // How long a silence ends the board's answer (or tells that none comes): the gaps inside one
    // answer are a USB adapter's latency (1 to 16 ms), a whole answer of eight lines takes 85 ms
    // at 9600 baud, and a network's pty (ser2net) adds its round trip.
    std::chrono::milliseconds answerQuiet{150};
};

// One serial relay board on a tty (/dev/ttyUSB0 or better /dev/serial/by-id/...). The lock and the
// state record are keyed by the device the path leads to, so that a by-id link and /dev/ttyUSB0
// are one board: velmora-serial-ttyUSB0.lock and velmora-serial-ttyUSB0.state in the lock
// directory (velmora-serial-ttyUSB0-uidUID.state, each user's own, in a lock directory every user
// may write to). A command sends frames only for the channels it switches, so that channels it
// does not name keep what they hold even when nothing is known of them; write() names them all.
// The record forgets the switched channels before their frames go out and learns them once the
// frames have left, under the lock; a missing or damaged record (none since the machine started:
// the lock directory is in /run) knows nothing, and toggling a channel nothing is known of is
// refused. The tty stays open between calls and is opened afresh after a failure. With askState,
// a read asks the board: what its answer names is the board's state (and learnt by the record);
// with no answer within config.answerQuiet the record's is given, as without it, and said
// (takeWarning). Each frame is followed by config.frameGap before anything else is sent, by us
// or by another program of ours (the pause is taken under the lock).
// A pseudo-terminal is a serial port too (socat's link=, a board behind ser2net) when it is
// reached through a link; consoles, /dev/tty, a pty named as /dev/pts/N and the terminals this
// program runs on are refused, so that frames never land on someone's screen.
class SerialRelayBoard : public RelayBoard {
public:
    SerialRelayBoard(std::string device, int channels = 8, SerialConfig config = {},
                     PortSyscalls& sys = PortSyscalls::system());
    ~SerialRelayBoard() override;
    SerialRelayBoard(const SerialRelayBoard&) = delete;
    SerialRelayBoard& operator=(const SerialRelayBoard&) = delete;

    BoardInfo info() const override;
    PortResult open() override;
    PortResult read(std::uint8_t& state, StateOrigin& origin) override;
    PortResult write(std::uint8_t state) override;
    PortResult update(const ByteChange& change, std::uint8_t& readBack) override;
    PortResult readInputs(std::uint8_t& status) override;
    PortResult readKnown(std::uint8_t& state, std::uint8_t& known, StateOrigin& origin) override;
    std::string takeWarning() override;

    // Where the record is once the board was opened (empty before).
    std::string recordPath() const;

private:
    using Body = std::function<PortResult(ClaimTimer& timer)>;

    PortResult transact(PortOperation op, const Body& body);
    PortResult openPort(PortOperation op);
    PortResult send(std::uint8_t target, std::uint8_t touched, std::uint8_t state, std::uint8_t known, ClaimTimer& timer);
    PortResult sendBytes(const std::vector<std::uint8_t>& bytes, ClaimTimer& timer);
    PortResult drain(ClaimTimer& timer, const char* what);
    PortResult askBoard(ClaimTimer& timer, std::optional<SerialStateAnswer>& answer, std::string& heard);
    PortResult readRecord(PortOperation op, std::uint8_t& state, std::uint8_t& known);
    PortResult saveRecord(std::uint8_t state, std::uint8_t known);
    std::string statePath() const;
    bool anotherWroteSince(const std::string& ours) const;
    bool newestOtherRecord(const std::string& ours, timespec& newest) const;
    PortError failure(int err, PortOperation op, const std::string& object) const;
    void close();

    std::string m_device;
    int m_channels;
    SerialConfig m_config;
    PortSyscalls& m_sys;
    std::string m_title;
    std::string m_key;  // the device the path leads to, as part of a file name: ttyUSB0
    int m_fd = -1;
    bool m_pty = false;  // the port is a pseudo-terminal's end: what was written is the peer's at once
    int m_lockFd = -1;
    std::string m_warning;
    std::string m_answerWarning;  // what the last question for the state came to; each read replaces it
    std::mutex m_mutex;
    mutable std::mutex m_keyMutex;
};

}  // namespace velmora
