#pragma once

#include "boards/portsyscalls.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

// A board's state kept in a small file beside its lock: "0x81\n", or "unknown\n" once a write may
// have reached the board only in part. Read and written only while the board's lock is held, so
// that every program of ours sees what the last one wrote. Never followed through a link, never
// anything but a regular file (a FIFO or device planted there is refused without blocking).
struct StateRecord {
    bool present = false;              // the file exists
    std::optional<std::uint8_t> state; // empty: unknown
};

// 0 and what the file at `path` holds (a missing file is no failure), or the errno. In a directory
// every user may write to, a record of another user's is an unknown state.
int readStateRecord(PortSyscalls& sys, const std::string& path, StateRecord& record);
// 0 once `state` (empty: unknown) is in the file, made with `mode` whatever the umask when missing;
// or the errno.
int writeStateRecord(PortSyscalls& sys, const std::string& path, std::optional<std::uint8_t> state, mode_t mode);
// The mode a record shared by our programs is made with: writable by all of them in the lock
// directory only root and lp may enter, by its maker alone in one every user may write to.
mode_t stateRecordMode(PortSyscalls& sys, const std::string& path);

}  // namespace velmora
