#include "windowboards.h"

#include "boards/boards.h"
#include "boards/parallel/parallelboard.h"

namespace velmora {

WindowBoards::WindowBoards(const WindowPorts& ports, PortIo& parallel, Opener open)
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
        } else {
            m_boards.push_back(std::make_unique<ParallelBoard>(parallel, slot.target));
            slot.address = slot.target.address;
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
