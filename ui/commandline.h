#pragma once

#include "boards/boardname.h"
#include "boards/parallel/linuxportio.h"
#include "relaycommand.h"

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// The ports behind the menu's "LPT 1" and "LPT 2".
struct WindowPorts {
    PortTarget lpt1{Lpt1Address, {}};
    PortTarget lpt2{Lpt2Address, {}};
    bool follow = false;  // --follow: share the port with other programs
    // A board that is no parallel port behind the item (--lpt1 hid:VLM01); lpt1 or lpt2 is then unused.
    std::optional<BoardName> lpt1Board;
    std::optional<BoardName> lpt2Board;
};

// Reads velmora's own options (--lpt1, --lpt2, --follow, --help, --version) before any window or display
// exists. Qt's own options are left for QApplication. Returns the exit status when the program is
// to end here (0 after --help or --version, 2 for a bad command line), or nothing to go on.
std::optional<int> parseWindowOptions(const std::vector<std::string>& args, WindowPorts& ports, std::ostream& out,
                                      std::ostream& err);

// Checks the chosen ports as velmoractl does and finds a device's address in the kernel's list.
// Returns the exit status 2 with a message on err when a port cannot be used.
std::optional<int> resolveWindowPorts(WindowPorts& ports, const std::vector<KernelPort>& kernelPorts,
                                      const std::function<std::string(const std::string&)>& checkDevice,
                                      std::ostream& err);

}  // namespace velmora
