#pragma once

#include "boards/portsyscalls.h"

#include <string>

namespace velmora {

// Where our programs meet to take turns at a port or board: /run/lock/velmora where the package
// made it (only root and lp may enter), else /run/lock.
std::string defaultLockDir();

// Opens the lock file at `path`, making it when missing, as every program of ours opens it: for
// reading only (flock needs no more), never through a link, a regular file, readable by all
// whatever the umask. O_CREAT only when it is missing, since a sticky /run/lock refuses O_CREAT on
// another user's file. The descriptor, or -1 with the reason in errno.
int openLockFile(PortSyscalls& sys, const std::string& path);

}  // namespace velmora
