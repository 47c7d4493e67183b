#include "relaycommand.h"

#include "relayoutput.h"

#include <cctype>
#include <charconv>

namespace velmora {

std::optional<long> parseNumber(std::string_view text, bool allowHex)
{
    int base = 10;
    if (allowHex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // from_chars takes a minus sign for a signed type: only digits may start the number.
    if (text.empty() || !(std::isxdigit(static_cast<unsigned char>(text[0]))))
        return std::nullopt;
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || value > 0x7fffffffUL)
        return std::nullopt;
    return static_cast<long>(value);
}

namespace {

std::optional<long> inRange(std::string_view text, const char* what, long low, long high, bool allowHex,
                            std::string* why)
{
    const auto value = parseNumber(text, allowHex);
    if (value && *value >= low && *value <= high)
        return value;
    if (why) {
        *why = std::string(what) + " must be " + (allowHex ? "a number " : "a whole number ") + "from "
            + std::to_string(low) + " to " + std::to_string(high) + ", not '" + std::string(text) + "'";
    }
    return std::nullopt;
}

}  // namespace

std::optional<int> parseChannel(std::string_view text, std::string* why)
{
    // "01" is not channel 1: a path or topic has one spelling per channel.
    if (text.size() > 1 && text.front() == '0') {
        if (why)
            *why = "a channel must be a whole number from 1 to 8 without leading zeros, not '" + std::string(text) + "'";
        return std::nullopt;
    }
    const auto value = inRange(text, "a channel", 1, ChannelCount, false, why);
    return value ? std::optional<int>(static_cast<int>(*value)) : std::nullopt;
}

std::optional<Switch> parseSwitchWord(std::string_view text, std::string* why)
{
    std::string word;
    for (const unsigned char c : text.substr(0, 8))
        word += static_cast<char>(std::toupper(c));
    if (text.size() <= 8) {
        if (word == "ON" || word == "1" || word == "TRUE")
            return Switch::On;
        if (word == "OFF" || word == "0" || word == "FALSE")
            return Switch::Off;
        if (word == "TOGGLE")
            return Switch::Toggle;
    }
    if (why)
        *why = "the payload must be ON, OFF or TOGGLE (or 1/0, true/false)";
    return std::nullopt;
}

std::optional<std::uint8_t> parseByte(std::string_view text, std::string* why)
{
    const auto value = inRange(text, "a byte", 0, 255, true, why);
    return value ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*value)) : std::nullopt;
}

std::optional<int> parsePulseMs(std::string_view text, std::string* why)
{
    const auto value = inRange(text, "the pulse length in milliseconds", 1, MaxPulseMs, false, why);
    return value ? std::optional<int>(static_cast<int>(*value)) : std::nullopt;
}

std::optional<PortTarget> parsePortTarget(std::string_view text, std::string* why)
{
    if (text == "lpt1" || text == "LPT1")
        return PortTarget{Lpt1Address, {}};
    if (text == "lpt2" || text == "LPT2")
        return PortTarget{Lpt2Address, {}};
    if (!text.empty() && text[0] == '/')
        return PortTarget{0, std::string(text)};
    const auto value = parseNumber(text, true);
    if (value && *value >= 1 && *value <= 0xFFFF)
        return PortTarget{static_cast<int>(*value), {}};
    if (why) {
        *why = "a port is lpt1, lpt2, an I/O address (0x378, 888) or a device (/dev/parport0), not '"
            + std::string(text) + "'";
    }
    return std::nullopt;
}

std::uint8_t switchChannels(std::uint8_t byte, Switch how, const std::vector<int>& channels)
{
    for (const int n : channels) {
        const auto weight = static_cast<std::uint8_t>(channelWeight(n));
        switch (how) {
        case Switch::On: byte |= weight; break;
        case Switch::Off: byte &= static_cast<std::uint8_t>(~weight); break;
        case Switch::Toggle: byte ^= weight; break;
        }
    }
    return byte;
}

std::uint8_t mergeMasked(std::uint8_t byte, std::uint8_t value, std::uint8_t mask)
{
    return static_cast<std::uint8_t>((byte & ~mask) | (value & mask));
}

std::vector<int> channelsOn(std::uint8_t byte)
{
    std::vector<int> on;
    for (int n = 1; n <= ChannelCount; ++n)
        if (byte & channelWeight(n))
            on.push_back(n);
    return on;
}

bool inputHigh(std::uint8_t status, int input)
{
    const InputLine& line = InputLines[input - 1];
    return bool(status & (1 << line.bit)) != line.inverted;
}

}  // namespace velmora
