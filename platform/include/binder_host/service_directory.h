// Where this host runtime keeps its services, for tools such as binder-tool
// (docs/services.md). A device has no such directory: keep this out of code
// that must build against the device NDK.
//
// Each published instance is one Unix socket in the socket directory, named
// by socketFileName. Nothing here creates or changes anything.
#pragma once

#include <string>
#include <vector>

#include <android/binder_status.h>

namespace binder_host {

// The socket directory that the environment names now (BINDER_SOCKET_DIR,
// else $XDG_RUNTIME_DIR/binder, else /tmp/binder-<uid>), absolute.
BINDER_HOST_EXPORT std::string socketDirectory();

// The file name of `instance`'s socket in that directory; empty for a name
// that cannot be used (the empty name).
BINDER_HOST_EXPORT std::string socketFileName(const std::string& instance);

// The instances that have a socket file in the socket directory, sorted,
// whether or not their service still runs (AServiceManager_isDeclared tells).
// Empty when the directory is missing or unsafe to use.
BINDER_HOST_EXPORT std::vector<std::string> listInstances();

// Whether the socket directory can be used now, checked as lookups check it;
// never created. kRefused: it exists but may not be used (not a directory, a
// symlink, another owner, too open, unreadable); the runtime has logged why
// on standard error, once per process, as every lookup there would.
enum class SocketDirectoryState { kUsable, kMissing, kRefused };
BINDER_HOST_EXPORT SocketDirectoryState socketDirectoryState();

}  // namespace binder_host
