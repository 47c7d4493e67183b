#include "boards/i2c/i2cname.h"

#include <array>
#include <string>
#include <vector>
#include <cstdio>
#include <utility>

namespace velmora {

namespace {

constexpr std::array<std::pair<I2cChip, const char*>, 5> Chips{{
    {I2cChip::Mcp23008, "mcp23008"},
    {I2cChip::Mcp23017, "mcp23017"},
    {I2cChip::Pca9554, "pca9554"},
    {I2cChip::Tca6408, "tca6408"},
    {I2cChip::Pcf8574, "pcf8574"},
}};

// The 7-bit addresses a device may have: 0x00..0x02 and 0x78..0x7f are reserved by the bus.
constexpr int FirstAddress = 0x03;
constexpr int LastAddress = 0x77;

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

// A whole number without sign, leading zeros or more digits than `limit` has; nothing otherwise.
std::optional<int> decimal(std::string_view text, int limit)
{
    if (!allDigits(text) || (text.size() > 1 && text[0] == '0') || text.size() > std::to_string(limit).size())
        return std::nullopt;
    const int value = std::stoi(std::string(text));
    return value <= limit ? std::optional<int>(value) : std::nullopt;
}

std::optional<int> address(std::string_view text)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const std::string_view digits = text.substr(2);
        if (digits.size() > 2 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
            return std::nullopt;
        return std::stoi(std::string(digits), nullptr, 16);
    }
    return decimal(text, 255);
}

}  // namespace

std::string i2cChipName(I2cChip chip)
{
    for (const auto& [kind, name] : Chips)
        if (kind == chip)
            return name;
    return "?";
}

std::string i2cChipTitle(I2cChip chip)
{
    std::string title = i2cChipName(chip);
    for (char& c : title)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return chip == I2cChip::Mcp23017 ? title + " port A" : title;
}

std::string i2cAddressText(int value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value & 0xff);
    return text;
}

std::string i2cNameText(const I2cExpander& e)
{
    return "i2c:" + std::to_string(e.bus) + ":" + i2cAddressText(e.address) + ":" + i2cChipName(e.chip)
        + (e.activeLow ? ":active-low" : "");
}

// i2c:BUS:ADDRESS:CHIP[:active-low]
std::optional<BoardName> parseI2cName(std::string_view rest, std::string* why)
{
    const std::string form = "i2c: takes BUS:ADDRESS:CHIP or BUS:ADDRESS:CHIP:active-low, such as i2c:1:0x20:mcp23008 "
                             "or i2c:1:0x27:pcf8574:active-low";
    std::vector<std::string_view> fields;
    // The bus may be written /dev/i2c-N, which holds no ':'.
    for (std::size_t start = 0;;) {
        const std::size_t colon = rest.find(':', start);
        fields.push_back(rest.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos)
            break;
        start = colon + 1;
    }
    if (fields.size() == 4 && fields[3] != "active-low")
        return refuse(why, form + "; the last field is active-low, not '" + std::string(fields[3]) + "'");
    if (fields.size() != 3 && fields.size() != 4)
        return refuse(why, form + ", not 'i2c:" + std::string(rest) + "'");
    BoardName name;
    name.kind = BoardKind::I2c;
    name.i2c.activeLow = fields.size() == 4;

    std::string_view bus = fields[0];
    if (bus.rfind("/dev/i2c-", 0) == 0)
        bus.remove_prefix(9);
    const auto busNumber = decimal(bus, 9999);
    if (!busNumber)
        return refuse(why, "an I2C bus is its number N or /dev/i2c-N, as 'velmoractl list' shows it, not '"
                               + std::string(fields[0]) + "'");
    name.i2c.bus = *busNumber;

    const auto at = address(fields[1]);
    if (!at || *at < FirstAddress || *at > LastAddress)
        return refuse(why, "an I2C device's address is 0x03 to 0x77 (hexadecimal with 0x, or decimal), as its board's "
                           "jumpers set it and 'i2cdetect' shows it, not '" + std::string(fields[1]) + "'");
    name.i2c.address = *at;

    bool known = false;
    for (const auto& [kind, chipName] : Chips)
        if (fields[2] == chipName) {
            name.i2c.chip = kind;
            known = true;
        }
    if (!known)
        return refuse(why, "an I2C relay board's chip is mcp23008, mcp23017 (its port A), pca9554, tca6408 or pcf8574, not '"
                               + std::string(fields[2]) + "'; an expander with a kernel driver is a gpio: board");
    return name;
}

}  // namespace velmora
