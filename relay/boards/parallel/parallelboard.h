#pragma once

#include "boards/relayboard.h"

#include <memory>

namespace velmora {

// A parallel port as a board: its eight data lines are the channels, its status register the
// five inputs. Every call is the PortIo transfer it always was (same lock, claim, bytes and
// sentences); nothing is found or opened ahead.
class ParallelBoard : public RelayBoard {
public:
    ParallelBoard(PortIo& port, PortTarget target);
    ParallelBoard(std::unique_ptr<PortIo> port, PortTarget target);

    BoardInfo info() const override;
    PortResult open() override { return {}; }
    PortResult read(std::uint8_t& state, StateOrigin& origin) override;
    PortResult write(std::uint8_t state) override;
    PortResult update(const ByteChange& change, std::uint8_t& readBack) override;
    PortResult readInputs(std::uint8_t& status) override;

private:
    std::unique_ptr<PortIo> m_owned;
    PortIo& m_port;
    PortTarget m_target;
};

}  // namespace velmora
