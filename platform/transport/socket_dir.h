// The socket directory and the names of the files in it (docs/services.md).
//
// Directory: BINDER_SOCKET_DIR (made absolute against the working directory;
// created with its parents when missing), else $XDG_RUNTIME_DIR/binder, else
// /tmp/binder-<uid>. Whatever it is, it is used only when it is a real
// directory (not a symlink) owned by this process's effective uid that grants
// no group or other access. The one exception: when BINDER_SOCKET_MODE gives
// group or other classes access to the sockets, the directory may give the
// same classes read and search (never write) access, or the wider mode would
// have no effect. Directories this runtime creates are always 0700.
//
// Files, for an instance whose encoded name is E (see encodeInstanceName):
//   E                 the instance's socket
//   .E.lock           its lock file, flock()ed by the publishing process
//   .tmp.<pid>.<n>    a socket being bound, renamed to E once it listens
// An encoded name never starts with '.', so the three kinds never collide.
#pragma once

#include <sys/types.h>

#include <string>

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
    kReady,    // *dir is open on the checked directory
    kMissing,  // does not exist (only without `create`)
    kUnsafe,   // exists but may not be used, or cannot be made; logged once
};
// Opens the socket directory, creating it first with `create`, and checks
// it as described above. On kReady, *dir holds a descriptor of the checked
// directory (close-on-exec; for the *at() calls) and *path its path.
DirectoryState openSocketDirectory(bool create, UniqueFd* dir, std::string* path);

// The mode of new sockets: 0600, widened by the octal BINDER_SOCKET_MODE
// (bits outside 0777 or an unreadable value are ignored with one log line).
mode_t socketFileMode();

// One "binder: ..." line on standard error; logOnce prints a given text only
// the first time in this process.
void logLine(const std::string& text);
void logOnce(const std::string& text);

}  // namespace binder_host
