#include "boards/relayboard.h"

#include <cerrno>
#include <cstring>

namespace velmora {

PortResult RelayBoard::readKnown(std::uint8_t& state, std::uint8_t& known, StateOrigin& origin)
{
    const PortResult result = read(state, origin);
    known = origin == StateOrigin::Unknown ? 0 : channelMask(info().channels);
    return result;
}

PortError noInputs(const BoardInfo& info)
{
    PortError e;
    e.kind = PortErrorKind::NoPort;
    e.operation = PortOperation::Read;
    e.board = info.title;
    e.reason = "it has no input lines";
    e.hint = "Only a parallel port has them (pins 10, 11, 12, 13 and 15).";
    return e;
}

PortError boardError(int err, PortOperation op, const std::string& board, const std::string& object)
{
    PortError e;
    e.operation = op;
    e.board = board;
    e.object = object;
    e.reason = std::strerror(err);
    switch (err) {
    case EACCES:
    case EPERM: e.kind = PortErrorKind::PermissionDenied; break;
    case EBUSY: e.kind = PortErrorKind::Busy; break;
    case ENODEV:
    case ENXIO:
    case ENOENT:
    case ESHUTDOWN: e.kind = PortErrorKind::DeviceGone; break;
    default: e.kind = PortErrorKind::IoError; break;
    }
    return e;
}

}  // namespace velmora
