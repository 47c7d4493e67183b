#pragma once

#include "boards/boardportio.h"
#include "boards/daemon/daemonlink.h"
#include "commandline.h"
#include "boards/relayboard.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// The boards behind the window's "LPT 1" and "LPT 2": a parallel port at its address through the
// one PortIo the window always had, any other board by its name at a key of its own (-1 behind
// "LPT 1", -2 behind "LPT 2"), all behind one PortIo for RelayOutput.
class WindowBoards {
public:
    static constexpr int Lpt1Key = -1;
    static constexpr int Lpt2Key = -2;
    using Opener = std::function<std::unique_ptr<RelayBoard>(const BoardName&)>;
    // The way to a running velmorad; none: no daemon is looked for.
    using DaemonFinder = std::function<std::optional<DaemonLink>()>;

    // `open` makes a board that is no parallel port (the machine's by default). A board that a
    // running velmorad serves (`daemon`, the machine's velmorad by default) is reached through
    // it instead, any kind of board, so that the window never fights the daemon over a board and
    // the daemon's history names the window; where the daemon runs but refuses this user, or does
    // not answer, the board's every call says so instead of going around it.
    WindowBoards(const WindowPorts& ports, PortIo& parallel, Opener open = {}, DaemonFinder daemon = machineDaemon());
    static DaemonFinder machineDaemon();

    PortIo& io() { return m_io; }
    int lpt1Address() const { return m_lpt1; }
    int lpt2Address() const { return m_lpt2; }
    std::optional<BoardInfo> info(int address) const { return m_io.info(address); }

    // Looks for the boards that must be found (HID) so that the window shows their channels from
    // the start, and returns what the user starting it from a terminal should read: which board
    // is simulated and where its state is, which board was not found and why.
    std::vector<std::string> findAtStart();

private:
    std::vector<std::unique_ptr<RelayBoard>> m_boards;
    BoardPortIo m_io;
    int m_lpt1 = Lpt1Address;
    int m_lpt2 = Lpt2Address;
};

}  // namespace velmora
