/*
 * Finds and checks the directory that holds service sockets, turns instance names into file names
 * and back, and connects or binds sockets inside the directory. The path and the socket mode come
 * from the environment, read anew at every call. openSocketDirectory checks an already open
 * descriptor and hands it over; connectInDirectory and bindInDirectory then take such a descriptor
 * and reach files through /proc/self/fd, so checks and use concern the same directory. Failures
 * come back as a state or an errno value.
 */
#include "services/socket_dir.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "services/paths.h"
#include "services/shared_dir.h"
#include "transport/limits.h"
#include "transport/log.h"

namespace binder_host {

namespace {

// Spelled out as ranges, so the result doesn't depend on the process's locale.
bool plainByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
}

// Lower-case digits give -1 as well, since the encoder writes only upper-case ones.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The mask drops the file type bits: a directory's 040750 prints as "0750".
std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// A variable set to nothing counts as unset, so callers fall through to their next choice.
const char* nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

}  // namespace

bool encodeInstanceName(const std::string& instance, std::string* fileName) {
    if (instance.empty()) return false;
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(instance.size());
    for (size_t i = 0; i < instance.size(); ++i) {
        // Unsigned, because a negative char would index outside kHex below. Byte 0xC3 gives 12 and
        // 3, so "%C3".
        const auto c = static_cast<unsigned char>(instance[i]);
        // The dot is escaped only in first place: ".a/b" becomes "%2Ea%2Fb", while "a.b" stays as
        // it is.
        if (plainByte(c) && !(i == 0 && c == '.')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    *fileName = std::move(out);
    return true;
}

bool decodeInstanceName(const std::string& fileName, std::string* instance) {
    std::string out;
    for (size_t i = 0; i < fileName.size(); ++i) {
        if (fileName[i] != '%') {
            out.push_back(fileName[i]);
            continue;
        }
        // Both digits must be present: "%2F" has size 3 and passes at i = 0, "%2" has size 2 and
        // fails.
        if (i + 2 >= fileName.size()) return false;
        const int hi = hexValue(fileName[i + 1]);
        const int lo = hexValue(fileName[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Only the canonical form is an instance's file name: this rejects
    // needless escapes, lower-case hex and names that start with '.'.
    std::string again;
    // For example "%41" decodes to "A", which encodes back to "A" and not "%41". An empty file
    // name fails too, since the encoder refuses an empty instance.
    if (!encodeInstanceName(out, &again) || again != fileName) return false;
    *instance = std::move(out);
    return true;
}

std::string socketDirectoryPath() {
    if (const char* dir = nonEmptyEnv("BINDER_SOCKET_DIR")) return absolutePath(dir);
    if (const char* runtime = nonEmptyEnv("XDG_RUNTIME_DIR")) {
        // A relative XDG_RUNTIME_DIR is passed over and the /tmp path is used instead.
        if (runtime[0] == '/') return withoutTrailingSlashes(runtime) + "/binder";
    }
    return "/tmp/binder-" + std::to_string(::geteuid());
}

mode_t socketFileMode() {
    const char* text = nonEmptyEnv("BINDER_SOCKET_MODE");
    if (text == nullptr) return 0600;
    char* end = nullptr;
    // strtoul reports overflow only through errno, so an older value has to be cleared first.
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 8);
    // A partly read value is refused whole: in "0668" parsing stops at the 8, so *end isn't the
    // terminator.
    if (errno != 0 || end == text || *end != '\0' || value > 0777) {
        logOnce(std::string("BINDER_SOCKET_MODE=") + text +
                " is not an octal mode up to 0777; sockets stay 0600");
        return 0600;
    }
    // The owner's read and write bits can't be taken away: 0066 gives 0666, and 0 gives 0600.
    return static_cast<mode_t>(0600 | value);
}

DirectoryState openSocketDirectory(bool create, SocketDirectory* out) {
    // The path is filled in even when the call fails, but out->fd is assigned only just before
    // kReady is returned.
    out->path = socketDirectoryPath();
    out->shared = false;
    out->policy.reset();
    const std::string& path = out->path;
    const bool fromSetting = nonEmptyEnv("BINDER_SOCKET_DIR") != nullptr;
    if (create) {
        if (Result made = makeDirectories(path, fromSetting, 0700); !made) {
            logOnce(made.reason());
            return DirectoryState::kUnsafe;
        }
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        // A missing directory is an ordinary, unlogged answer without `create`. With `create` it
        // should exist by now, so its absence is logged as an error below.
        if (errno == ENOENT && !create) return DirectoryState::kMissing;
        if (errno == ELOOP || errno == ENOTDIR) {
            logOnce("socket directory " + path +
                    " is a symlink or not a directory; refusing to use it");
        } else {
            logOnce("cannot open socket directory " + path + ": " + std::strerror(errno));
        }
        return DirectoryState::kUnsafe;
    }
    struct stat st{};
    // Taken from the descriptor, not the path, so the owner and mode belong to the directory that
    // later calls use.
    if (::fstat(fd.get(), &st) != 0) {
        logOnce("cannot stat socket directory " + path + ": " + std::strerror(errno));
        return DirectoryState::kUnsafe;
    }
    // Only a directory that root owns and others can't write may supply a policy. If it proves not
    // shared, the per-user checks below still apply, and a process running as root can pass them.
    if (st.st_uid == 0 && !writableByOthers(st)) {
        std::string error;
        switch (readSharedPolicy(fd.get(), path, &out->policy, &error)) {
            case SharedState::kShared:
                out->shared = true;
                out->fd = std::move(fd);
                return DirectoryState::kReady;
            case SharedState::kBroken:
                logOnce(error);
                return DirectoryState::kUnsafe;
            case SharedState::kNotShared:
                break;
        }
    }
    if (st.st_uid != ::geteuid()) {
        logOnce("socket directory " + path + " belongs to uid " + std::to_string(st.st_uid) +
                ", not to this process's uid " + std::to_string(::geteuid()) +
                "; refusing to use it (to share services between users, make it a shared "
                "directory with binder-tool share)");
        return DirectoryState::kUnsafe;
    }
    // Sockets opened to a class are useless unless that class may search
    // the directory too; writing to it is never granted.
    const mode_t sockets = socketFileMode();
    // With sockets at 0660, allowed is 0050: a directory at 0750 passes, while 0770 leaves 0020
    // over and is refused.
    mode_t allowed = 0;
    if ((sockets & 0070) != 0) allowed |= 0050;
    if ((sockets & 0007) != 0) allowed |= 0005;
    if ((st.st_mode & 0077 & ~allowed) != 0) {
        logOnce("socket directory " + path + " has mode " + octal(st.st_mode) +
                ", which gives other users access; refusing to use it (chmod 700 " + path + ")");
        return DirectoryState::kUnsafe;
    }
    out->fd = std::move(fd);
    return DirectoryState::kReady;
}

namespace {

// /proc/self/fd/<fd>[/<name>]: a path that resolves through the open
// descriptor itself. Always short enough for a socket address.
sockaddr_un addressThrough(int fd, const std::string& name) {
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (!name.empty()) path += "/" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An overlong path leaves sun_path all zero, which bindInDirectory takes as the sign of
    // failure.
    if (path.size() < sizeof address.sun_path) {
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    }
    return address;
}

// Without /proc the descriptors cannot be reached by a path; say so once
// rather than report every socket missing.
int reportMissingProc(int error) {
    if (error == ENOENT && ::access("/proc/self/fd", X_OK) != 0) {
        logOnce("/proc/self/fd is not available (is /proc mounted?); services cannot be reached");
    }
    return error;
}

}  // namespace

UniqueFd connectInDirectory(int dirFd, const std::string& name, bool probe, int* error) {
    // O_PATH gives a handle on the socket file, which an ordinary open can't do. `file` must stay
    // open until connect returns, because the address names its descriptor number.
    UniqueFd file(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        *error = errno;
        return UniqueFd();
    }
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) {
        *error = errno;
        return UniqueFd();
    }
    // Together O_PATH and O_NOFOLLOW open a symlink itself instead of failing, so this is where
    // one is turned away.
    if (!S_ISSOCK(st.st_mode)) {
        *error = ENOTSOCK;
        return UniqueFd();
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (probe ? SOCK_NONBLOCK : 0), 0));
    if (!fd.valid()) {
        *error = errno;
        return fd;
    }
    const sockaddr_un address = addressThrough(file.get(), "");
    // A listener that never accepts keeps a blocking connect waiting once
    // its backlog is full: bounded like the rest of a lookup.
    const uint32_t limitMs = transportLimits().lookupTimeoutMs;
    // Split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    const timeval bound{static_cast<time_t>(limitMs / 1000),
                        static_cast<suseconds_t>((limitMs % 1000) * 1000)};
    if (!probe) ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    // EISCONN counts as success: a connect interrupted by a signal may have completed before the
    // retry.
    if (rc != 0 && errno != EISCONN) {
        // EAGAIN: the listener's backlog stayed full for the whole bound.
        *error = reportMissingProc(errno);
        return UniqueFd();
    }
    if (!probe) {
        // A zero timeout means no limit. Without this reset, later sends on the connection would
        // keep the lookup's bound.
        const timeval none{0, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    }
    return fd;
}

int bindInDirectory(int socket, int dirFd, const std::string& name) {
    const sockaddr_un address = addressThrough(dirFd, name);
    // Binding an address whose path starts with a zero byte would create a socket in Linux's
    // abstract namespace, with no file in the directory.
    if (address.sun_path[0] == '\0') return ENAMETOOLONG;
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return reportMissingProc(errno);
    }
    return 0;
}

}  // namespace binder_host
