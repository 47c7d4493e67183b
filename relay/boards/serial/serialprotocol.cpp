#include "boards/serial/serialprotocol.h"

#include <cctype>

namespace velmora {

std::vector<std::uint8_t> serialFrames(std::uint8_t state, int channels, std::uint8_t which)
{
    std::vector<std::uint8_t> frames;
    for (int n = 1; n <= channels; ++n) {
        if (!(which & (1u << (n - 1))))
            continue;
        const std::uint8_t on = (state >> (n - 1)) & 1;
        frames.insert(frames.end(), {SerialFrameStart, static_cast<std::uint8_t>(n), on,
                                     static_cast<std::uint8_t>((SerialFrameStart + n + on) & 0xFF)});
    }
    return frames;
}

namespace {

// One line of a text answer: "CH1: ON", "ch2:off", "CH3 ON" (spaces and tabs around the words);
// the channel (1..8) and its state, or 0.
int answerLine(std::string_view line, bool& on)
{
    auto skip = [&] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
    };
    auto word = [&](std::string_view w) {
        if (line.size() < w.size())
            return false;
        for (std::size_t i = 0; i < w.size(); ++i)
            if (std::toupper(static_cast<unsigned char>(line[i])) != w[i])
                return false;
        line.remove_prefix(w.size());
        return true;
    };
    skip();
    if (!word("CH") || line.empty() || line.front() < '1' || line.front() > '8')
        return 0;
    const int channel = line.front() - '0';
    line.remove_prefix(1);
    skip();
    if (!line.empty() && line.front() == ':')
        line.remove_prefix(1);
    skip();
    if (word("ON"))
        on = true;
    else if (word("OFF"))
        on = false;
    else
        return 0;
    skip();
    return line.empty() ? channel : 0;
}

}  // namespace

std::optional<SerialStateAnswer> parseSerialAnswer(std::string_view bytes)
{
    SerialStateAnswer answer;
    if (bytes.empty())
        return std::nullopt;
    // A byte a channel: 0x01 on, 0x00 off.
    if (bytes.size() <= 8 && bytes.find_first_not_of(std::string_view("\0\1", 2)) == std::string_view::npos) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            answer.named |= static_cast<std::uint8_t>(1u << i);
            if (bytes[i] == 1)
                answer.state |= static_cast<std::uint8_t>(1u << i);
        }
        return answer;
    }
    // A line a channel, ended by CR, LF or both in either order; the last one may end the answer.
    int next = 1;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t end = std::min(bytes.find('\r', at), bytes.find('\n', at));
        const std::string_view line = bytes.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? bytes.size() : end + 1;
        if (line.find_first_not_of(" \t") == std::string_view::npos)
            continue;  // the other half of a CR LF, or an empty line
        bool on = false;
        const int channel = answerLine(line, on);
        if (channel != next)
            return std::nullopt;  // garbage, a line cut short, a channel twice or out of order
        answer.named |= static_cast<std::uint8_t>(1u << (channel - 1));
        if (on)
            answer.state |= static_cast<std::uint8_t>(1u << (channel - 1));
        ++next;
    }
    if (answer.named == 0)
        return std::nullopt;
    return answer;
}

}  // namespace velmora
