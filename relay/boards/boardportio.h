#pragma once

#include "boards/relayboard.h"

#include <map>
#include <optional>

namespace velmora {

// Boards behind the PortIo seam, for the window: each address it selects is served by a board.
// A parallel port keeps its I/O address and its failures as they are. A board that has none is
// given a key below 1 (the window's "LPT 1" and "LPT 2" use -1 and -2), which its failures carry
// as their address, so that the window tells its boards apart as it tells ports apart; describe()
// names the board and never such a key.
class BoardPortIo : public PortIo {
public:
    void add(int address, RelayBoard& board) { m_boards[address] = &board; }
    RelayBoard* board(int address) const;
    std::optional<BoardInfo> info(int address) const;

    PortResult writeData(int address, std::uint8_t value) override;
    PortResult readData(int address, std::uint8_t& value) override;
    PortResult updateData(int address, const ByteChange& change, std::uint8_t& value) override;
    PortResult readStatus(int address, std::uint8_t& value) override;

private:
    PortResult keyed(int address, PortResult result) const;
    PortError noBoard(int address, PortOperation op) const;

    std::map<int, RelayBoard*> m_boards;
};

}  // namespace velmora
