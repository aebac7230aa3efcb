// From an instance name to the checked directory that holds its socket, and
// the credential checks that stand between a socket and a connection
// (docs/services.md).
//
// Per-user socket directory: the socket lies in the directory itself, which
// only this process's uid may write; only that uid (or root) may serve it,
// and whoever the sockets' mode lets in may call.
//
// Shared directory (shared_dir.h): the socket of a name lies in the
// directory of the owner that the name's rule gives; only the owner or root
// may publish it, only the callers that the rule allows may find it, and
// both ends check the other's credentials (SO_PEERCRED) on every connection:
//   - a client takes a connection only from a process of the owner or root
//     (verifyService), before it uses a byte of it;
//   - a service serves an accepted client only when the rule of its
//     instance, in the policy in force, allows the client's uid
//     (ClientGate::admit), before it reads a byte of it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <set>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "objects/binder_impl.h"
#include "services/access_policy.h"
#include "transport/unique_fd.h"

namespace binder_host {

enum class Purpose {
    kPublish,  // the directory is made when missing; the caller must own the name
    kFind,     // nothing is made; the caller must be allowed to call the name
    kWait,     // the directory is made when missing; the caller must be allowed
};

enum class Resolved {
    kOk,
    kBadName,           // empty, or its socket path does not fit a socket address
    kMissingDirectory,  // no socket directory (kFind only)
    kUnsafeDirectory,   // a directory that may not be used (logged once)
    kRefused,           // the policy refuses it; *why says how, ready to log
};

struct ServiceLocation {
    std::string fileName;    // the instance's encoded name
    std::string directory;   // path of the directory that holds the socket
    std::string socketPath;  // directory + "/" + fileName: for messages and as a cache key
    UniqueFd dir;            // that directory, checked
    uid_t owner = 0;         // who may serve it besides root
    // Shared directories only.
    bool shared = false;
    UniqueFd sharedDir;      // the shared directory itself
    std::string sharedPath;  // and its path
    std::shared_ptr<const AccessPolicy> policy;
    const AccessRule* rule = nullptr;  // into *policy: the rule of the instance
};

// Resolves `instance` for `purpose` against the socket directory that the
// environment names now. On kRefused, *why says which rule refuses whom.
Resolved resolveInstance(const char* instance, Purpose purpose, ServiceLocation* out,
                         std::string* why);

// The client's check of the service it reached through `socket`: true when
// the process listening there runs as location.owner or as root. Otherwise
// logs one line and returns false; the caller closes the socket unused.
bool verifyService(const ServiceLocation& location, int socket);

// The service's check of the clients it accepts, one per published instance.
class ClientGate {
  public:
    // Keeps what it needs of `location` (it takes over its sharedDir).
    ClientGate(const std::string& instance, ServiceLocation& location);
    ClientGate(const ClientGate&) = delete;
    ClientGate& operator=(const ClientGate&) = delete;

    // Whether the peer of the accepted `socket` may call. In a per-user
    // directory, anyone the socket's mode let connect. In a shared one, the
    // callers that the instance's rule in the policy in force allows: the
    // policy file is looked at on every call and read again when it changed;
    // when it cannot be read the policy read last stays in force. A refusal is
    // logged once per uid (up to a bound).
    bool admit(int socket);

    bool shared() const { return mShared; }
    uid_t owner() const { return mOwner; }
    // Reads the policy again when it changed (as admit does) and returns its
    // generation, which changes each time another policy comes in force.
    uint64_t refreshPolicy() EXCLUDES(mMutex);
    // Whether the policy in force still allows `peer`, a client admitted
    // before; a refusal (STATUS_PERMISSION_DENIED) says why, ready to log.
    Result stillAllows(const CallingIdentity& peer) EXCLUDES(mMutex);
    // The shared directory whose policy applies (to watch it); -1 in a
    // per-user directory, whose clients are never revoked.
    int sharedDirectory() const { return mShared ? mSharedDir.get() : -1; }

  private:
    // Takes a changed policy.
    void refreshLocked() REQUIRES(mMutex);
    // Whether the rule of the instance allows `uid`.
    bool allowsLocked(uid_t uid, const AccessRule** rule) const REQUIRES(mMutex);

    const std::string mInstance;
    const bool mShared;
    const uid_t mOwner;
    const UniqueFd mSharedDir;
    const std::string mSharedPath;
    Mutex mMutex;  // only the accepting thread calls in; held all the same
    std::shared_ptr<const AccessPolicy> mPolicy GUARDED_BY(mMutex);
    uint64_t mGeneration GUARDED_BY(mMutex) = 0;
    std::set<uid_t> mLoggedRefusals GUARDED_BY(mMutex);
};

// "rule \"<pattern>\" (line <n> of <dir>/.policy)".
std::string describeRule(const AccessRule& rule, const std::string& sharedPath);

}  // namespace binder_host
