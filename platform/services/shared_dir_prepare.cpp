// Preparing a shared directory (prepareSharedDirectory, binder-tool share):
// the owners' directories with their modes and access lists, the policy's
// copy in uids, and the checks of the path it is reached by.
#include "services/shared_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "services/paths.h"

namespace binder_host {

namespace {

constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";

std::string errnoText() { return std::strerror(errno); }

gid_t primaryGroupOf(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return 0;
    }
    return found->pw_gid;
}

void putLe16(std::vector<uint8_t>* out, uint16_t v) {
    out->push_back(static_cast<uint8_t>(v));
    out->push_back(static_cast<uint8_t>(v >> 8));
}

void putLe32(std::vector<uint8_t>* out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

// The kernel's access-list attribute (a version, then entries of tag,
// permissions and id in this order of tags): the owner rwx, each reader r-x,
// the owning group and everyone else nothing.
std::vector<uint8_t> readersAcl(const std::vector<uid_t>& readers) {
    enum : uint16_t { kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20 };
    constexpr uint32_t kNoId = 0xFFFFFFFFu;
    std::vector<uint8_t> acl;
    putLe32(&acl, 2);
    auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
        putLe16(&acl, tag);
        putLe16(&acl, perm);
        putLe32(&acl, id);
    };
    entry(kUserObj, 7, kNoId);
    for (uid_t reader : readers) entry(kUser, 5, reader);  // sorted, as the kernel wants them
    entry(kGroupObj, 0, kNoId);
    entry(kMask, 5, kNoId);
    entry(kOther, 0, kNoId);
    return acl;
}

bool noAclSupport(int error) { return error == EOPNOTSUPP || error == ENOTSUP; }

// Drops any access list of the open directory `fd` and gives it `mode`.
bool setPlainMode(int fd, mode_t mode, std::string* error) {
    for (const char* name : {kAccessAcl, kDefaultAcl}) {
        if (::fremovexattr(fd, name) != 0 && errno != ENODATA && !noAclSupport(errno)) {
            *error = "cannot remove its access list: " + errnoText();
            return false;
        }
    }
    if (::fchmod(fd, mode) != 0) {
        *error = "cannot set its mode: " + errnoText();
        return false;
    }
    return true;
}

struct OwnerAccess {
    bool everyone = false;
    std::set<uid_t> readers;  // clients other than the owner and root
};

// Gives DIR/uid-<owner> its owner, mode and access list; one report line.
bool prepareOwnerDirectory(int dirFd, const std::string& dir, uid_t owner,
                           const OwnerAccess& access, std::string* line) {
    const std::string name = ownerDirectoryName(owner);
    const std::string path = dir + "/" + name;
    if (::mkdirat(dirFd, name.c_str(), 0700) != 0 && errno != EEXIST) {
        *line = "cannot create " + path + ": " + errnoText();
        return false;
    }
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        *line = errno == ELOOP || errno == ENOTDIR
                        ? path + " is not a directory (remove it and run share again)"
                        : "cannot open " + path + ": " + errnoText();
        return false;
    }
    std::string error;
    if (::fchown(fd.get(), owner, primaryGroupOf(owner)) != 0) {
        *line = "cannot give " + path + " to uid " + std::to_string(owner) + ": " + errnoText();
        return false;
    }
    if (access.everyone) {
        if (!setPlainMode(fd.get(), 0755, &error)) {
            *line = path + ": " + error;
            return false;
        }
        *line = path + ": uid " + std::to_string(owner) + ", 0755 (a rule allows everyone)";
        return true;
    }
    if (!setPlainMode(fd.get(), 0700, &error)) {
        *line = path + ": " + error;
        return false;
    }
    if (access.readers.empty()) {
        *line = path + ": uid " + std::to_string(owner) + ", 0700 (only the owner and root)";
        return true;
    }
    const std::vector<uid_t> readers(access.readers.begin(), access.readers.end());
    const std::vector<uint8_t> acl = readersAcl(readers);
    std::string who;
    for (uid_t reader : readers) who += (who.empty() ? "uid " : ", uid ") + std::to_string(reader);
    if (::fsetxattr(fd.get(), kAccessAcl, acl.data(), acl.size(), 0) != 0) {
        if (!noAclSupport(errno)) {
            *line = "cannot set the access list of " + path + ": " + errnoText();
            return false;
        }
        // Without access lists the directory must let everyone search it;
        // the services' own checks still refuse callers outside the policy.
        if (!setPlainMode(fd.get(), 0755, &error)) {
            *line = path + ": " + error;
            return false;
        }
        *line = path + ": uid " + std::to_string(owner) +
                ", 0755: warning: this file system has no access lists, so users outside the "
                "policy can reach these sockets (the services refuse them)";
        return true;
    }
    *line = path + ": uid " + std::to_string(owner) + ", 0700 + read and search for " + who;
    return true;
}

bool writePolicyCopy(int dirFd, const std::string& dir, const std::string& text,
                     std::string* error) {
    // Each run has its own temporary, so that runs at the same time do not
    // disturb each other: the last rename wins.
    const std::string temp = std::string(kPolicyFileName) + ".tmp." + std::to_string(::getpid());
    ::unlinkat(dirFd, temp.c_str(), 0);  // left by a share of this pid that did not finish
    UniqueFd fd(::openat(dirFd, temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        *error = "cannot create " + dir + "/" + temp + ": " + errnoText();
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = "cannot write " + dir + "/" + temp + ": " + errnoText();
            ::unlinkat(dirFd, temp.c_str(), 0);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (::fchmod(fd.get(), 0644) != 0 || ::fsync(fd.get()) != 0 ||
        ::renameat(dirFd, temp.c_str(), dirFd, kPolicyFileName) != 0) {
        *error = "cannot install " + dir + "/" + kPolicyFileName + ": " + errnoText();
        ::unlinkat(dirFd, temp.c_str(), 0);
        return false;
    }
    ::fsync(dirFd);
    return true;
}

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Whether users other than root may change what a name in the directory
// `parent` refers to: when another user owns the directory, or may write it,
// unless it is sticky (as /tmp) and the entry is root's (`childIsRoots`),
// which then only root may rename or remove.
bool othersMayReplace(const struct stat& parent, bool childIsRoots) {
    if (parent.st_uid != 0) return true;
    if (!writableByOthers(parent)) return false;
    return (parent.st_mode & S_ISVTX) == 0 || !childIsRoots;
}

// Opens the absolute path `dir` one component at a time from "/", never
// following a symlink, and creates the components that are missing (root's,
// 0755). Every directory above `dir` must be one that only root may change
// (othersMayReplace): otherwise its owner, or anyone who may write it, could
// swap what share then changes for a directory of root's elsewhere.
bool openShareDirectory(const std::string& dir, UniqueFd* out, std::string* error) {
    // The components below "/" are reached through their parent's
    // descriptor; the first one by its absolute name, since an emulator that
    // runs a program under a system root of its own maps "/" itself there.
    UniqueFd fd;  // invalid while the parent is "/"
    struct stat st{};
    if (::stat("/", &st) != 0) {
        *error = "cannot stat /: " + errnoText();
        return false;
    }
    std::string path;
    size_t at = 0;
    while (at < dir.size()) {
        const size_t slash = dir.find('/', at);
        const std::string name = dir.substr(at, slash == std::string::npos ? std::string::npos
                                                                          : slash - at);
        at = slash == std::string::npos ? dir.size() : slash + 1;
        if (name.empty() || name == ".") continue;
        const std::string parentPath = path.empty() ? "/" : path;
        path += "/" + name;
        if (name == "..") {
            *error = dir + " has a \"..\" component; name the directory without it";
            return false;
        }
        const std::string unsafe =
                parentPath + " (uid " + std::to_string(st.st_uid) + ", mode " +
                modeText(st.st_mode) + ") may be changed by users other than root, who could "
                "replace " + path + "; keep a shared directory under parents that only root "
                "may write";
        // Refused before anything is made in it; a sticky one once its entry is known.
        if (othersMayReplace(st, true)) {
            *error = unsafe;
            return false;
        }
        const int at = fd.valid() ? fd.get() : AT_FDCWD;
        const std::string entry = fd.valid() ? name : path;
        bool made = false;
        if (::mkdirat(at, entry.c_str(), 0755) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            *error = "cannot create " + path + ": " + errnoText();
            return false;
        }
        UniqueFd next(::openat(at, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat nextSt{};
        if (!next.valid()) {
            *error = errno == ELOOP || errno == ENOTDIR
                             ? path + " is a symlink or not a directory; share never follows one"
                             : "cannot open " + path + ": " + errnoText();
            return false;
        }
        if (::fstat(next.get(), &nextSt) != 0) {
            *error = "cannot stat " + path + ": " + errnoText();
            return false;
        }
        if (othersMayReplace(st, nextSt.st_uid == 0)) {
            *error = unsafe;
            return false;
        }
        if (made && ::fchmod(next.get(), 0755) != 0) {  // whatever the umask
            *error = "cannot set the mode of " + path + ": " + errnoText();
            return false;
        }
        fd = std::move(next);
        st = nextSt;
    }
    if (!fd.valid()) {
        *error = "a shared directory cannot be / itself";
        return false;
    }
    *out = std::move(fd);
    return true;
}

}  // namespace

bool prepareSharedDirectory(const std::string& dirArgument, const std::string& policyPath,
                            std::string* report) {
    report->clear();
    if (::geteuid() != 0) {
        *report = "sharing a directory needs root: it gives each owner a directory of its own";
        return false;
    }
    AccessPolicy policy;
    std::string text;
    if (Result read = readPolicyFile(policyPath, &policy, &text); !read) {
        *report = read.reason();
        return false;
    }

    if (dirArgument.empty()) {
        *report = "the directory is empty";
        return false;
    }
    const std::string dir = absolutePath(dirArgument);
    std::string error;
    UniqueFd dirFd;
    if (!openShareDirectory(dir, &dirFd, &error)) {
        *report = error;
        return false;
    }
    struct stat st{};
    if (::fstat(dirFd.get(), &st) != 0) {
        *report = "cannot stat " + dir + ": " + errnoText();
        return false;
    }
    if (st.st_uid != 0) {
        // Its owner could rename or replace whatever share puts inside.
        *report = dir + " belongs to uid " + std::to_string(st.st_uid) +
                  "; a shared directory must be root's (remove it or choose another)";
        return false;
    }
    if (::fchown(dirFd.get(), 0, 0) != 0 || !setPlainMode(dirFd.get(), 0755, &error)) {
        *report = dir + ": " + (error.empty() ? errnoText() : error);
        return false;
    }

    std::map<uid_t, OwnerAccess> owners;
    for (const AccessRule& rule : policy.rules()) {
        OwnerAccess& access = owners[rule.owner];
        access.everyone = access.everyone || rule.everyone;
        for (uid_t client : rule.clients) {
            if (client != rule.owner && client != 0) access.readers.insert(client);
        }
    }
    std::string lines;
    // Every owner's directory is ready before the policy that names it.
    for (const auto& [owner, access] : owners) {
        std::string line;
        const bool ok = prepareOwnerDirectory(dirFd.get(), dir, owner, access, &line);
        lines += line + "\n";
        if (!ok) {
            *report = lines + "nothing else changed; " + dir + "/" + kPolicyFileName +
                      " still holds the policy it had";
            return false;
        }
    }
    if (!writePolicyCopy(dirFd.get(), dir, policy.normalized(text), &error)) {
        *report = lines + error;
        return false;
    }
    *report = dir + " is shared under " + policyPath + " (" + std::to_string(policy.rules().size()) +
              (policy.rules().size() == 1 ? " rule" : " rules") + ", in force in " + dir + "/" +
              kPolicyFileName + ")\n" + lines;
    if (report->back() == '\n') report->pop_back();
    return true;
}

}  // namespace binder_host
