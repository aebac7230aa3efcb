// Remote binders inside one process: the in-process remote and the scripted
// remote of binder_host/testing.h.
//
// Both carry each parcel across exactly as a peer process would receive it
// (and the in-process remote runs one-way calls as a peer would, later, on
// the process pool, one at a time per object):
// the bytes are moved, every binder in the object table is translated (a
// reference that stands for an object on the other side becomes that object,
// anything else becomes a remote reference to it), and every descriptor is
// replaced by a new duplicate while the sender's copy is closed.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <android/binder_parcel_utils.h>
#include <binder_host/testing.h>

#include "base/mutex.h"
#include "objects/binder_impl.h"
#include "objects/in_flight.h"
#include "objects/strong_binder.h"
#include "parcel/parcel_impl.h"
#include "transport/oneway.h"

namespace binder_host {
namespace {

// This process as the other side sees it. Read at the first call and kept
// (a forked child reads its own again), as a peer's credentials are taken
// once, when its connection is made: a call costs no system call for it.
CallingIdentity selfIdentity() {
    static std::atomic<uint64_t> known{0};  // uid << 32 | pid; 0: not read yet
    static const bool forgetInChild = [] {
        return ::pthread_atfork(nullptr, nullptr, [] { known.store(0, std::memory_order_relaxed); }) == 0;
    }();
    (void)forgetInChild;
    uint64_t packed = known.load(std::memory_order_relaxed);
    if (packed == 0) {
        packed = static_cast<uint64_t>(::getuid()) << 32 | static_cast<uint32_t>(::getpid());
        known.store(packed, std::memory_order_relaxed);
    }
    return {static_cast<uid_t>(packed >> 32), static_cast<pid_t>(packed & 0xffffffffu)};
}

class TestTarget : public RemoteTarget {
  public:
    bool isAlive() const override { return !mDead.load(std::memory_order_acquire); }
    void kill() { mDead.store(true, std::memory_order_release); }

  private:
    std::atomic<bool> mDead{false};
};

// Stands for `object`, holding one strong reference to it.
class InProcessTarget final : public TestTarget {
  public:
    explicit InProcessTarget(AIBinder* object) : mObject(StrongBinder::retain(object)) {}
    ~InProcessTarget() override;
    binder_status_t transact(transaction_code_t code, AParcel* request, AParcel** reply,
                             binder_flags_t flags) override;
    // This process, and the object itself: its own trace line names it so too.
    TracePeer tracePeer() const override { return {selfIdentity(), -1, object()}; }
    AIBinder* object() const { return mObject.get(); }

  private:
    const StrongBinder mObject;
};

class ScriptedTarget final : public TestTarget {
  public:
    ScriptedTarget(std::string descriptor, TransactionHandler handler)
        : mDescriptor(std::move(descriptor)), mHandler(std::move(handler)) {}
    binder_status_t transact(transaction_code_t code, AParcel* request, AParcel** reply,
                             binder_flags_t flags) override;

  private:
    const std::string mDescriptor;
    const TransactionHandler mHandler;
};

// The in-process remote that stands for each object, so that an object that
// crosses twice arrives as the same remote reference while that one lives.
struct Remotes {
    Mutex mutex;
    std::map<const AIBinder*, AIBinder_Weak*> byObject GUARDED_BY(mutex);
};
// Never destroyed: remotes may be dropped while the process exits, after
// this library's static objects are gone.
Remotes& remotes() {
    static auto* instance = new Remotes;
    return *instance;
}

InProcessTarget::~InProcessTarget() {
    StrongBinder replacement;
    {
        Remotes& all = remotes();
        MutexLock lock(all.mutex);
        auto it = all.byObject.find(object());
        if (it != all.byObject.end()) {
            // Our own remote can no longer be promoted; a newer one can.
            replacement = StrongBinder::adopt(AIBinder_Weak_promote(it->second));
            if (!replacement) {
                AIBinder_Weak_delete(it->second);
                all.byObject.erase(it);
            }
        }
    }
    // Dropped outside the lock: it may be the last reference, whose
    // destruction comes back here (and so may our own, after this body).
}

// A live in-process remote standing for `object` (its reference is the
// caller's). The remote is made outside the lock, since a remote that loses
// the race to a concurrent one is destroyed, and its destructor takes the
// lock.
StrongBinder remoteFor(AIBinder* object) {
    // A remote killed for a test goes to *dead: a later crossing gets a live one.
    auto livePromote = [](AIBinder_Weak* weak, StrongBinder* dead) {
        StrongBinder remote = StrongBinder::adopt(weak != nullptr ? AIBinder_Weak_promote(weak) : nullptr);
        if (remote && !AIBinder_isAlive(remote.get())) *dead = std::move(remote);
        return remote;
    };
    StrongBinder dead;
    StrongBinder remote;
    {
        Remotes& all = remotes();
        MutexLock lock(all.mutex);
        auto it = all.byObject.find(object);
        if (it != all.byObject.end()) remote = livePromote(it->second, &dead);
    }
    if (remote) return remote;

    auto* target = new (std::nothrow) InProcessTarget(object);
    if (target == nullptr) return StrongBinder();
    StrongBinder fresh = StrongBinder::adopt(
            newRemoteBinder(std::unique_ptr<RemoteTarget>(target), stabilityOf(object)));
    if (!fresh) return StrongBinder();
    StrongBinder loser;
    {
        Remotes& all = remotes();
        MutexLock lock(all.mutex);
        AIBinder_Weak*& slot = all.byObject[object];
        remote = livePromote(slot, &dead);
        if (remote) {
            loser = std::move(fresh);
        } else {
            AIBinder_Weak_delete(slot);
            slot = AIBinder_Weak_new(fresh.get());
            remote = std::move(fresh);
        }
    }
    return remote;  // `dead` and `loser` go here, outside the lock
}

// `binder` as the other side receives it (or empty).
StrongBinder crossBinder(AIBinder* binder) {
    if (auto* target = dynamic_cast<InProcessTarget*>(remoteTargetOf(binder))) {
        return StrongBinder::retain(target->object());
    }
    return remoteFor(binder);
}

// Moves the content of `from` into `to` as a peer would receive it; `from` is
// left empty. STATUS_FAILED_TRANSACTION when an object cannot cross.
binder_status_t crossParcel(AParcel* from, AParcel* to) {
    from->moveContentTo(to);
    for (ParcelObject& object : to->objects) {
        if (object.kind == ParcelObject::Kind::kBinder) {
            // The entry's reference goes, the crossed one takes its place.
            StrongBinder sent = StrongBinder::adopt(object.binder);
            object.binder = crossBinder(sent.get()).release();
        } else {
            const int copy = ::fcntl(object.fd, F_DUPFD_CLOEXEC, 0);
            ::close(object.fd);
            object.fd = copy;
        }
    }
    return to->checkReceived() == STATUS_OK ? STATUS_OK : STATUS_FAILED_TRANSACTION;
}

// Carries a reply back to the caller's side.
binder_status_t returnReply(AParcel* out, AParcel** reply) {
    // A kept parcel, as every other one of the call: a busy caller allocates
    // nothing.
    AParcel* back = AParcel_create();
    if (back == nullptr) return STATUS_NO_MEMORY;
    const binder_status_t status = crossParcel(out, back);
    if (status != STATUS_OK) {
        AParcel_delete(back);
        return status;
    }
    *reply = back;
    return STATUS_OK;
}

binder_status_t InProcessTarget::transact(transaction_code_t code, AParcel* request,
                                          AParcel** reply, binder_flags_t flags) {
    if (!isAlive()) return STATUS_DEAD_OBJECT;
    AParcel* in = AParcel_create();
    if (in == nullptr) return STATUS_NO_MEMORY;
    if (crossParcel(request, in) != STATUS_OK) {
        AParcel_delete(in);
        return STATUS_FAILED_TRANSACTION;
    }
    if ((flags & FLAG_ONEWAY) != 0) {
        in->target = StrongBinder::retain(object()).release();
        // Handed over, as a peer process's transport would: it runs on the
        // pool, after the earlier one-way calls to the object (oneway.h).
        auto call = std::make_unique<OnewayCall>();
        call->target = StrongBinder::retain(object());
        call->request = in;
        call->code = code;
        call->flags = flags;
        call->caller = selfIdentity();
        call->callId = currentOutgoingCallId();
        submitOneway(std::move(call));
        return STATUS_OK;
    }

    AParcel* out = nullptr;
    binder_status_t status;
    {
        ScopedCallingIdentity identity(selfIdentity(), -1, currentOutgoingCallId());
        // Dispatched directly, as a peer's transport does: the caller's
        // remote holds this target and so the object for the whole call,
        // and its own side checked the flags.
        status = transactLocal(object(), code, in, &out, flags);
    }
    AParcel_delete(in);
    if (status == STATUS_OK && out != nullptr) status = returnReply(out, reply);
    AParcel_delete(out);
    return status;
}

binder_status_t ScriptedTarget::transact(transaction_code_t code, AParcel* request,
                                         AParcel** reply, binder_flags_t /*flags*/) {
    if (!isAlive()) return STATUS_DEAD_OBJECT;
    AParcel out;
    if (code == kInterfaceTransaction) {
        binder_status_t status = ndk::AParcel_writeString(&out, mDescriptor);
        return status == STATUS_OK ? returnReply(&out, reply) : status;
    }
    if (code == kPingTransaction || code == kDumpTransaction ||
        code == kShellCommandTransaction) {
        return returnReply(&out, reply);
    }
    AParcel in;
    if (crossParcel(request, &in) != STATUS_OK) return STATUS_FAILED_TRANSACTION;
    if (isUserCode(code)) {
        std::string token;
        if (ndk::AParcel_readString(&in, &token) != STATUS_OK || token != mDescriptor) {
            return STATUS_BAD_TYPE;
        }
    }
    const binder_status_t status = mHandler(code, &in, &out);
    if (status != STATUS_OK) return status;
    return returnReply(&out, reply);
}

}  // namespace

ndk::SpAIBinder makeInProcessRemote(const ndk::SpAIBinder& local) {
    if (local.get() == nullptr) return ndk::SpAIBinder();
    return ndk::SpAIBinder(crossBinder(local.get()).release());
}

ndk::SpAIBinder makeScriptedRemote(const char* descriptor, TransactionHandler handler) {
    if (descriptor == nullptr || !handler) return ndk::SpAIBinder();
    auto* target = new (std::nothrow) ScriptedTarget(descriptor, std::move(handler));
    if (target == nullptr) return ndk::SpAIBinder();
    return ndk::SpAIBinder(newRemoteBinder(std::unique_ptr<RemoteTarget>(target), Stability::kVintf));
}

binder_status_t killRemoteForTesting(AIBinder* binder) {
    auto* target = dynamic_cast<TestTarget*>(remoteTargetOf(binder));
    if (target == nullptr) return STATUS_BAD_VALUE;
    target->kill();
    markRemoteDead(binder);
    return STATUS_OK;
}

}  // namespace binder_host
