// What the tools in this folder check before they look up, wait for or
// publish a service, so that a refusal says why instead of only "no service":
// the socket directory is there and usable, and the name fits in a socket
// path (docs/services.md). Each check prints "<tool>: <reason>" on standard
// error and returns false when it fails.
#pragma once

#include <sys/un.h>

#include <cstdio>
#include <string>

#include <binder_host/service_directory.h>

namespace tool {

// The longest socket path the kernel takes: sun_path less its terminator.
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

// Bytes left for a socket file name in `directory` (after the '/').
inline size_t socketNameRoom(const std::string& directory) {
    return directory.size() + 1 >= kMaxSocketPath ? 0 : kMaxSocketPath - directory.size() - 1;
}

// The name becomes a file name in the socket directory; the whole path must
// fit in a socket address. Says how many bytes the name takes and how many
// the directory leaves.
inline bool checkNameFits(const char* toolName, const std::string& instance) {
    const std::string directory = binder_host::socketDirectory();
    const std::string file = binder_host::socketFileName(instance);
    const size_t room = socketNameRoom(directory);
    if (file.size() <= room) return true;
    std::fprintf(stderr,
                 "%s: the name \"%s\" is too long for a socket path: its socket file name takes "
                 "%zu bytes, and the socket directory %s (%zu bytes) leaves room for %zu "
                 "(a socket path holds at most %zu bytes)\n",
                 toolName, instance.c_str(), file.size(), directory.c_str(), directory.size(),
                 room, kMaxSocketPath);
    return false;
}

// The socket directory can be used; with `mayBeMissing` a directory that does
// not exist yet passes too (waiting and publishing create it).
inline bool checkDirectory(const char* toolName, bool mayBeMissing) {
    const std::string directory = binder_host::socketDirectory();
    switch (binder_host::socketDirectoryState()) {
        case binder_host::SocketDirectoryState::kUsable:
            return true;
        case binder_host::SocketDirectoryState::kMissing:
            if (mayBeMissing) return true;
            std::fprintf(stderr,
                         "%s: the socket directory %s does not exist: no service was published "
                         "there (BINDER_SOCKET_DIR or XDG_RUNTIME_DIR names it)\n",
                         toolName, directory.c_str());
            return false;
        case binder_host::SocketDirectoryState::kRefused:
            break;
    }
    std::fprintf(stderr,
                 "%s: the socket directory %s is refused; the line above says why\n",
                 toolName, directory.c_str());
    return false;
}

// Both checks, for a lookup of `instance`.
inline bool checkLookup(const char* toolName, const std::string& instance, bool mayBeMissing) {
    return checkNameFits(toolName, instance) && checkDirectory(toolName, mayBeMissing);
}

}  // namespace tool
