// The inside of binder objects, shared by the runtime's layers.
//
// AIBinder is either a local object (LocalBinder: a class, user data, a
// stability mark) or a remote one (RemoteBinder: a RemoteTarget that carries
// transactions to the object in its peer). Reference counts are atomic; an
// object is destroyed when its last strong reference goes, and its control
// block when its last weak reference goes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>

#include "base/seam.h"

struct AIBinder_Class {
    std::string descriptor;
    // Checked once when the class is defined, so that every request's
    // interface token is written without checking the constant again.
    bool descriptorIsUtf8 = false;
    AIBinder_Class_onCreate onCreate = nullptr;
    AIBinder_Class_onDestroy onDestroy = nullptr;
    AIBinder_Class_onTransact onTransact = nullptr;
    AIBinder_onDump onDump = nullptr;
    AIBinder_handleShellCommand handleShellCommand = nullptr;
    // AIBinder_Class_setTransactionCodeToFunctionNameMap: not owned.
    const char* const* functionNames = nullptr;
    size_t functionCount = 0;
};

// Internal to the runtime: libbinder_ndk does not export them; the
// runtime's own tests and fuzzers link its objects (cmake/StaticStack.cmake).
namespace binder_host {

// The name `clazz`'s map gives `code` (AIBinder_Class_getFunctionName).
inline const char* functionName(const AIBinder_Class* clazz, transaction_code_t code) {
    if (clazz == nullptr || code < FIRST_CALL_TRANSACTION) return nullptr;
    const size_t index = code - FIRST_CALL_TRANSACTION;
    return index < clazz->functionCount ? clazz->functionNames[index] : nullptr;
}

constexpr transaction_code_t packChars(char a, char b, char c, char d) {
    return (static_cast<transaction_code_t>(a) << 24) | (static_cast<transaction_code_t>(b) << 16) |
           (static_cast<transaction_code_t>(c) << 8) | static_cast<transaction_code_t>(d);
}

// Codes that the runtime answers itself; all lie outside the user range.
constexpr transaction_code_t kPingTransaction = packChars('_', 'P', 'N', 'G');
constexpr transaction_code_t kDumpTransaction = packChars('_', 'D', 'M', 'P');
constexpr transaction_code_t kInterfaceTransaction = packChars('_', 'N', 'T', 'F');
constexpr transaction_code_t kShellCommandTransaction = packChars('_', 'C', 'M', 'D');
// The peers of the connections a service serves for its published object
// (binder-tool list; docs/wire-format.md, "Runtime transactions").
constexpr transaction_code_t kClientsTransaction = packChars('_', 'C', 'L', 'N');
// The process's calls in flight, pool, one-way lanes and sessions
// (binder-tool calls; in_flight.h, docs/wire-format.md).
constexpr transaction_code_t kCallsTransaction = packChars('_', 'C', 'L', 'S');

// Codes an interface defines; the runtime's own lie outside them.
constexpr bool isUserCode(transaction_code_t code) {
    return code >= FIRST_CALL_TRANSACTION && code <= LAST_CALL_TRANSACTION;
}

// Stability levels carried with a binder reference.
enum class Stability : uint8_t { kLocal = 0, kVintf = 1 };

// Calling identity of the transaction that the current thread serves.
struct CallingIdentity {
    uid_t uid;
    pid_t pid;
};

// Where the object behind a remote binder lives, for trace lines (trace.h).
struct TracePeer {
    CallingIdentity identity;       // the process that holds the object
    int64_t handle = -1;            // its handle on the connection, -1: none
    const void* object = nullptr;   // without a handle: the object, when in this process
};

// What stands behind a remote binder: the way to one object in a peer. The
// target is owned by its RemoteBinder and destroyed with it, which tells the
// peer that this side holds no more references.
class BINDER_HOST_SEAM RemoteTarget {
  public:
    virtual ~RemoteTarget() = default;
    // Delivers the request and waits for the reply. On STATUS_OK *reply is a
    // new parcel, positioned at 0, owned by the caller. `request` is left in an
    // unspecified state.
    virtual binder_status_t transact(transaction_code_t code, AParcel* request, AParcel** reply,
                                     binder_flags_t flags) = 0;
    virtual bool isAlive() const = 0;
    // Read only while tracing; by default this process, no handle.
    virtual TracePeer tracePeer() const;
    // What the target knows of why a call to it still waits, for slow-call
    // lines and the calls query (in_flight.h); empty when nothing. `nested`:
    // the call is made inside a call from the same peer, so it runs on that
    // peer's waiting thread. Called while the call is in flight, from
    // another thread, with a lock held: must not block.
    virtual std::string waitNote(bool nested) const;
    // Why the target's connection ended, for the trace line of a call that
    // failed with STATUS_DEAD_OBJECT; empty when not known. Must not block.
    virtual std::string deathReason() const;
};

// Set by a transport for the duration of a dispatch of a transaction that it
// delivered (from another process, or from the in-process remote); nests,
// restoring the previous identity on destruction. `handle` is the object's
// handle on the connection (-1: none), `callId` the id the caller gave the
// call (0: none), for trace lines and the calls in flight (in_flight.h).
class BINDER_HOST_SEAM ScopedCallingIdentity {
  public:
    explicit ScopedCallingIdentity(CallingIdentity identity, int64_t handle = -1,
                                   uint32_t callId = 0);
    ~ScopedCallingIdentity();
    ScopedCallingIdentity(const ScopedCallingIdentity&) = delete;
    ScopedCallingIdentity& operator=(const ScopedCallingIdentity&) = delete;

    struct Frame {
        bool set = false;
        bool delivering = false;  // no dispatch ran inside it yet
        CallingIdentity identity{};
        int64_t handle = -1;
        uint32_t callId = 0;
    };

  private:
    Frame mPrevious;
};

// True once for each ScopedCallingIdentity, in the first dispatch inside it:
// the dispatch of the delivered transaction itself, not a call the process
// then makes on a local object of its own. Gives the caller, the handle and
// the call's id.
bool takeDelivery(CallingIdentity* caller, int64_t* handle, uint32_t* callId);

// The transport's answer to the clients query: the peers of the live
// connections that serve `object` as their published object. Set once by
// the transport; until then the query has no clients to report.
using PeersServing = std::vector<CallingIdentity> (*)(const AIBinder* object);
void setPeersServing(PeersServing peers);

// The transport's test of whether the peer whose call this thread runs now
// is still connected: a function that may be kept and asked from any
// thread; empty when the thread runs no call of a peer's. Set once by the
// transport; until then no call has a peer.
using CallerConnection = std::function<bool()> (*)();
void setCallerConnection(CallerConnection connection);

// Runs a transaction on a local object as if it had arrived from a peer: the
// entry point of the transport and of the in-process loopback. `request`
// need not be prepared for `binder` and stays owned by the caller. User codes
// must start with the class's interface token (else STATUS_BAD_TYPE, and
// onTransact is not called); the runtime's own codes are answered here; any
// other code goes to onTransact with the request at position 0. On STATUS_OK
// *reply is a new parcel positioned at 0, owned by the caller (empty for
// FLAG_ONEWAY); otherwise *reply is null. STATUS_BAD_VALUE for a remote or
// null binder, or null parcels. While tracing is on, the dispatch of a
// transaction a transport delivered (the first inside its
// ScopedCallingIdentity) writes the callee's trace line (trace.h).
BINDER_HOST_SEAM binder_status_t transactLocal(AIBinder* binder, transaction_code_t code,
                                               AParcel* request, AParcel** reply,
                                               binder_flags_t flags);

// A new remote binder with one strong reference, standing for `target`'s
// object. `stability` is what the peer declared for the object.
BINDER_HOST_SEAM AIBinder* newRemoteBinder(std::unique_ptr<RemoteTarget> target,
                                           Stability stability);

// The target of a remote binder, or null for a local binder.
BINDER_HOST_SEAM RemoteTarget* remoteTargetOf(const AIBinder* binder);

// Tells a remote binder that its peer is gone: AIBinder_isAlive turns false
// and each death link runs once. Safe to call more than once and from any
// thread; recipients run on the calling thread with no runtime lock held.
BINDER_HOST_SEAM void markRemoteDead(AIBinder* binder);

// The stability of a binder (local: as marked; remote: as declared).
BINDER_HOST_SEAM Stability stabilityOf(const AIBinder* binder);

}  // namespace binder_host
