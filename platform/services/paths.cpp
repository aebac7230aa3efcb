/*
 * Tidies path strings and creates directories with an exact mode, working from the outermost
 * parent inwards and stopping at the first failure, with those already made left in place.
 */
#include "services/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transport/unique_fd.h"

namespace binder_host {

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string absolutePath(const std::string& path) {
    std::string result = path;
    if (!result.empty() && result[0] != '/') {
        char cwd[4096];
        // If the working directory cannot be read, the path stays relative.
        if (::getcwd(cwd, sizeof cwd) != nullptr) result = std::string(cwd) + "/" + result;
    }
    return withoutTrailingSlashes(result);
}

namespace {

// mkdir, giving a directory it makes exactly `mode` whatever the umask.
Result makeDirectory(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0) {
        // Returning here keeps an existing directory's mode unchanged.
        if (errno == EEXIST) return {};
        return Result::fail(STATUS_UNKNOWN_ERROR,
                            "cannot create " + path + ": " + std::strerror(errno));
    }
    // The umask may have removed bits from mkdir's mode, so it is set again through a descriptor;
    // O_NOFOLLOW refuses a symbolic link as the last component.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || ::fchmod(fd.get(), mode) != 0) {
        return Result::fail(STATUS_UNKNOWN_ERROR,
                            "cannot set the mode of " + path + ": " + std::strerror(errno));
    }
    return {};
}

}  // namespace

Result makeDirectories(const std::string& path, bool parents, mode_t mode) {
    if (parents) {
        // Starts at 1 to skip the root slash: "/a/b/c" makes "/a" and "/a/b" here, and the last
        // call makes the full path.
        for (size_t slash = path.find('/', 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            if (Result r = makeDirectory(path.substr(0, slash), mode); !r) return r;
        }
    }
    return makeDirectory(path, mode);
}

}  // namespace binder_host
