#pragma once

#include "portio.h"

namespace velmora {

inline constexpr int ChannelCount = 8;

// Weight of channel n (1..8) in the output byte: channel n is data line D(n-1).
constexpr int channelWeight(int channel) { return 1 << (channel - 1); }

// What the program knows about the relay board: the sum of the weights of the channels that are
// on, and the I/O address of the port the board hangs on. Callers keep the value within 0..255 by
// adding a weight only for a channel that is off and subtracting it only for one that is on.
class RelayOutput {
public:
    explicit RelayOutput(PortIo& port) : m_port(port) {}

    int RelayValue() const { return m_relayValue; }
    int PortAddress() const { return m_portAddress; }

    void SwitchChannelOn(int channel) { m_relayValue += channelWeight(channel); }
    void SwitchChannelOff(int channel) { m_relayValue -= channelWeight(channel); }
    void SetAllChannels(int value) { m_relayValue = value; }
    void SelectPort(int address) { m_portAddress = address; }

    // Writes all eight channels at once: the low byte of RelayValue to the data register at
    // PortAddress.
    [[nodiscard]] PortResult WriteOutput();

    // For a window that shares the port with other programs: RelayValue becomes what the data
    // register holds; WriteChannel changes one channel in it by one read-modify-write, so that
    // the other seven stay as whoever set them left them. Both only on success.
    [[nodiscard]] PortResult ReadOutput();
    [[nodiscard]] PortResult WriteChannel(int channel, bool on);

private:
    PortIo& m_port;
    int m_relayValue = 0;
    int m_portAddress = 0;
};

}  // namespace velmora
