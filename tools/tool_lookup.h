// What the tools in this folder check before they look up, wait for or
// publish a service, so that a refusal says why instead of only "no service":
// the socket directory is there and usable, and the name fits in a socket
// path (docs/services.md). Each check prints "<tool>: <reason>" on standard
// error and returns false when it fails.
#pragma once

#include <cstdio>
#include <string>

#include <binder_host/service_directory.h>

namespace tool {

// The name becomes a file name in the directory that holds its socket; the
// whole path must fit in a socket address. Says how many bytes the name
// takes and how many the directory leaves, as the runtime counts them
// (binder_host::socketNameBudget).
inline bool checkNameFits(const char* toolName, const std::string& instance) {
    const binder_host::SocketNameBudget budget = binder_host::socketNameBudget(instance);
    if (budget.needed <= budget.room) return true;
    std::fprintf(stderr,
                 "%s: the name \"%s\" is too long for a socket path: its socket file name takes "
                 "%zu bytes, and %s %s (%zu bytes) leaves room for %zu "
                 "(a socket path holds at most %zu bytes)\n",
                 toolName, instance.c_str(), budget.needed,
                 budget.shared ? "its owner's directory" : "the socket directory",
                 budget.directory.c_str(), budget.directory.size(), budget.room, budget.maxPath);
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
