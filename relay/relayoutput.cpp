#include "relayoutput.h"

namespace velmora {

PortResult RelayOutput::WriteOutput()
{
    return m_port.writeData(m_portAddress, static_cast<std::uint8_t>(m_relayValue & 0xFF));
}

}  // namespace velmora
