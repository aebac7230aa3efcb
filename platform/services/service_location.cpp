/*
 * Turns an instance name into the checked directory and socket path where its service listens, and
 * judges by kernel-reported uids who may serve or call it. resolveInstance runs first and fills a
 * ServiceLocation; a client then passes that to verifyService once its socket is connected, while
 * a publisher builds a ClientGate from it. The gate keeps the policy in force and a generation
 * number under its mutex, so that admit can judge new connections and stillAllows those already
 * admitted. Per-user directories carry no policy, so the code branches on the shared flag before
 * it touches a rule.
 */
#include "services/service_location.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "services/shared_dir.h"
#include "services/socket_dir.h"
#include "transport/log.h"

namespace binder_host {

namespace {

// Refusals logged per published instance, at most: one line per uid, but a
// bounded set whoever connects.
constexpr size_t kMaxLoggedRefusals = 256;

// Strictly less, because the terminating NUL needs a byte too: with Linux's 108-byte sun_path, 107
// characters fit and 108 do not.
bool fitsSocketAddress(const std::string& path) {
    return path.size() < sizeof(sockaddr_un{}.sun_path);
}

std::string uidText(uid_t uid) { return describeUser(uid); }

// "audioserver (uid 1002) may not call "X": rule ... allows only ...".
std::string refusal(const std::string& instance, uid_t uid, const AccessRule& rule,
                    const std::string& sharedPath) {
    const std::string others = rule.describeClients();
    // The comparison relies on the exact wording "nobody else" from describeClients; if that text
    // changes, the message reads ", root and ..." instead of " and root".
    return uidText(uid) + " may not call \"" + instance + "\": " + describeRule(rule, sharedPath) +
           " allows only its owner " + uidText(rule.owner) +
           (others == "nobody else" ? std::string(" and root") : ", root and " + others);
}

// For a stream socket the kernel recorded these credentials at connect or listen time, so they
// don't follow a later change of uid. On failure errno is left for the caller's message.
bool peerOf(int socket, ucred* cred) {
    socklen_t length = sizeof *cred;
    return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, cred, &length) == 0;
}

}  // namespace

std::string describeRule(const AccessRule& rule, const std::string& sharedPath) {
    return "rule \"" + rule.pattern + "\" (line " + std::to_string(rule.line) + " of " + sharedPath +
           "/" + kPolicyFileName + ")";
}

Resolved resolveInstance(const char* instance, Purpose purpose, ServiceLocation* out,
                         std::string* why) {
    if (instance == nullptr || !encodeInstanceName(instance, &out->fileName)) {
        return Resolved::kBadName;
    }
    // The name's length is judged before the directory is touched.
    if (!fitsSocketAddress(socketDirectoryPath() + "/" + out->fileName)) return Resolved::kBadName;
    SocketDirectory top;
    switch (openSocketDirectory(purpose != Purpose::kFind, &top)) {
        case DirectoryState::kReady:
            break;
        case DirectoryState::kMissing:
            return Resolved::kMissingDirectory;
        case DirectoryState::kUnsafe:
            return Resolved::kUnsafeDirectory;
    }
    // The effective uid, which is also what SO_PEERCRED reports to the other end.
    const uid_t self = ::geteuid();
    // Here policy, rule and sharedDir keep their defaults, so rule stays null.
    if (!top.shared) {
        out->shared = false;
        out->owner = self;
        out->directory = top.path;
        out->dir = std::move(top.fd);
    } else {
        const std::string policyFile = top.path + "/" + kPolicyFileName;
        const AccessRule* rule = top.policy->ruleFor(instance);
        if (rule == nullptr) {
            *why = purpose == Purpose::kPublish
                           ? "no rule of " + policyFile + " covers it, so nobody may publish it there"
                           : "no rule of " + policyFile + " covers \"" + std::string(instance) +
                                     "\"; not looking for it";
            return Resolved::kRefused;
        }
        // Root may publish any name that has a rule: with owner 1002, uids 1002 and 0 pass and
        // 1003 is refused.
        if (purpose == Purpose::kPublish && self != 0 && self != rule->owner) {
            *why = uidText(self) + " is not its owner: " + describeRule(*rule, top.path) +
                   " gives it to " + uidText(rule->owner);
            return Resolved::kRefused;
        }
        if (purpose != Purpose::kPublish && !rule->allows(self)) {
            *why = refusal(instance, self, *rule, top.path);
            return Resolved::kRefused;
        }
        // Uses top.fd, so it must come before the move into sharedDir below. The reason is logged
        // here because *why is only filled for kRefused.
        if (Result opened = openOwnerDirectory(top.fd.get(), top.path, rule->owner, &out->dir);
            !opened) {
            logOnce(opened.reason());
            return Resolved::kUnsafeDirectory;
        }
        out->shared = true;
        out->owner = rule->owner;
        out->directory = top.path + "/" + ownerDirectoryName(rule->owner);
        out->sharedDir = std::move(top.fd);
        out->sharedPath = top.path;
        // Shares ownership of the policy, since rule points into it and would dangle once top goes
        // out of scope.
        out->policy = top.policy;
        out->rule = rule;
    }
    out->socketPath = out->directory + "/" + out->fileName;
    // The owner's directory lengthens the path, so a name that passed the first check can still
    // fail: 100 characters plus a 10-character directory and its slash make 111. By now *out is
    // filled in, so callers must go by the result alone.
    if (!fitsSocketAddress(out->socketPath)) return Resolved::kBadName;
    return Resolved::kOk;
}

bool verifyService(const ServiceLocation& location, int socket) {
    ucred cred{};
    if (!peerOf(socket, &cred)) {
        logOnce("cannot learn who serves " + location.socketPath + ": " + std::strerror(errno) +
                "; not using it");
        return false;
    }
    if (cred.uid == location.owner || cred.uid == 0) return true;
    // location.rule is dereferenced only when shared, as it is null otherwise.
    const std::string who = location.shared
                                    ? uidText(location.owner) + " (its owner by " +
                                              describeRule(*location.rule, location.sharedPath) + ")"
                                    : uidText(location.owner) + " (this process's)";
    logOnce("refusing the service at " + location.socketPath + ": it runs as " + uidText(cred.uid) +
            " (pid " + std::to_string(cred.pid) + "), but only " + who + " or root may serve it");
    return false;
}

// Leaves location without its sharedDir. The rule pointer is not kept, because a refresh may
// replace the policy it points into; the rule is looked up again by name each time.
ClientGate::ClientGate(const std::string& instance, ServiceLocation& location)
    : mInstance(instance),
      mShared(location.shared),
      mOwner(location.owner),
      mSharedDir(std::move(location.sharedDir)),
      mSharedPath(location.sharedPath),
      mPolicy(location.policy) {}

bool ClientGate::admit(int socket) {
    if (!mShared) return true;
    ucred cred{};
    if (!peerOf(socket, &cred)) {
        logOnce("refusing a client of \"" + mInstance + "\": cannot read its credentials: " +
                std::strerror(errno));
        return false;
    }
    MutexLock lock(mMutex);
    // Refreshing before the check makes an edited policy count for this very client.
    refreshLocked();
    const AccessRule* rule = nullptr;
    if (allowsLocked(cred.uid, &rule)) return true;
    // The size is tested first, so the set stops growing at 256 uids; insert's second is false for
    // a uid already logged. Either way the client is still refused, just without a line.
    if (mLoggedRefusals.size() < kMaxLoggedRefusals && mLoggedRefusals.insert(cred.uid).second) {
        logLine("refusing a client of \"" + mInstance + "\" (pid " + std::to_string(cred.pid) +
                "): " +
                (rule != nullptr ? refusal(mInstance, cred.uid, *rule, mSharedPath)
                                 : uidText(cred.uid) + " may not call it: no rule of " + mSharedPath +
                                           "/" + kPolicyFileName + " covers it any more"));
    }
    return false;
}

void ClientGate::refreshLocked() {
    std::shared_ptr<const AccessPolicy> fresh;
    std::string error;
    if (readSharedPolicy(mSharedDir.get(), mSharedPath, &fresh, &error) == SharedState::kShared) {
        // Compares pointers, not contents, and must precede the move, which empties fresh.
        if (fresh != mPolicy) ++mGeneration;
        mPolicy = std::move(fresh);
    } else if (!error.empty()) {
        logOnce(error + "; its clients stay under the policy read before");
    }
}

// Needs a non-null mPolicy, hence the mShared tests in the callers. *rule points into mPolicy and
// is valid only while the mutex is held, so callers build their messages under the lock.
bool ClientGate::allowsLocked(uid_t uid, const AccessRule** rule) const {
    *rule = mPolicy->ruleFor(mInstance);
    // A name whose rule went keeps only the service's own uid and root.
    return *rule != nullptr ? (*rule)->allows(uid) : uid == 0 || uid == mOwner;
}

// A caller keeps the last value and compares: a different number means that admitted clients need
// checking again. Without a policy it stays 0.
uint64_t ClientGate::refreshPolicy() {
    if (!mShared) return 0;
    MutexLock lock(mMutex);
    refreshLocked();
    return mGeneration;
}

// Judges by the policy already loaded and does not read the file, so refreshPolicy has to run
// first for a change to show. One refresh then serves a whole pass over the clients.
Result ClientGate::stillAllows(const CallingIdentity& peer) {
    if (!mShared) return {};
    MutexLock lock(mMutex);
    const AccessRule* rule = nullptr;
    if (allowsLocked(peer.uid, &rule)) return {};
    return Result::fail(
            STATUS_PERMISSION_DENIED,
            "closing connection with pid " + std::to_string(peer.pid) + " to \"" + mInstance +
                    "\": the policy in force no longer allows it: " +
                    (rule != nullptr ? refusal(mInstance, peer.uid, *rule, mSharedPath)
                                     : uidText(peer.uid) + " may not call it: no rule of " +
                                               mSharedPath + "/" + kPolicyFileName +
                                               " covers it any more"));
}

}  // namespace binder_host
