/*
 * Tests channel bytes against groups that exclude each other, counting the bits a byte has inside
 * each group's mask. refusal() stops at the first group with two or more and names those channels
 * through channelList(), while offFirst() and clashes() collect one mask over all groups. The
 * answers depend only on the groups and the arguments.
 */
#include "policies/interlocks.h"

#include <bit>

namespace velmora::daemon {

std::string Interlocks::channelList(std::uint8_t mask)
{
    std::vector<int> channels;
    for (int n = 1; n <= 8; ++n)
        if (mask & (1u << (n - 1)))
            channels.push_back(n);
    std::string text = channels.size() == 1 ? "channel " : "channels ";
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (i > 0)
            text += i + 1 == channels.size() ? " and " : ", ";
        text += std::to_string(channels[i]);
    }
    return text;
}

std::optional<std::string> Interlocks::refusal(std::uint8_t value, std::uint8_t mask) const
{
    const std::uint8_t asked = value & mask;
    for (const std::uint8_t group : m_groups)
        if (std::popcount(static_cast<std::uint8_t>(asked & group)) > 1)
            return channelList(asked & group) + " are interlocked and never on together: switch one of them on";
    return std::nullopt;
}

// With the group 0x03, goingOn 0x01 gives 0x02, only the partner; goingOn 0x03 gives 0x03, so both
// go off.
std::uint8_t Interlocks::offFirst(std::uint8_t goingOn) const
{
    std::uint8_t off = 0;
    for (const std::uint8_t group : m_groups) {
        const std::uint8_t on = goingOn & group;
        if (std::popcount(on) > 1)
            off |= group;
        else if (on)
            off |= group & static_cast<std::uint8_t>(~on);
    }
    return off;
}

std::uint8_t Interlocks::clashes(std::uint8_t byte) const
{
    std::uint8_t clashing = 0;
    for (const std::uint8_t group : m_groups)
        if (std::popcount(static_cast<std::uint8_t>(byte & group)) > 1)
            clashing |= byte & group;
    return clashing;
}

}  // namespace velmora::daemon
