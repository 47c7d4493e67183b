#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::daemon {

// Groups of channels that must never be on together (the two directions of a motor, a blind's up
// and down, a gate's open and close). A command that switches one of a group on switches the
// others off first (break before make) and, after a dead time, makes; a command that asks for
// two of a group at once is refused. No I/O and no clock: the hub asks for a plan and carries it
// out, whoever sent the command.
class Interlocks {
public:
    // Each group as a channel mask; the groups of one port never share a channel (the
    // configuration refuses that).
    explicit Interlocks(std::vector<std::uint8_t> groups = {}) : m_groups(std::move(groups)) {}

    bool empty() const { return m_groups.empty(); }
    const std::vector<std::uint8_t>& groups() const { return m_groups; }

    // Why a command that sets the channels of `mask` to `value`'s bits may not be carried out
    // (it asks for two of a group at once), or nothing. Decided before the command is queued.
    std::optional<std::string> refusal(std::uint8_t value, std::uint8_t mask) const;

    // The channels that must be off before any of `goingOn` is on: the others of each group
    // `goingOn` switches on, and a whole group where it asks for two of it at once (a byte no
    // command sent, which refusal() did not see): the safe side is none of them.
    std::uint8_t offFirst(std::uint8_t goingOn) const;

    // The channels of `byte` that break a group (two or more of one group on), for a byte that
    // is not a command's but is written all the same (a power-on byte, a restored one).
    std::uint8_t clashes(std::uint8_t byte) const;

    // "channels 1 and 2", "channels 1, 2 and 3"
    static std::string channelList(std::uint8_t mask);

private:
    std::vector<std::uint8_t> m_groups;
};

}  // namespace velmora::daemon
