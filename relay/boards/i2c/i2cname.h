#pragma once

#include "boards/boardname.h"

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The rest of a board name after "i2c:" (BUS:ADDRESS:CHIP[:active-low]); parseBoardName's part for
// I2C boards.
std::optional<BoardName> parseI2cName(std::string_view rest, std::string* why);

// "i2c:1:0x20:mcp23008", "i2c:1:0x27:pcf8574:active-low": the one spelling of a board.
std::string i2cNameText(const I2cExpander& expander);

// The chip's name as written in board names ("mcp23008") and as shown ("MCP23008").
std::string i2cChipName(I2cChip chip);
std::string i2cChipTitle(I2cChip chip);

// "0x20".
std::string i2cAddressText(int address);

}  // namespace velmora
