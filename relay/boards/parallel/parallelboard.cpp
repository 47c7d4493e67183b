#include "boards/parallel/parallelboard.h"

namespace velmora {

ParallelBoard::ParallelBoard(PortIo& port, PortTarget target) : m_port(port), m_target(std::move(target)) {}

ParallelBoard::ParallelBoard(std::unique_ptr<PortIo> port, PortTarget target)
    : m_owned(std::move(port)), m_port(*m_owned), m_target(std::move(target))
{
}

BoardInfo ParallelBoard::info() const
{
    BoardInfo info;
    info.kind = BoardKind::Parallel;
    BoardName name;
    name.port = m_target;
    info.name = boardNameText(name);
    info.title = m_target.address > 0 ? portName(m_target.address) : m_target.device;
    info.model = "Parallel-port relay board";
    info.device = m_target.device;
    info.channels = 8;
    info.hasInputs = true;
    return info;
}

PortResult ParallelBoard::read(std::uint8_t& state, StateOrigin& origin)
{
    origin = StateOrigin::Board;
    return m_port.readData(m_target.address, state);
}

PortResult ParallelBoard::write(std::uint8_t state) { return m_port.writeData(m_target.address, state); }

PortResult ParallelBoard::update(const ByteChange& change, std::uint8_t& readBack)
{
    return m_port.updateData(m_target.address, change, readBack);
}

PortResult ParallelBoard::readInputs(std::uint8_t& status) { return m_port.readStatus(m_target.address, status); }

}  // namespace velmora
