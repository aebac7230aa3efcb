// The tools' view of the socket directory (binder_host/service_directory.h).
#include <binder_host/service_directory.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "transport/access_policy.h"
#include "transport/shared_dir.h"
#include "transport/socket_dir.h"

namespace binder_host {

namespace {

// "name (uid N)", or "uid N" for a uid without a user.
std::string userDescription(uid_t uid) {
    // sysconf() gives -1 where the system names no size, and 4096 bytes are used then. A user
    // record too long for the buffer makes getpwuid_r() fail, so that uid is shown as a bare
    // number.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    // A uid without a user is no error to getpwuid_r(): it returns 0 and leaves found null, so
    // both are checked. pw_name points into buffer, and the returned string is a copy of it.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    }
    return "uid " + std::to_string(uid);
}

// The sockets in the open directory `dirFd` whose names decode to
// instances, as (instance, file name).
std::vector<std::pair<std::string, std::string>> socketsIn(int dirFd) {
    std::vector<std::pair<std::string, std::string>> found;
    // closedir() closes the descriptor its stream was made from, so the stream gets a duplicate
    // and dirFd stays open for the caller. Both share one read position, hence the rewind below:
    // without it a second listing through dirFd would start where the first ended.
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return found;
    // From here a successful stream owns the duplicate; only when fdopendir() fails is it still
    // ours to close.
    DIR* stream = ::fdopendir(copy);
    if (stream == nullptr) {
        ::close(copy);
        return found;
    }
    ::rewinddir(stream);
    // The end of the directory and a read error both give null, so a failing read yields a shorter
    // list, not an error.
    while (const dirent* entry = ::readdir(stream)) {
        std::string instance;
        if (!decodeInstanceName(entry->d_name, &instance)) continue;
        struct stat st{};
        // A symbolic link is judged as itself, not as what it points to, so a link to a socket is
        // left out. A file removed since readdir() named it fails here and is skipped too.
        if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISSOCK(st.st_mode)) {
            continue;
        }
        found.emplace_back(std::move(instance), entry->d_name);
    }
    ::closedir(stream);
    return found;
}

// Connects once to find out whether the instance runs and who serves it.
void probe(int dirFd, const std::string& fileName, InstanceDescription* out) {
    int error = 0;
    UniqueFd fd = connectInDirectory(dirFd, fileName, true, &error);
    if (!fd.valid()) {
        // EAGAIN from a Unix socket's connect means that the listener's queue is full, so somebody
        // is listening. Any other failure counts as stale. Either way pid and serviceUid keep
        // their initial values.
        out->state = error == EAGAIN ? InstanceDescription::State::kRunning
                                     : InstanceDescription::State::kStale;
        return;
    }
    out->state = InstanceDescription::State::kRunning;
    ucred cred{};
    socklen_t length = sizeof cred;
    // For the connecting end the kernel reports the process that called listen(). If the query
    // fails, the instance still counts as running, without a pid or uid.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0) {
        out->pid = cred.pid;
        out->serviceUid = cred.uid;
    }
}

// Lists the instances of both layouts: one flat directory, or a shared one with a directory for
// each owner in the policy. Without probing nothing is connected to, and an item's state stays at
// its default unless the policy denies this user.
ServiceDirectoryDescription describe(bool probing) {
    ServiceDirectoryDescription description;
    SocketDirectory top;
    // A directory that is missing or refused yields a description with just the path.
    if (openSocketDirectory(false, &top) != DirectoryState::kReady) {
        description.path = socketDirectoryPath();
        return description;
    }
    description.path = top.path;
    description.usable = true;
    description.shared = top.shared;
    const uid_t self = ::geteuid();
    if (!top.shared) {
        struct stat st{};
        // A directory that is not shared has no policy to name an owner, so the directory's own
        // owner stands for every instance in it.
        const uid_t owner = ::fstat(top.fd.get(), &st) == 0 ? st.st_uid : self;
        for (auto& [instance, fileName] : socketsIn(top.fd.get())) {
            InstanceDescription item;
            item.name = instance;
            item.owner = owner;
            if (probing) probe(top.fd.get(), fileName, &item);
            description.instances.push_back(std::move(item));
        }
    } else {
        for (uid_t owner : top.policy->owners()) {
            UniqueFd dir;
            std::string error;
            // An owner's directory that this process may not read is left
            // out, as are sockets there that the policy does not give to
            // that owner (no client would look for them there).
            if (!openOwnerDirectory(top.fd.get(), top.path, owner, &dir, &error)) continue;
            for (auto& [instance, fileName] : socketsIn(dir.get())) {
                const AccessRule* rule = top.policy->ruleFor(instance);
                if (rule == nullptr || rule->owner != owner) continue;
                InstanceDescription item;
                item.name = instance;
                item.owner = owner;
                if (!rule->allows(self)) {
                    // An instance closed to this user is still listed, but no connection is tried
                    // even when probing.
                    item.state = InstanceDescription::State::kNotAllowed;
                } else if (probing) {
                    probe(dir.get(), fileName, &item);
                }
                description.instances.push_back(std::move(item));
            }
        }
    }
    // readdir() promises no order and the shared layout is walked owner by owner, so names are put
    // in order across the whole list.
    std::sort(description.instances.begin(), description.instances.end(),
              [](const InstanceDescription& a, const InstanceDescription& b) { return a.name < b.name; });
    return description;
}

}  // namespace

std::string socketDirectory() { return socketDirectoryPath(); }

// Empty when the instance name cannot be encoded as a file name.
std::string socketFileName(const std::string& instance) {
    std::string name;
    return encodeInstanceName(instance, &name) ? name : std::string();
}

// Makes no connection, so the names of stale sockets and of instances closed to this user are
// included.
std::vector<std::string> listInstances() {
    std::vector<std::string> names;
    for (const InstanceDescription& item : describe(false).instances) names.push_back(item.name);
    return names;
}

ServiceDirectoryDescription describeServiceDirectory() { return describe(true); }

SocketDirectoryState socketDirectoryState() {
    SocketDirectory directory;
    switch (openSocketDirectory(false, &directory)) {
        case DirectoryState::kReady:
            return SocketDirectoryState::kUsable;
        case DirectoryState::kMissing:
            return SocketDirectoryState::kMissing;
        case DirectoryState::kUnsafe:
            break;
    }
    return SocketDirectoryState::kRefused;
}

bool checkPolicyFile(const std::string& policyPath, std::string* report) {
    AccessPolicy policy;
    std::string text;
    if (!readPolicyFile(policyPath, &policy, &text, report)) return false;
    const size_t count = policy.rules().size();
    *report = policyPath + ": " + std::to_string(count) + (count == 1 ? " rule" : " rules");
    for (const AccessRule& rule : policy.rules()) {
        std::string clients;
        if (rule.everyone) {
            clients = "everyone";
        } else {
            for (uid_t client : rule.clients) {
                clients += (clients.empty() ? "" : ", ") + userDescription(client);
            }
        }
        *report += "\n  line " + std::to_string(rule.line) + ": " + rule.pattern + ": owner " +
                   userDescription(rule.owner) + "; clients " + clients +
                   (rule.everyone ? "" : " (and the owner and root)");
    }
    return true;
}

bool shareDirectory(const std::string& dir, const std::string& policyPath, std::string* report) {
    return prepareSharedDirectory(dir, policyPath, report);
}

}  // namespace binder_host
