#include "boards/gpio/gpioname.h"

namespace velmora {

namespace {

std::optional<BoardName> refuse(std::string* why, std::string text)
{
    if (why)
        *why = std::move(text);
    return std::nullopt;
}

bool allDigits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string gpioChipDevice(std::string_view chip)
{
    if (chip.rfind("/dev/", 0) == 0)
        chip.remove_prefix(5);
    if (chip.rfind("gpiochip", 0) != 0 || !allDigits(chip.substr(8)))
        return {};
    return std::string(chip);
}

// gpio:CHIP:LINES[:active-low]. A label may hold ':' (INT34C5:00), so the lines are the last
// field but the flag.
std::optional<BoardName> parseGpioName(std::string_view rest, std::string* why)
{
    const std::string form = "gpio: takes CHIP:LINES or CHIP:LINES:active-low, such as gpio:gpiochip0:17,27,22 or "
                             "gpio:pinctrl-bcm2835:GPIO26,GPIO20:active-low";
    BoardName name;
    name.kind = BoardKind::Gpio;
    constexpr std::string_view Flag = ":active-low";
    if (rest.size() > Flag.size() && rest.substr(rest.size() - Flag.size()) == Flag) {
        name.gpio.activeLow = true;
        rest.remove_suffix(Flag.size());
    }
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size())
        return refuse(why, form + ", not 'gpio:" + std::string(rest) + "'");
    name.gpio.chip = std::string(rest.substr(0, colon));
    for (const unsigned char c : name.gpio.chip)
        if (c <= ' ' || c == 0x7f)
            return refuse(why, "a GPIO chip is gpiochipN, /dev/gpiochipN or its label, not '" + name.gpio.chip + "'");
    if (name.gpio.chip[0] == '/' && gpioChipDevice(name.gpio.chip).empty())
        return refuse(why, "a GPIO chip's device is /dev/gpiochipN, not '" + name.gpio.chip + "'");
    std::string_view lines = rest.substr(colon + 1);
    for (;;) {
        const std::size_t comma = lines.find(',');
        const std::string line(lines.substr(0, comma));
        if (line.empty())
            return refuse(why, form + "; a line is missing in '" + std::string(rest.substr(colon + 1)) + "'");
        for (const unsigned char c : line)
            if (c <= ' ' || c == 0x7f)
                return refuse(why, "a GPIO line is an offset or a line name, not '" + line + "'");
        if (allDigits(line) && (line.size() > 1 && line[0] == '0'))
            return refuse(why, "a GPIO line's offset is written without leading zeros, not '" + line + "'");
        for (const std::string& seen : name.gpio.lines)
            if (seen == line)
                return refuse(why, "GPIO line " + line + " is named twice; each channel needs a line of its own");
        name.gpio.lines.push_back(line);
        if (comma == std::string_view::npos)
            break;
        lines.remove_prefix(comma + 1);
    }
    if (name.gpio.lines.size() > 8)
        return refuse(why, "a GPIO board has 1 to 8 lines, one a channel, not " + std::to_string(name.gpio.lines.size()));
    return name;
}

}  // namespace velmora
