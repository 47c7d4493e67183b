#include "windowboards.h"

#include "boards/boards.h"
#include "boards/daemon/daemonboard.h"
#include "boards/daemon/daemonsocket.h"
#include "boards/parallel/parallelboard.h"

namespace velmora {

WindowBoards::DaemonFinder WindowBoards::machineDaemon()
{
    // A click waits for its answer: a daemon that hangs is given up on after two seconds.
    return [] {
        return std::optional<DaemonLink>(
            DaemonLink(velmoradSocketPath(), velmoradLockPath(), "window", std::chrono::seconds(2)));
    };
}

namespace {

// The board through the daemon, or null where no daemon serves it.
std::unique_ptr<RelayBoard> throughDaemon(const WindowBoards::DaemonFinder& daemon, const BoardName& name,
                                          RelayBoard& direct)
{
    if (!daemon)
        return nullptr;
    const std::optional<DaemonLink> link = daemon();
    if (!link)
        return nullptr;
    const DaemonPort found = findInDaemon(*link, name);
    if (found.found == DaemonPort::Found::NoDaemon || found.found == DaemonPort::Found::NotServed)
        return nullptr;
    // Refused or silent: a board with no port in the daemon, whose every call tells why.
    return std::make_unique<DaemonBoard>(*link, found.port, direct.info());
}

}  // namespace

WindowBoards::WindowBoards(const WindowPorts& ports, PortIo& parallel, Opener open, DaemonFinder daemon)
{
    const struct {
        const PortTarget& target;
        const std::optional<BoardName>& board;
        int key;
        int& address;
    } slots[] = {{ports.lpt1, ports.lpt1Board, Lpt1Key, m_lpt1}, {ports.lpt2, ports.lpt2Board, Lpt2Key, m_lpt2}};
    for (const auto& slot : slots) {
        if (slot.board) {
            m_boards.push_back(open ? open(*slot.board) : openBoard(*slot.board));
            slot.address = slot.key;
            if (auto viaDaemon = throughDaemon(daemon, *slot.board, *m_boards.back()))
                m_boards.back() = std::move(viaDaemon);
        } else {
            m_boards.push_back(std::make_unique<ParallelBoard>(parallel, slot.target));
            slot.address = slot.target.address;
            BoardName name;
            name.port = slot.target;
            if (auto viaDaemon = throughDaemon(daemon, name, *m_boards.back()))
                m_boards.back() = std::move(viaDaemon);
        }
        m_io.add(slot.address, *m_boards.back());
    }
}

std::vector<std::string> WindowBoards::findAtStart()
{
    std::vector<std::string> notes;
    const char* items[] = {"LPT 1", "LPT 2"};
    for (std::size_t i = 0; i < m_boards.size(); ++i) {
        RelayBoard& board = *m_boards[i];
        const BoardInfo before = board.info();
        if (before.kind == BoardKind::Parallel)
            continue;
        if (const PortResult result = board.open())
            notes.push_back(std::string(items[i]) + ": " + describe(*result));
        const BoardInfo info = board.info();
        if (info.simulated)
            notes.push_back(std::string(items[i]) + " is " + info.title + ": simulated, no relay is switched (its state is in "
                            + info.device + ").");
    }
    return notes;
}

}  // namespace velmora
