#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora {

// Relay boards behind a USB-serial chip (CH340 and the like): 9600 baud, 8N1, raw; a frame
// [0xA0, channel, 0 off | 1 on, (0xA0 + channel + state) & 0xFF] switches one relay. Most answer
// nothing, so what they hold is known only as what our programs last wrote; many answer the byte
// 0xFF (asked only when config.askState says so) with their relays' states, a line a channel
// ("CH1: ON\r\n", "CH2:OFF\n", any case) or a byte a channel (0x01 on, 0x00 off).
inline constexpr std::uint8_t SerialFrameStart = 0xA0;
inline constexpr std::uint8_t SerialStateQuery = 0xFF;

// What a board's answer to 0xFF tells: the channels it names (`named`, bit n-1 for channel n)
// and their states. Nothing unless the whole answer is one of the forms above, naming channels
// 1, 2, ... in order with each line complete: garbage, a line cut short, a channel named twice
// or out of order is no answer at all.
struct SerialStateAnswer {
    std::uint8_t state = 0;
    std::uint8_t named = 0;
};
std::optional<SerialStateAnswer> parseSerialAnswer(std::string_view bytes);

// The frames that set the channels in `which` of a board of `channels` channels to their state in
// `state`: one per channel, in order.
std::vector<std::uint8_t> serialFrames(std::uint8_t state, int channels, std::uint8_t which = 0xFF);

}  // namespace velmora
