#pragma once

#include "boards/boardname.h"

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The rest of a board name after "gpio:" (CHIP:LINES[:active-low]); parseBoardName's part for GPIO
// boards.
std::optional<BoardName> parseGpioName(std::string_view rest, std::string* why);

// The device a GPIO chip written as gpiochipN or /dev/gpiochipN stands for ("gpiochip0"), or
// empty when it is written as a label.
std::string gpioChipDevice(std::string_view chip);

}  // namespace velmora
