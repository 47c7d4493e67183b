#pragma once

#include "portio.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// What the commands of velmoractl and velmorad mean, in one place: how their arguments are read
// and what they make of the data register.

inline constexpr int MaxPulseMs = 60000;

// A whole unsigned number and nothing else: no sign, no blanks, no trailing characters. With
// allowHex, "0x.." or "0X.." is read as hexadecimal.
std::optional<long> parseNumber(std::string_view text, bool allowHex);

// Each returns the value, or nothing and sets `why` to a sentence that names what was expected,
// e.g. "a channel must be a whole number from 1 to 8, not '9'".
std::optional<int> parseChannel(std::string_view text, std::string* why = nullptr);
std::optional<std::uint8_t> parseByte(std::string_view text, std::string* why = nullptr);
std::optional<int> parsePulseMs(std::string_view text, std::string* why = nullptr);

// Where a command goes: lpt1, lpt2, an I/O address, or a ppdev device.
struct PortTarget {
    int address = Lpt1Address;  // 0 while only a device is known
    std::string device;         // "/dev/parport1" for a device, else empty

    bool operator==(const PortTarget&) const = default;
};
std::optional<PortTarget> parsePortTarget(std::string_view text, std::string* why = nullptr);

enum class Switch { On, Off, Toggle };
// What a command payload asks of a channel: ON, OFF or TOGGLE, and 1/0 and true/false as
// dashboards send them, in any case.
std::optional<Switch> parseSwitchWord(std::string_view text, std::string* why = nullptr);
// The byte after switching the given channels (1..8); the other channels keep their state.
std::uint8_t switchChannels(std::uint8_t byte, Switch how, const std::vector<int>& channels);
// The byte with the channels under `mask` taken from `value`, the rest from `byte`.
std::uint8_t mergeMasked(std::uint8_t byte, std::uint8_t value, std::uint8_t mask);
// The channels (1..8) that are on, in order.
std::vector<int> channelsOn(std::uint8_t byte);

// The port's five input lines, read in its status register (base + 1). "On" is the pin's
// electrical level, high; Busy (pin 11) reaches the register inverted.
inline constexpr int InputCount = 5;
struct InputLine {
    int pin;
    int bit;
    bool inverted;  // the register shows the pin's level inverted
};
inline constexpr InputLine InputLines[InputCount] = {
    {10, 6, false},  // nAck
    {11, 7, true},   // Busy
    {12, 5, false},  // Paper out
    {13, 4, false},  // Select
    {15, 3, false},  // nError
};
// Input k (1..5) is high in this status register.
bool inputHigh(std::uint8_t status, int input);

}  // namespace velmora
