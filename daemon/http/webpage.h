#pragma once

#include <string_view>

namespace velmora::daemon {

// The web page, built into the program from daemon/web: no file is ever read for a request.
struct WebFile {
    std::string_view text;
    std::string_view type;
};
const WebFile& webIndex();
const WebFile& webScript();
const WebFile& webStyle();
const WebFile& webIcon();  // the program's icon (SVG), also for /favicon.ico

}  // namespace velmora::daemon
