#pragma once

#include <string>

namespace velmora {

// Where velmorad's local socket is, for the daemon that serves it and every program that looks
// for it, in one place:
//   $VELMORA_RUNTIME_DIR/velmorad.sock     when it is set, for every program (a daemon run by
//                                          hand as a user, a test's own directory)
//   $RUNTIME_DIRECTORY/velmorad.sock       the daemon alone, under systemd (its first entry;
//                                          RuntimeDirectory=velmorad makes it /run/velmorad)
//   /run/velmorad/velmorad.sock            otherwise
// A client never takes $RUNTIME_DIRECTORY: that is the directory of whatever service it runs in.
enum class SocketRole { Serving, Client };
std::string velmoradDirectory(SocketRole role);
std::string velmoradSocketPath(SocketRole role = SocketRole::Client);
// The lock the serving daemon holds for as long as it runs (beside the socket, open to the
// daemon's user and root alone, so that nobody else can hold it): free, it says that a socket
// left behind is stale.
std::string velmoradLockPath(SocketRole role = SocketRole::Client);

// Whether a daemon holds the lock at `path` now: false when nobody does or there is none; true
// also when this user may not open it.
bool velmoradRunning(const std::string& lockPath);

}  // namespace velmora
