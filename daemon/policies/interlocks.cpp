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

Interlocks::Plan Interlocks::plan(std::uint8_t current, std::uint8_t value, std::uint8_t mask) const
{
    const std::uint8_t asked = value & mask;
    Plan plan;
    plan.make = static_cast<std::uint8_t>((current & ~mask) | asked);
    std::uint8_t mustBreak = 0;
    for (const std::uint8_t group : m_groups) {
        const std::uint8_t askedOn = asked & group;
        if (askedOn == 0)
            continue;
        // Two of a group asked for by a byte that was never a command's (a restored one): the
        // safe side is none of them.
        if (std::popcount(askedOn) > 1) {
            plan.make &= static_cast<std::uint8_t>(~group);
            continue;
        }
        const std::uint8_t others = group & static_cast<std::uint8_t>(~askedOn);
        plan.make &= static_cast<std::uint8_t>(~others);
        // A channel already on beside one already on (a clash from before) just loses the other;
        // one that goes on waits until the others are off.
        if ((askedOn & ~current) && (current & others))
            mustBreak |= current & others;
    }
    if (mustBreak)
        plan.breakFirst = static_cast<std::uint8_t>(current & ~mustBreak);
    return plan;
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
