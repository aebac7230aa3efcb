// The layout of binder objects, for the objects layer (binder.cpp, death.cpp,
// transact.cpp) and the tests of it; everything else needs binder_impl.h only.
//
// Every AIBinder owns a RefCounts block that it shares with its weak
// references. The strong count lives in the block, not in the object, so a
// weak reference can test it after the object is gone: promotion increments
// the strong count only while it is above zero, which is what makes it
// race-free against a concurrent last AIBinder_decStrong (an object whose
// count reached zero is never resurrected). The block itself goes with its
// last weak reference; a living object counts as one weak reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "objects/binder_impl.h"

namespace binder_host {

struct RefCounts {
    explicit RefCounts(AIBinder* o) : object(o) {}
    std::atomic<int32_t> strong{1};
    std::atomic<int32_t> weak{1};  // weak references, plus one while the object lives
    AIBinder* const object;        // valid while strong > 0
};

struct DeathLink;  // death.cpp

// The one lock of every death link and recipient of the process (death.cpp).
Mutex& deathMutex();

}  // namespace binder_host

struct AIBinder {
    AIBinder(const AIBinder&) = delete;
    AIBinder& operator=(const AIBinder&) = delete;
    virtual ~AIBinder() = default;

    const bool remote;
    binder_host::RefCounts* const refs;

  protected:
    explicit AIBinder(bool isRemote) : remote(isRemote), refs(new binder_host::RefCounts(this)) {}
};

namespace binder_host {

// A scheduling floor as one word: the policy in the high half, the priority
// (a nice value or a realtime priority) in the low half.
constexpr uint64_t kNoSchedulingFloor = ~uint64_t{0};
constexpr uint64_t packSchedulingFloor(int policy, int priority) {
    return static_cast<uint64_t>(static_cast<uint32_t>(policy)) << 32 |
           static_cast<uint32_t>(priority);
}
constexpr int floorPolicy(uint64_t packed) { return static_cast<int32_t>(packed >> 32); }
constexpr int floorPriority(uint64_t packed) { return static_cast<int32_t>(packed & 0xffffffffu); }

// An object made by AIBinder_new in this process.
struct LocalBinder final : AIBinder {
    LocalBinder(const AIBinder_Class* c, void* data) : AIBinder(false), clazz(c), userData(data) {}

    const AIBinder_Class* const clazz;
    void* const userData;
    std::atomic<Stability> stability{Stability::kLocal};
    // AIBinder_setMinSchedulerPolicy's floor, packed by packSchedulingFloor
    // so that a call reads policy and priority together; kNoSchedulingFloor
    // when none.
    std::atomic<uint64_t> schedulingFloor{kNoSchedulingFloor};
    std::atomic<bool> inheritRt{true};  // AIBinder_setInheritRt
};

// A reference to an object in a peer. Destroying it destroys the target.
struct RemoteBinder final : AIBinder {
    RemoteBinder(std::unique_ptr<RemoteTarget> t, Stability s);
    ~RemoteBinder() override;

    const std::unique_ptr<RemoteTarget> target;
    const Stability stability;

    // The class of the first successful AIBinder_associateClass; never
    // changes once set, so readers need no lock.
    std::atomic<const AIBinder_Class*> associated{nullptr};
    // Guards the cached descriptor, the peer's first answer to the interface
    // query; never held across a call to the peer.
    Mutex associateMutex;
    bool descriptorKnown GUARDED_BY(associateMutex) = false;
    std::string descriptor GUARDED_BY(associateMutex);

    // Set once by markRemoteDead, under the death lock too, together with
    // `links`, so a link is either made before the death (and then runs) or
    // refused with STATUS_DEAD_OBJECT.
    std::atomic<bool> dead{false};
    std::vector<std::shared_ptr<DeathLink>> links GUARDED_BY(deathMutex());
};

// Sends a transaction to a remote object's target; STATUS_DEAD_OBJECT
// without reaching the target once the object was marked dead. On STATUS_OK
// *reply is the target's reply (possibly null for a one-way call); otherwise
// null. Every call to a remote object goes here; while tracing is on it
// writes the caller's trace line (trace.h).
binder_status_t remoteTransact(RemoteBinder* remote, transaction_code_t code, AParcel* request,
                               AParcel** reply, binder_flags_t flags);

inline LocalBinder* asLocal(AIBinder* b) {
    return b != nullptr && !b->remote ? static_cast<LocalBinder*>(b) : nullptr;
}
inline const LocalBinder* asLocal(const AIBinder* b) {
    return b != nullptr && !b->remote ? static_cast<const LocalBinder*>(b) : nullptr;
}
inline RemoteBinder* asRemote(AIBinder* b) {
    return b != nullptr && b->remote ? static_cast<RemoteBinder*>(b) : nullptr;
}
inline const RemoteBinder* asRemote(const AIBinder* b) {
    return b != nullptr && b->remote ? static_cast<const RemoteBinder*>(b) : nullptr;
}

// Sends a shell command (three descriptors and argv) to a binder: a local
// object calls its class's handleShellCommand (STATUS_OK when none is set),
// a remote one forwards it to its process. STATUS_BAD_VALUE for a null binder,
// or null argv with argc > 0 or a null element.
binder_status_t shellCommand(AIBinder* binder, int in, int out, int err,
                                                const char** argv, uint32_t argc);

}  // namespace binder_host

struct AIBinder_Weak {
    binder_host::RefCounts* refs;
};
