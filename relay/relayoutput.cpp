#include "relayoutput.h"

#include "relaycommand.h"

namespace velmora {

PortResult RelayOutput::WriteOutput()
{
    return m_port.writeData(m_portAddress, static_cast<std::uint8_t>(m_relayValue & 0xFF));
}

PortResult RelayOutput::ReadOutput()
{
    std::uint8_t byte = 0;
    PortResult result = m_port.readData(m_portAddress, byte);
    if (!result)
        m_relayValue = byte;
    return result;
}

PortResult RelayOutput::WriteChannel(int channel, bool on)
{
    std::uint8_t byte = 0;
    PortResult result = m_port.updateData(
        m_portAddress, [&](std::uint8_t current) { return switchChannels(current, on ? Switch::On : Switch::Off, {channel}); },
        byte);
    if (!result)
        m_relayValue = byte;
    return result;
}

}  // namespace velmora
