#pragma once

#include <string>
#include <string_view>

namespace velmora {

// What a client sent (a topic, a payload, a name, a header value), made safe for one log line:
// control characters and backslashes written as \xNN and \\, so that no newline forges a line and
// no escape sequence reaches a terminal; cut after about 200 characters, with the full length given.
std::string forLog(std::string_view text);

}  // namespace velmora
