// Paths and directories, for the socket directory (socket_dir.h) and the
// shared directory (shared_dir.h) alike.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace binder_host {

// `path` without trailing slashes ("/" stays "/").
std::string withoutTrailingSlashes(std::string path);
// `path` made absolute against the working directory, without trailing
// slashes.
std::string absolutePath(const std::string& path);
// mkdir, with `parents` also of every missing parent; each directory it
// makes gets exactly `mode`, whatever the umask, and an existing one is left
// as it is. A failure says which directory and why.
Result makeDirectories(const std::string& path, bool parents, mode_t mode);

// Whether the group or others may write the file `st` describes.
inline bool writableByOthers(const struct stat& st) { return (st.st_mode & 0022) != 0; }

}  // namespace binder_host
