// Where this host runtime keeps its services, for tools such as binder-tool
// (docs/services.md). A device has no such directory: keep this out of code
// that must build against the device NDK.
//
// Each published instance is one Unix socket, in the socket directory
// itself (a per-user directory) or in the directory of its owner inside a
// shared directory that root prepared with shareDirectory. Nothing here
// changes anything, except shareDirectory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <android/binder_status.h>

namespace binder_host {

// The socket directory that the environment names now (BINDER_SOCKET_DIR,
// else $XDG_RUNTIME_DIR/binder, else /tmp/binder-<uid>), absolute.
BINDER_HOST_EXPORT std::string socketDirectory();

// The file name of `instance`'s socket in that directory; empty for a name
// that cannot be used (the empty name).
BINDER_HOST_EXPORT std::string socketFileName(const std::string& instance);

// How much of a socket path `instance`'s socket takes and leaves: the path
// of the directory that holds it, a '/' and its file name must fit in a
// socket address (107 bytes). That directory is the socket directory, or in
// a shared directory the directory of the owner that the name's rule gives
// (DIR/uid-N); the runtime judges a name by the same path, so a name that
// fits here is never refused for its length when published or looked up.
struct SocketNameBudget {
    std::string directory;  // the directory that holds the socket
    bool shared = false;    // it is an owner's directory in a shared directory
    size_t needed = 0;      // bytes of the socket's file name (0: the empty name)
    size_t room = 0;        // bytes the directory leaves for it
    size_t maxPath = 0;     // bytes a socket path may take in all
    bool fits() const { return needed > 0 && needed <= room; }
};
BINDER_HOST_EXPORT SocketNameBudget socketNameBudget(const std::string& instance);

// The instances that have a socket file in the socket directory, sorted,
// whether or not their service still runs (AServiceManager_isDeclared tells).
// In a shared directory, those in the directories of their owners. Empty
// when the directory is missing or unsafe to use.
BINDER_HOST_EXPORT std::vector<std::string> listInstances();

// Whether the socket directory can be used now, checked as lookups check it;
// never created. kRefused: it exists but may not be used (not a directory, a
// symlink, another owner, too open, unreadable); the runtime has logged why
// on standard error, once per process, as every lookup there would.
enum class SocketDirectoryState { kUsable, kMissing, kRefused };
BINDER_HOST_EXPORT SocketDirectoryState socketDirectoryState();

// A process connected to a service.
struct ClientDescription {
    pid_t pid = 0;
    uid_t uid = 0;
};

struct InstanceDescription {
    enum class State {
        kRunning,     // a service answers on the socket
        kStale,       // the socket is left by a service that is gone
        kNotAllowed,  // shared directory: the policy does not let this process call it
    };
    std::string name;
    State state = State::kStale;
    uid_t owner = 0;       // who may publish it (besides root): its rule's owner, or the directory's
    pid_t pid = 0;         // kRunning: the process that serves it
    uid_t serviceUid = 0;  // kRunning: that process's uid (the owner, or root)

    // Only when the services are asked (DescribeOptions::ask), of a running
    // instance whose process runs as its owner or root, over one connection
    // that is closed afterwards:
    std::string descriptor;         // its object's interface; empty when not answered
    std::optional<int32_t> version;  // getInterfaceVersion, when the service answers it
    // The peers of the service's other connections for this instance (the
    // asking process's own left out), when the service answers the query.
    std::optional<std::vector<ClientDescription>> clients;
    // The question that got no answer within the time limit, and after
    // which nothing more was asked: "connection" (the service accepts no
    // connection: its backlog is full), "ping", "interface",
    // "getInterfaceVersion" or "clients". Empty when none timed out.
    std::string unanswered;
};

// A shared directory's owner directory whose services could not be listed:
// this process may not read it (the policy lets it call none of them), or it
// is missing or unsafe.
struct UnlistedDirectory {
    std::string path;  // DIR/uid-N
    uid_t owner = 0;
    std::string why;   // "cannot open DIR/uid-N: Permission denied", ...
};

struct ServiceDirectoryDescription {
    std::string path;   // socketDirectory()
    bool usable = false;  // it exists and passed the runtime's checks
    bool shared = false;  // a shared directory, under the policy in path/.policy
    std::vector<InstanceDescription> instances;  // sorted by name
    std::vector<UnlistedDirectory> unlisted;     // shared only; by owner
};

struct DescribeOptions {
    // Also ask each running service what it serves: the interface of its
    // object (the runtime's interface query), its getInterfaceVersion and
    // its clients (the runtime's clients query; docs/wire-format.md).
    bool ask = false;
    // For each service, the time for all of that: a service that does not
    // answer in time (a stopped process) is left, its connection closed, and
    // InstanceDescription::unanswered names the question.
    std::chrono::milliseconds limit{2000};
};

// Describes the socket directory and each instance with a socket in it.
// Whether each runs is found by connecting to it, only for the instances
// this process may call; without `ask` the connection is closed at once.
// Never waits longer than options.limit for one service.
BINDER_HOST_EXPORT ServiceDirectoryDescription describeServiceDirectory(
        const DescribeOptions& options);
BINDER_HOST_EXPORT ServiceDirectoryDescription describeServiceDirectory();

// Reads and validates the access policy at `policyPath` without applying it
// (binder-tool check-policy). True when it is valid, with *report listing
// its rules, one a line, every user as a name and a uid; false with *report
// "<file>:<line>: <reason>" (or "<file>: <reason>"). Valid means that
// shareDirectory accepts it too: its copy in uids fits in a shared
// directory's policy.
BINDER_HOST_EXPORT bool checkPolicyFile(const std::string& policyPath, std::string* report);

// Prepares `dir` for services and clients of several users under the access
// policy at `policyPath` (binder-tool share; docs/services.md, "Sharing
// services between users"). Must run as root. A malformed policy changes
// nothing. `dir` is reached without following a symlink, and refused when a
// directory above it may be changed by a user other than root. Idempotent: run it again to apply a changed policy, which services
// that run already take for the clients that connect from then on. True on
// success; *report says what was done, or why it failed, one line per item.
BINDER_HOST_EXPORT bool shareDirectory(const std::string& dir, const std::string& policyPath,
                                       std::string* report);

}  // namespace binder_host
