#include "logtext.h"

#include <cstdio>

namespace velmora {

std::string forLog(std::string_view text)
{
    constexpr std::size_t Shown = 200;
    std::string out;
    for (const unsigned char c : text.substr(0, Shown)) {
        if (c < 0x20 || c == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > Shown)
        out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

}  // namespace velmora
