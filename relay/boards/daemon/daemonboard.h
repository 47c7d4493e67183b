#pragma once

#include "boards/daemon/daemonlink.h"
#include "boards/relayboard.h"

#include <mutex>
#include <vector>

namespace velmora {

// A board that a running velmorad serves, reached through the daemon (daemonlink.h) instead of
// being opened here: the daemon's limits, interlocks and pulses apply, its history names the
// program, and MQTT and its page tell the change at once. The board's info is what the board
// itself would tell (`info`), with the channels the daemon serves. A change is one masked byte
// for the daemon to carry out (the channels the change touches), so that what another client
// switched meanwhile is kept; update()'s toggle goes by what this board read just before, toggle()
// by what the daemon holds.
class DaemonBoard : public RelayBoard {
public:
    DaemonBoard(DaemonLink link, std::string port, BoardInfo info);

    BoardInfo info() const override;
    PortResult open() override;
    PortResult read(std::uint8_t& state, StateOrigin& origin) override;
    PortResult write(std::uint8_t state) override;
    PortResult update(const ByteChange& change, std::uint8_t& readBack) override;
    // The daemon tells its inputs debounced and as configured, not the lines' levels: none here.
    PortResult readInputs(std::uint8_t& status) override;

    // The daemon's own pulse: its end is the daemon's promise, whatever happens to this program.
    PortResult pulse(int channel, int ms);
    // Each channel switched over by the daemon, from what it holds then: one change a channel.
    PortResult toggle(const std::vector<int>& channels);
    // The port's name in the daemon.
    const std::string& port() const { return m_port; }

private:
    PortResult call(const std::string& method, const std::string& target, const std::string& body,
                    PortOperation op, std::uint8_t* byte, bool* known);

    DaemonLink m_link;
    std::string m_port;
    mutable std::mutex m_mutex;
    BoardInfo m_info;
};

}  // namespace velmora
