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

#include <android/binder_ibinder.h>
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
    // kRunning with a pid: what /proc says of that process now.
    enum class Process { kUnknown, kRunning, kStopped, kZombie, kGone };
    Process process = Process::kUnknown;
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
    // The time for all of that: the services are asked at once, each on a
    // thread of its own (up to 64 at a time), and a service that does not
    // answer in time (a stopped process) is left, its connection closed, and
    // InstanceDescription::unanswered names the question.
    std::chrono::milliseconds limit{2000};
};

// Describes the socket directory and each instance with a socket in it.
// Whether each runs is found by connecting to it, only for the instances
// this process may call; without `ask` the connection is closed at once.
// Waits about options.limit in all for up to 64 services that do not
// answer (more take that for each further 64).
BINDER_HOST_EXPORT ServiceDirectoryDescription describeServiceDirectory(
        const DescribeOptions& options);
BINDER_HOST_EXPORT ServiceDirectoryDescription describeServiceDirectory();

// One call in flight in a service's process (binder-tool calls).
struct CallDescription {
    bool incoming = false;    // served by the process; else made by it and waiting
    pid_t thread = 0;         // the thread that serves or waits
    std::string txn;          // "<caller pid>-<id>", the same in both processes' traces
    std::string inside;       // the call of the other direction it was made inside; empty: none
    pid_t peerPid = 0;        // the process at the other end
    uid_t peerUid = 0;
    int64_t handle = -1;      // the object's handle on the connection (-1: none)
    std::string interface;    // empty when not known
    std::string method;       // the code's name; empty when not known
    uint32_t code = 0;
    bool oneway = false;
    int64_t elapsedMicros = 0;
    std::string note;         // outgoing: what the runtime knows of why it waits
};

struct SessionSummary {
    pid_t pid = 0;            // the peer
    uid_t uid = 0;
    bool accepted = false;    // a client's connection to this process (else one it made)
    bool peerServes = false;  // the peer reads calls that are not nested in its own
    bool serving = false;     // the process serves it
    uint32_t callSockets = 0;
    uint32_t servedSockets = 0;
    uint32_t queuedOneway = 0;
};

struct LaneSummary {
    std::string interface;  // the object's interface
    uint32_t queued = 0;    // one-way calls waiting behind the one that runs
};

struct CallsDescription {
    pid_t pid = 0;
    std::vector<CallDescription> calls;  // incoming and outgoing, thread by thread
    uint32_t poolThreads = 0;
    uint32_t poolIdle = 0;
    uint32_t poolLimit = 0;
    bool poolStarted = false;
    std::vector<LaneSummary> lanes;
    std::vector<SessionSummary> sessions;
};

// Asks the process behind the remote `binder` for its calls in flight (the
// runtime's calls query; docs/wire-format.md), its pool, one-way lanes and
// sessions. The asking call itself is left out. STATUS_BAD_VALUE for a
// local binder or a reply that does not read as one; otherwise the
// transaction's status. Unbounded: run it under a time limit.
BINDER_HOST_EXPORT binder_status_t describeCalls(AIBinder* binder, CallsDescription* out);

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
