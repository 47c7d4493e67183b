#pragma once

#include "boards/claimtimer.h"
#include "boards/portsyscalls.h"
#include "boards/relayboard.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {

// Relay boards behind a USB-serial chip (CH340 and the like): 9600 baud, 8N1, raw; a frame
// [0xA0, channel, 0 off | 1 on, (0xA0 + channel + state) & 0xFF] switches one relay. They answer
// nothing, so what they hold is known only as what our programs last wrote.
inline constexpr std::uint8_t SerialFrameStart = 0xA0;

struct SerialConfig {
    std::string lockDir;  // empty: defaultLockDir()
    std::chrono::milliseconds timeout{500};
};

// The frames that set the channels in `which` of a board of `channels` channels to their state in
// `state`: one per channel, in order.
std::vector<std::uint8_t> serialFrames(std::uint8_t state, int channels, std::uint8_t which = 0xFF);

// One serial relay board on a tty (/dev/ttyUSB0 or better /dev/serial/by-id/...). The lock and the
// state record are keyed by the device the path leads to, so that a by-id link and /dev/ttyUSB0
// are one board: velmora-serial-ttyUSB0.lock and velmora-serial-ttyUSB0.state in the lock
// directory (velmora-serial-ttyUSB0-uidUID.state, each user's own, in a lock directory every user
// may write to). A command sends frames only for the channels it switches, so that channels it
// does not name keep what they hold even when nothing is known of them; write() names them all.
// The record forgets the switched channels before their frames go out and learns them once the
// frames have left, under the lock; a missing or damaged record (none since the machine started:
// the lock directory is in /run) knows nothing, and toggling a channel nothing is known of is
// refused. The tty stays open between calls and is opened afresh after a failure.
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
    int m_lockFd = -1;
    std::string m_warning;
    std::mutex m_mutex;
    mutable std::mutex m_keyMutex;
};

}  // namespace velmora
