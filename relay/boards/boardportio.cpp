#include "boards/boardportio.h"

namespace velmora {

RelayBoard* BoardPortIo::board(int address) const
{
    const auto it = m_boards.find(address);
    return it == m_boards.end() ? nullptr : it->second;
}

std::optional<BoardInfo> BoardPortIo::info(int address) const
{
    if (const RelayBoard* b = board(address))
        return b->info();
    return std::nullopt;
}

PortError BoardPortIo::noBoard(int address, PortOperation op) const
{
    PortError e;
    e.kind = PortErrorKind::NoPort;
    e.operation = op;
    e.address = address;
    e.reason = "no board is chosen for this port";
    return e;
}

PortResult BoardPortIo::keyed(int address, PortResult result) const
{
    if (result && address < 1)
        result->address = address;
    return result;
}

PortResult BoardPortIo::writeData(int address, std::uint8_t value)
{
    RelayBoard* b = board(address);
    return b ? keyed(address, b->write(value)) : noBoard(address, PortOperation::Write);
}

PortResult BoardPortIo::readData(int address, std::uint8_t& value)
{
    RelayBoard* b = board(address);
    StateOrigin origin{};
    return b ? keyed(address, b->read(value, origin)) : noBoard(address, PortOperation::Read);
}

PortResult BoardPortIo::updateData(int address, const ByteChange& change, std::uint8_t& value)
{
    RelayBoard* b = board(address);
    return b ? keyed(address, b->update(change, value)) : noBoard(address, PortOperation::Write);
}

PortResult BoardPortIo::readStatus(int address, std::uint8_t& value)
{
    RelayBoard* b = board(address);
    return b ? keyed(address, b->readInputs(value)) : noBoard(address, PortOperation::Read);
}

}  // namespace velmora
