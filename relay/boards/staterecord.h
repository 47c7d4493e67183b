#pragma once

#include "boards/portsyscalls.h"

#include <cstdint>
#include <string>

namespace velmora {

// A board's state kept in a small file beside its lock: "0x81\n" when every channel is known,
// "unknown\n" when none is, "0x04 known 0x0c\n" when only some are (a write that may have reached
// the board in part, or a command that switched only some channels of a board nothing was known
// of). Read and written only while the board's lock is held, so that every program of ours sees
// what the last one wrote; written whole or not at all (a file beside it, renamed over it). Never
// followed through a link, never anything but a regular file (a FIFO or device planted there is
// refused without blocking).
struct StateRecord {
    bool present = false;     // the file exists
    bool damaged = false;     // it exists but holds no record of ours: empty, torn, too long, foreign
    std::uint8_t state = 0;   // the channels' states; 0 where not known
    std::uint8_t known = 0;   // the channels the record tells of
};

// 0 and what the file at `path` holds (a missing file is no failure, and knows nothing), or the
// errno. In a directory every user may write to, a record of another user's knows nothing.
int readStateRecord(PortSyscalls& sys, const std::string& path, StateRecord& record);
// 0 once the file says `state` for the channels in `known` (and nothing of the others), made with
// `mode` whatever the umask; or the errno, with the file as it was.
int writeStateRecord(PortSyscalls& sys, const std::string& path, std::uint8_t state, std::uint8_t known, mode_t mode);
// The text a record holds, without its newline: "0x81", "unknown", "0x04 known 0x0c".
std::string stateRecordText(std::uint8_t state, std::uint8_t known);
// The directory holding `path` may be written to by every user (/run/lock without the package's
// /run/lock/velmora): records there are each user's own.
bool inOpenDirectory(PortSyscalls& sys, const std::string& path);
// The mode a record shared by our programs is made with: writable by all of them in the lock
// directory only root and lp may enter, by its maker alone in one every user may write to.
mode_t stateRecordMode(PortSyscalls& sys, const std::string& path);

}  // namespace velmora
