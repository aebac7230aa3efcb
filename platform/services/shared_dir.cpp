// Reading a shared directory: its policy (cached by the file's identity),
// the owners' directories, and the policy files that share applies.
#include "services/shared_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "base/mutex.h"
#include "services/paths.h"

namespace binder_host {

namespace {

// Decides whether a directory is shared and under which policy, opens one owner's directory in it,
// and validates a policy file before it is put in force. Each function opens first and then checks
// the descriptor with fstat, so what is checked is what is used even if the name is replaced
// meanwhile. readSharedPolicy keeps parsed policies in a process-wide cache under a mutex, while
// readPolicyFile bypasses that cache and parses its result a second time, without user names, as
// readSharedPolicy would.
constexpr char kOwnerPrefix[] = "uid-";

std::string errnoText() { return std::strerror(errno); }

// Reads all of `fd`, a regular file, up to kMaxPolicyBytes (one more byte
// tells that it is larger).
bool readAll(int fd, std::string* text, std::string* error) {
    text->clear();
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read: " + errnoText();
            return false;
        }
        if (n == 0) return true;
        text->append(buffer, static_cast<size_t>(n));
        // Tested after the append, so a file of exactly kMaxPolicyBytes passes and one byte more
        // fails. On failure *text keeps what was read so far.
        if (text->size() > kMaxPolicyBytes) {
            *error = "larger than " + std::to_string(kMaxPolicyBytes) + " bytes";
            return false;
        }
    }
}

// A parsed policy with the stat fields its file had when it was read.
struct CachedPolicy {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    timespec ctime;
    // Shared and const: callers go on using it without the lock, even after the entry is replaced
    // or the cache is cleared.
    std::shared_ptr<const AccessPolicy> policy;
};

// The change time is compared too, because a same-size edit can have its modification time set
// back, but that in itself moves the change time. It also tells apart a new file that got a freed
// inode number.
bool sameFile(const CachedPolicy& cached, const struct stat& st) {
    return cached.dev == st.st_dev && cached.ino == st.st_ino && cached.size == st.st_size &&
           cached.mtime.tv_sec == st.st_mtim.tv_sec && cached.mtime.tv_nsec == st.st_mtim.tv_nsec &&
           cached.ctime.tv_sec == st.st_ctim.tv_sec && cached.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

// Policies read in this process, by the file's device and inode. A few
// shared directories at most; bounded all the same.
struct PolicyCache {
    Mutex mutex;
    std::map<std::pair<dev_t, ino_t>, CachedPolicy> entries GUARDED_BY(mutex);
};

PolicyCache& policyCache() {
    static auto* cache = new PolicyCache;  // never destroyed: usable during exit
    return *cache;
}


}  // namespace

std::string ownerDirectoryName(uid_t owner) { return kOwnerPrefix + std::to_string(owner); }

// Sets *policy only when it returns kShared, and *error only with kBroken.
SharedState readSharedPolicy(int dirFd, const std::string& path,
                             std::shared_ptr<const AccessPolicy>* policy, std::string* error) {
    const std::string file = path + "/" + kPolicyFileName;
    // O_NONBLOCK keeps a FIFO of this name from blocking the open. With O_NOFOLLOW a symlink fails
    // with ELOOP, which ends as kBroken.
    UniqueFd fd(::openat(dirFd, kPolicyFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        // Only a missing file means a per-user directory. Any other failure is kBroken, so that an
        // unreadable policy is not taken for no policy.
        if (errno == ENOENT) return SharedState::kNotShared;
        *error = "cannot open " + file + ": " + errnoText() + "; refusing to use " + path;
        return SharedState::kBroken;
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
        *error = "cannot stat " + file + ": " + errnoText() + "; refusing to use " + path;
        return SharedState::kBroken;
    }
    // Checked before the cache is consulted, so a policy read earlier does not excuse a file whose
    // owner or mode has changed since.
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || writableByOthers(st)) {
        *error = file + " is not a regular file that only root may write; refusing to use " + path;
        return SharedState::kBroken;
    }
    PolicyCache& cache = policyCache();
    {
        // Not held while reading and parsing: two threads may both parse the same file, and the
        // later one just overwrites the entry.
        MutexLock lock(cache.mutex);
        auto it = cache.entries.find({st.st_dev, st.st_ino});
        if (it != cache.entries.end() && sameFile(it->second, st)) {
            *policy = it->second.policy;
            return SharedState::kShared;
        }
    }
    std::string text;
    if (!readAll(fd.get(), &text, error)) {
        *error = file + ": " + *error + "; refusing to use " + path;
        return SharedState::kBroken;
    }
    auto parsed = std::make_shared<AccessPolicy>();
    int line = 0;
    // The copy holds uids only: a name in it was not written by share.
    if (Result r = parsed->parse(text, nullptr, &line); !r) {
        *error = file + ":" + std::to_string(line) + ": " + r.reason() + "; refusing to use " +
                 path + " (run binder-tool share again)";
        return SharedState::kBroken;
    }
    {
        MutexLock lock(cache.mutex);
        // With 16 entries held, the next insertion empties the map and leaves one; dropped
        // policies are parsed again when next asked for.
        if (cache.entries.size() >= 16) cache.entries.clear();
        // The stamps are from before the read, so a change during it that moves the file's times
        // makes the next call read again.
        cache.entries[{st.st_dev, st.st_ino}] = {st.st_dev, st.st_ino, st.st_size,
                                                 st.st_mtim, st.st_ctim, parsed};
    }
    *policy = std::move(parsed);
    return SharedState::kShared;
}

// *out is set only on success; on failure the descriptor closes on return.
Result openOwnerDirectory(int dirFd, const std::string& path, uid_t owner, UniqueFd* out) {
    const std::string name = ownerDirectoryName(owner);
    const std::string full = path + "/" + name;
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) {
            return Result::fail(STATUS_NAME_NOT_FOUND,
                                "shared directory " + path + " has no " + name +
                                        " for the owner's services (run binder-tool share again)");
        }
        // O_NOFOLLOW together with O_DIRECTORY can report a symlink as either error.
        if (errno == ELOOP || errno == ENOTDIR) {
            return Result::fail(STATUS_PERMISSION_DENIED,
                                full + " is a symlink or not a directory; refusing to use it");
        }
        return Result::fail(errno == EACCES ? STATUS_PERMISSION_DENIED : STATUS_UNKNOWN_ERROR,
                            "cannot open " + full + ": " + errnoText());
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
        return Result::fail(STATUS_UNKNOWN_ERROR, "cannot stat " + full + ": " + errnoText());
    }
    // A directory that share has just made is still root's until its fchown, and is refused until
    // then.
    if (st.st_uid != owner) {
        return Result::fail(STATUS_PERMISSION_DENIED,
                            full + " belongs to uid " + std::to_string(st.st_uid) +
                                    ", not to uid " + std::to_string(owner) +
                                    "; refusing to use it (run binder-tool share again)");
    }
    if (writableByOthers(st)) {
        return Result::fail(STATUS_PERMISSION_DENIED,
                            full + " may be written by users other than uid " +
                                    std::to_string(owner) +
                                    "; refusing to use it (run binder-tool share again)");
    }
    *out = std::move(fd);
    return {};
}

// Unlike readSharedPolicy, this follows symlinks and accepts a file of any owner. *text receives
// the file as written, names included.
Result readPolicyFile(const std::string& path, AccessPolicy* policy, std::string* text) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        return Result::fail(errno == ENOENT ? STATUS_NAME_NOT_FOUND : STATUS_UNKNOWN_ERROR,
                            path + ": cannot open: " + errnoText());
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return Result::fail(STATUS_BAD_VALUE, path + ": not a regular file");
    }
    std::string why;
    if (!readAll(fd.get(), text, &why)) return Result::fail(STATUS_BAD_VALUE, path + ": " + why);
    int line = 0;
    if (Result parsed = policy->parse(*text, systemUserId, &line); !parsed) {
        // A line of 0 means the failure has no line to point at, so the message goes from the path
        // straight to the reason.
        return Result::fail(parsed.status(),
                            path + (line > 0 ? ":" + std::to_string(line) : std::string()) +
                                    ": " + parsed.reason());
    }
    // What share writes must be what every process then accepts: the copy
    // in uids, read back as readSharedPolicy reads it.
    const std::string copy = policy->normalized(*text);
    // A throwaway, so the check leaves *policy as parsed from the original.
    AccessPolicy again;
    // Size comes first, as readAll would refuse such a copy before parsing. A file within the
    // limit can outgrow it here, since a three-letter name may become a six-digit uid. The empty
    // reason is not shown: the message below gives the sizes instead.
    const Result reread = copy.size() > kMaxPolicyBytes
                                  ? Result::fail(STATUS_BAD_VALUE, "")
                                  : again.parse(copy, nullptr, &line);
    if (!reread) {
        return Result::fail(
                STATUS_BAD_VALUE,
                path + ": its copy in uids, as share writes it, would be " +
                        std::to_string(copy.size()) +
                        " bytes, and a shared directory's policy may hold at most " +
                        std::to_string(kMaxPolicyBytes) +
                        (copy.size() > kMaxPolicyBytes ? "" : " (" + reread.reason() + ")"));
    }
    return {};
}

}  // namespace binder_host
