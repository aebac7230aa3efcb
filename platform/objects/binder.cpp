// Classes, objects, strong and weak references, class association.

#include <sched.h>

#include <chrono>
#include <functional>
#include <new>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder_platform.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_stability.h>

#include "base/utf8.h"
#include "objects/binder_impl.h"
#include "objects/binder_object.h"
#include "objects/in_flight.h"
#include "objects/trace.h"
#include "parcel/binder_refs.h"
#include "parcel/parcel_impl.h"

using binder_host::asLocal;
using binder_host::asRemote;
using binder_host::LocalBinder;
using binder_host::RefCounts;
using binder_host::RemoteBinder;

namespace {

void releaseWeak(RefCounts* refs) {
    if (refs->weak.fetch_sub(1, std::memory_order_acq_rel) == 1) delete refs;
}

// Runs after the strong count reached zero: nothing can reach the object any
// more (promotion refuses a zero count), so no lock is needed and none is held
// while onDestroy runs.
void destroy(AIBinder* binder) {
    RefCounts* refs = binder->refs;
    if (LocalBinder* local = asLocal(binder)) {
        if (local->clazz->onDestroy != nullptr) local->clazz->onDestroy(local->userData);
    }
    delete binder;
    releaseWeak(refs);
}

// Asks the peer for the object's interface descriptor.
bool queryDescriptor(RemoteBinder* remote, std::string* descriptor) {
    ndk::ScopedAParcel request(AParcel_create());
    if (request.get() == nullptr) return false;
    ndk::ScopedAParcel reply;
    if (binder_host::remoteTransact(remote, binder_host::kInterfaceTransaction, request.get(),
                                    reply.getR(), 0) != STATUS_OK ||
        reply.get() == nullptr) {
        return false;
    }
    return AParcel_setDataPosition(reply.get(), 0) == STATUS_OK &&
           ndk::AParcel_readString(reply.get(), descriptor) == STATUS_OK;
}

// The descriptor the peer gave for the object, if it was asked already.
bool knownDescriptor(RemoteBinder* remote, std::string* descriptor) {
    binder_host::MutexLock lock(remote->associateMutex);
    if (!remote->descriptorKnown) return false;
    *descriptor = remote->descriptor;
    return true;
}

// Keeps the first answer of the peer; *descriptor becomes the kept one.
void keepDescriptor(RemoteBinder* remote, std::string* descriptor) {
    binder_host::MutexLock lock(remote->associateMutex);
    if (remote->descriptorKnown) {
        *descriptor = remote->descriptor;
        return;
    }
    remote->descriptor = *descriptor;
    remote->descriptorKnown = true;
}

}  // namespace

namespace binder_host {

RemoteBinder::RemoteBinder(std::unique_ptr<RemoteTarget> t, Stability s)
    : AIBinder(true), target(std::move(t)), stability(s) {}

namespace {

// Inlined into both paths: tracing off costs remoteTransact only its test.
__attribute__((always_inline)) inline binder_status_t sendToTarget(
        RemoteBinder* remote, transaction_code_t code, AParcel* request, AParcel** reply,
        binder_flags_t flags) {
    *reply = nullptr;
    if (remote->dead.load(std::memory_order_acquire)) return STATUS_DEAD_OBJECT;
    binder_status_t status = remote->target->transact(code, request, reply, flags);
    if (status != STATUS_OK && *reply != nullptr) {
        // A failed call has no reply, whatever the target left there.
        AParcel_delete(*reply);
        *reply = nullptr;
    }
    return status;
}

// The caller's side of a traced call: its line once the reply is back, or
// the one-way call handed over. Kept out of line, so that its frame is not
// remoteTransact's.
__attribute__((noinline, cold)) binder_status_t tracedSendToTarget(
        RemoteBinder* remote, const CallFrame& frame, AParcel* request, AParcel** reply) {
    const transaction_code_t code = frame.code;
    const binder_flags_t flags = frame.flags;
    TraceRecord record;
    const TracePeer peer = remote->target->tracePeer();
    record.peerUid = peer.identity.uid;
    record.peerPid = peer.identity.pid;
    record.handle = peer.handle;
    record.object = peer.object;
    // The class an interface associated. A proxy that none claimed yet (the
    // interface query itself, a tool's ping) shows none.
    if (frame.clazz != nullptr) record.descriptor = frame.clazz->descriptor;
    record.txn = frame.txn;
    record.inside = enclosingIncomingCall();
    record.thread = threadId();
    record.method = callName(frame.clazz, code);
    record.code = code;
    record.flags = flags;
    measureParcel(request, &record.requestBytes, &record.requestFds);
    record.began = std::chrono::system_clock::now();
    const auto start = std::chrono::steady_clock::now();
    record.status = sendToTarget(remote, code, request, reply, flags);
    record.took = std::chrono::steady_clock::now() - start;
    if (record.status == STATUS_OK && (flags & FLAG_ONEWAY) == 0) {
        measureParcel(*reply, &record.replyBytes, &record.replyFds);
        if (isUserCode(code)) {
            record.hasReplyException = readReplyException(*reply, &record.replyException);
        }
    }
    writeTrace(record);
    return record.status;
}

}  // namespace

binder_status_t remoteTransact(RemoteBinder* remote, transaction_code_t code, AParcel* request,
                               AParcel** reply, binder_flags_t flags) {
    // In flight until it returns (in_flight.h); its id goes to the peer.
    CallFrame frame;
    frame.kind = CallFrame::Kind::kOutgoing;
    frame.txn = {selfPid(), nextCallId()};
    frame.clazz = remote->associated.load(std::memory_order_acquire);
    frame.target = remote->target.get();
    frame.code = code;
    frame.flags = flags;
    // The peer and the handle are the target's to tell, asked only when the
    // frame is read.
    CallScope scope(frame);
    setSendingCallId(frame.txn.id);
    binder_status_t status;
    if (tracing()) {
        status = tracedSendToTarget(remote, frame, request, reply);
    } else {
        status = sendToTarget(remote, code, request, reply, flags);
    }
    setSendingCallId(0);
    return status;
}

AIBinder* newRemoteBinder(std::unique_ptr<RemoteTarget> target, Stability stability) {
    if (target == nullptr) return nullptr;
    return new (std::nothrow) RemoteBinder(std::move(target), stability);
}

RemoteTarget* remoteTargetOf(const AIBinder* binder) {
    const RemoteBinder* remote = asRemote(binder);
    return remote != nullptr ? remote->target.get() : nullptr;
}

Stability stabilityOf(const AIBinder* binder) {
    if (const LocalBinder* local = asLocal(binder)) {
        return local->stability.load(std::memory_order_acquire);
    }
    if (const RemoteBinder* remote = asRemote(binder)) return remote->stability;
    return Stability::kLocal;
}

}  // namespace binder_host

// --- Classes ---------------------------------------------------------------------------

AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact) {
    if (interfaceDescriptor == nullptr || onCreate == nullptr || onDestroy == nullptr ||
        onTransact == nullptr) {
        return nullptr;
    }
    // Classes are never freed: objects and other processes' proxies refer to
    // them for as long as the process runs.
    auto* clazz = new (std::nothrow) AIBinder_Class;
    if (clazz == nullptr) return nullptr;
    clazz->descriptor = interfaceDescriptor;
    clazz->descriptorIsUtf8 = binder_host::isValidUtf8(clazz->descriptor.data(), clazz->descriptor.size());
    clazz->onCreate = onCreate;
    clazz->onDestroy = onDestroy;
    clazz->onTransact = onTransact;
    return clazz;
}

void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump) {
    if (clazz != nullptr) clazz->onDump = onDump;
}

void AIBinder_Class_setHandleShellCommand(AIBinder_Class* clazz,
                                          AIBinder_handleShellCommand handleShellCommand) {
    if (clazz != nullptr) clazz->handleShellCommand = handleShellCommand;
}

const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz) {
    return clazz != nullptr ? clazz->descriptor.c_str() : nullptr;
}

void AIBinder_Class_setTransactionCodeToFunctionNameMap(AIBinder_Class* clazz,
                                                        const char** codeToFunction,
                                                        size_t length) {
    if (clazz == nullptr || (codeToFunction == nullptr && length > 0)) return;
    clazz->functionNames = codeToFunction;
    clazz->functionCount = length;
}

const char* AIBinder_Class_getFunctionName(AIBinder_Class* clazz, transaction_code_t code) {
    return binder_host::functionName(clazz, code);
}

// --- Objects ---------------------------------------------------------------------------

AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args) {
    if (clazz == nullptr) return nullptr;
    void* userData = clazz->onCreate(args);
    auto* binder = new (std::nothrow) LocalBinder(clazz, userData);
    if (binder == nullptr) clazz->onDestroy(userData);
    return binder;
}

bool AIBinder_isRemote(const AIBinder* binder) { return binder != nullptr && binder->remote; }

bool AIBinder_isAlive(const AIBinder* binder) {
    if (binder == nullptr) return false;
    const RemoteBinder* remote = asRemote(binder);
    if (remote == nullptr) return true;
    return !remote->dead.load(std::memory_order_acquire) && remote->target->isAlive();
}

void AIBinder_incStrong(AIBinder* binder) {
    if (binder == nullptr) return;
    // The caller holds a reference, so the count cannot be zero here.
    binder->refs->strong.fetch_add(1, std::memory_order_relaxed);
}

void AIBinder_decStrong(AIBinder* binder) {
    if (binder == nullptr) return;
    if (binder->refs->strong.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(binder);
}

namespace {

// Parcels hold their binders through these (parcel/binder_refs.h). Priority
// 101 runs ahead of every ordinary static initialiser of the process, which
// may already write a binder into a parcel.
__attribute__((constructor(101))) void installParcelBinderRefs() {
    binder_host::setParcelBinderRefs({&AIBinder_incStrong, &AIBinder_decStrong});
}

}  // namespace

int32_t AIBinder_debugGetRefCount(AIBinder* binder) {
    return binder != nullptr ? binder->refs->strong.load(std::memory_order_relaxed) : -1;
}

bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz) {
    if (binder == nullptr || clazz == nullptr) return false;
    if (LocalBinder* local = asLocal(binder)) return local->clazz == clazz;

    RemoteBinder* remote = asRemote(binder);
    const AIBinder_Class* current = remote->associated.load(std::memory_order_acquire);
    if (current != nullptr) return current == clazz;
    std::string descriptor;
    if (!knownDescriptor(remote, &descriptor)) {
        // Asked with no lock held: the peer may call this process back with
        // the same binder (nested on this thread or on another) before it
        // answers, and that call must be able to ask too. Concurrent first
        // calls may each ask; the first answer is kept. A failed query is
        // not cached: the next call asks again.
        if (!queryDescriptor(remote, &descriptor)) return false;
        keepDescriptor(remote, &descriptor);
    }
    if (descriptor != clazz->descriptor) return false;
    // The first class that matched stays; another one matches only if it is
    // the same class.
    if (remote->associated.compare_exchange_strong(current, clazz, std::memory_order_acq_rel)) {
        return true;
    }
    return current == clazz;
}

const AIBinder_Class* AIBinder_getClass(AIBinder* binder) {
    if (const LocalBinder* local = asLocal(binder)) return local->clazz;
    if (const RemoteBinder* remote = asRemote(binder)) {
        return remote->associated.load(std::memory_order_acquire);
    }
    return nullptr;
}

void* AIBinder_getUserData(AIBinder* binder) {
    const LocalBinder* local = asLocal(binder);
    return local != nullptr ? local->userData : nullptr;
}

bool AIBinder_lt(const AIBinder* lhs, const AIBinder* rhs) {
    return std::less<const AIBinder*>()(lhs, rhs);
}

void AIBinder_markVintfStability(AIBinder* binder) {
    if (LocalBinder* local = asLocal(binder)) {
        local->stability.store(binder_host::Stability::kVintf, std::memory_order_release);
    }
}

void AIBinder_setMinSchedulerPolicy(AIBinder* binder, int policy, int priority) {
    LocalBinder* local = asLocal(binder);
    if (local == nullptr) return;
    if (policy == SCHED_OTHER && priority >= -20 && priority <= 19) {
        local->schedulingFloor.store(
                priority == 19 ? binder_host::kNoSchedulingFloor
                               : binder_host::packSchedulingFloor(policy, priority),
                std::memory_order_relaxed);
    } else if ((policy == SCHED_FIFO || policy == SCHED_RR) && priority >= 1 && priority <= 99) {
        local->schedulingFloor.store(binder_host::packSchedulingFloor(policy, priority),
                                     std::memory_order_relaxed);
    }
}

void AIBinder_setInheritRt(AIBinder* binder, bool inheritRt) {
    if (LocalBinder* local = asLocal(binder)) {
        local->inheritRt.store(inheritRt, std::memory_order_relaxed);
    }
}

// --- Weak references --------------------------------------------------------------------

AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder) {
    if (binder == nullptr) return nullptr;
    auto* weak = new (std::nothrow) AIBinder_Weak{binder->refs};
    if (weak != nullptr) binder->refs->weak.fetch_add(1, std::memory_order_relaxed);
    return weak;
}

void AIBinder_Weak_delete(AIBinder_Weak* weakBinder) {
    if (weakBinder == nullptr) return;
    releaseWeak(weakBinder->refs);
    delete weakBinder;
}

AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder) {
    if (weakBinder == nullptr) return nullptr;
    RefCounts* refs = weakBinder->refs;
    int32_t count = refs->strong.load(std::memory_order_relaxed);
    while (count > 0) {
        if (refs->strong.compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
            return refs->object;
        }
    }
    return nullptr;
}
