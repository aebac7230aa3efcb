// The socket directory and the names of the files in it (docs/services.md).
//
// Directory: BINDER_SOCKET_DIR (made absolute against the working directory;
// created with its parents when missing), else $XDG_RUNTIME_DIR/binder, else
// /tmp/binder-<uid>. It is either a shared directory made by root
// (shared_dir.h), or a per-user one, which is used only when it is a real
// directory (not a symlink) owned by this process's effective uid that grants
// no group or other access. The one exception: when BINDER_SOCKET_MODE gives
// group or other classes access to the sockets, the directory may give the
// same classes read and search (never write) access, or the wider mode would
// have no effect. Directories this runtime creates are always 0700.
//
// Files, for an instance whose encoded name is E (see encodeInstanceName),
// in a per-user directory or in an owner's directory of a shared one:
//   E                 the instance's socket
//   .E.lock           its lock file, flock()ed by the publishing process
//   .tmp.<pid>.<n>    a socket being bound, renamed to E once it listens
// An encoded name never starts with '.', so the three kinds never collide.
//
// Sockets are bound and connected to through the descriptor of the directory
// that was checked, never by path, so renaming directories meanwhile cannot
// send a client or a service anywhere else.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "services/access_policy.h"
#include "transport/unique_fd.h"

namespace binder_host {

// The instance's file name: every byte outside [A-Za-z0-9._-] becomes %XX
// (upper-case hex), and so does a leading '.', so that neither '/' nor a "."
// or ".." component can ever appear. The mapping is injective. False for an
// empty name.
bool encodeInstanceName(const std::string& instance, std::string* fileName);
// The inverse: false for a file name that encodeInstanceName never makes
// (lock and temporary files, hand-made names).
bool decodeInstanceName(const std::string& fileName, std::string* instance);

// The socket directory named by the environment now, absolute, without
// trailing slashes. Not created, not checked.
std::string socketDirectoryPath();


enum class DirectoryState {
    kReady,    // the directory is open and checked
    kMissing,  // does not exist (only without `create`)
    kUnsafe,   // exists but may not be used, or cannot be made; logged once
};
struct SocketDirectory {
    UniqueFd fd;       // the checked directory (close-on-exec; for the *at() calls)
    std::string path;  // its path, for messages and as a name for caches
    bool shared = false;
    std::shared_ptr<const AccessPolicy> policy;  // shared only: the policy in force
};
// Opens the socket directory, creating it first with `create` (never a
// shared one: only root makes those), and checks it as described above.
DirectoryState openSocketDirectory(bool create, SocketDirectory* out);

// A new Unix stream socket connected to the socket file `name` in the open
// directory `dirFd`, reached through that descriptor: the file is opened
// (O_PATH, not following a symlink) and connected to as /proc/self/fd/<n>.
// Invalid with *error set to an errno value on failure: ENOENT when there is
// no such file, ENOTSOCK when it is no socket, ECONNREFUSED for a stale one.
// A probe does not block: a service with a full backlog counts as live
// (EAGAIN) but gives no socket.
UniqueFd connectInDirectory(int dirFd, const std::string& name, bool probe, int* error);
// Binds `socket` to a new file `name` in the open directory `dirFd`, through
// that descriptor. 0, or an errno value.
int bindInDirectory(int socket, int dirFd, const std::string& name);

// The mode of new sockets: 0600, widened by the octal BINDER_SOCKET_MODE
// (bits outside 0777 or an unreadable value are ignored with one log line).
mode_t socketFileMode();


}  // namespace binder_host
