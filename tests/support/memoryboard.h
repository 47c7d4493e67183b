#pragma once

#include "boards/relayboard.h"

#include <optional>
#include <string>
#include <vector>

namespace velmora {

// A board in memory: its state, every state written to it in order, and the count of calls. While
// `failure` is set every call fails with it (as a board that is unplugged, or that this user may
// not open), and works again once it is cleared.
class MemoryBoard : public RelayBoard {
public:
    explicit MemoryBoard(int channels = 8, std::string title = "USB relay board TEST1", BoardKind kind = BoardKind::Hid)
    {
        m_info.kind = kind;
        m_info.title = std::move(title);
        m_info.channels = channels;
        m_info.hasInputs = kind == BoardKind::Parallel;
        m_info.simulated = kind == BoardKind::Simulated;
        m_info.readsBack = kind != BoardKind::Serial;
        m_info.name = kind == BoardKind::Simulated ? "sim" : kind == BoardKind::Serial ? "serial:/dev/ttyUSB0" : "hid:TEST1";
        m_info.model = "Test board";
    }

    // Until it is found, a board that is looked for (HID) tells no channel count.
    BoardInfo info() const override
    {
        BoardInfo info = m_info;
        if (!found) {
            info.channels = 0;
            info.found = false;
        }
        return info;
    }
    PortResult open() override
    {
        auto error = fail(PortOperation::Read);
        found = found || !error;
        return error;
    }

    PortResult read(std::uint8_t& value, StateOrigin& origin) override
    {
        if (auto error = fail(PortOperation::Read))
            return error;
        value = state & mask();
        origin = m_info.readsBack ? StateOrigin::Board : written ? StateOrigin::LastWritten : StateOrigin::Unknown;
        return {};
    }

    // With `known` set, a board that cannot report and knows only those channels.
    PortResult readKnown(std::uint8_t& value, std::uint8_t& knownChannels, StateOrigin& origin) override
    {
        if (!known)
            return RelayBoard::readKnown(value, knownChannels, origin);
        if (auto error = fail(PortOperation::Read))
            return error;
        knownChannels = *known & mask();
        value = state & knownChannels;
        origin = knownChannels == mask() ? StateOrigin::LastWritten : StateOrigin::Unknown;
        return {};
    }

    PortResult write(std::uint8_t value) override
    {
        if (auto error = fail(PortOperation::Write))
            return error;
        state = value & mask();
        writes.push_back(state);
        written = true;
        return {};
    }

    std::optional<std::uint8_t> known;

    PortResult update(const ByteChange& change, std::uint8_t& readBack) override
    {
        if (auto error = fail(PortOperation::Write))
            return error;
        state = change(state & mask()) & mask();
        writes.push_back(state);
        written = true;
        readBack = state;
        return {};
    }

    PortResult readInputs(std::uint8_t& status) override
    {
        if (!m_info.hasInputs)
            return noInputs(m_info);
        if (auto error = fail(PortOperation::Read))
            return error;
        status = inputs;
        return {};
    }

    void setChannels(int channels) { m_info.channels = channels; }
    BoardInfo& details() { return m_info; }

    std::uint8_t state = 0;
    std::uint8_t inputs = 0;
    bool found = true;
    bool written = false;
    std::vector<int> writes;
    std::optional<PortError> failure;
    int calls = 0;

private:
    std::uint8_t mask() const { return channelMask(m_info.channels); }
    PortResult fail(PortOperation op)
    {
        ++calls;
        if (!failure)
            return {};
        PortError e = *failure;
        e.operation = op;
        return e;
    }
    BoardInfo m_info;
};

// A board that fails every call with one error until `failure` is cleared.
class FailingBoard : public MemoryBoard {
public:
    explicit FailingBoard(PortError error, int channels = 8) : MemoryBoard(channels) { failure = std::move(error); }
};

}  // namespace velmora
