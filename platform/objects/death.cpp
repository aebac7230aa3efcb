// Death recipients and links.
//
// One process-wide lock guards every binder's link list and dead flag and
// every recipient's state; death handling is rare and short, so contention
// does not matter and the lock order stays trivial. No callback runs under it.
//
// Guarantees:
// - Each link runs at most once, and exactly once if it still exists when
//   its binder is marked dead: a link made before the death runs unless it
//   is unlinked or its recipient deleted before its turn; a link attempted
//   after the death is refused with STATUS_DEAD_OBJECT.
// - Once AIBinder_unlinkToDeath has returned STATUS_OK, or
//   AIBinder_DeathRecipient_delete has returned, the link (or any link of
//   the recipient) never starts. AIBinder_DeathRecipient_delete also waits
//   for that recipient's callbacks running on other threads, so the cookie
//   can be freed right after it; a callback may delete its own recipient.

#include <algorithm>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "objects/binder_impl.h"
#include "objects/binder_object.h"
#include "objects/strong_binder.h"

using binder_host::asRemote;
using binder_host::RemoteBinder;
using binder_host::StrongBinder;

namespace binder_host {

Mutex& deathMutex() {
    static auto* mutex = new Mutex;  // never destroyed: usable during exit
    return *mutex;
}

struct RecipientState {
    explicit RecipientState(AIBinder_DeathRecipient_onBinderDied fn) : onBinderDied(fn) {}
    const AIBinder_DeathRecipient_onBinderDied onBinderDied;
    bool deleted GUARDED_BY(deathMutex()) = false;
    // Threads inside onBinderDied.
    std::vector<std::thread::id> running GUARDED_BY(deathMutex());
};

struct DeathLink {
    std::shared_ptr<RecipientState> recipient;
    void* cookie;
};

RemoteBinder::~RemoteBinder() = default;

}  // namespace binder_host

struct AIBinder_DeathRecipient {
    std::shared_ptr<binder_host::RecipientState> state;
};

namespace {

using binder_host::DeathLink;
using binder_host::RecipientState;

using binder_host::deathMutex;
using binder_host::MutexLock;

binder_host::CondVar& callbackDone() {
    static auto* cv = new binder_host::CondVar;
    return *cv;
}

// Drops links whose recipient is gone.
void pruneDeleted(RemoteBinder* remote) REQUIRES(deathMutex()) {
    auto& links = remote->links;
    links.erase(std::remove_if(links.begin(), links.end(),
                               [](const std::shared_ptr<DeathLink>& l) REQUIRES(deathMutex()) {
                                   return l->recipient->deleted;
                               }),
                links.end());
}

}  // namespace

AIBinder_DeathRecipient* AIBinder_DeathRecipient_new(
        AIBinder_DeathRecipient_onBinderDied onBinderDied) {
    if (onBinderDied == nullptr) return nullptr;
    auto* recipient = new (std::nothrow) AIBinder_DeathRecipient;
    if (recipient == nullptr) return nullptr;
    recipient->state = std::make_shared<RecipientState>(onBinderDied);
    return recipient;
}

void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient* recipient) {
    if (recipient == nullptr) return;
    {
        MutexLock lock(deathMutex());
        RecipientState& state = *recipient->state;
        // Marked deleted, its links never start; binders drop them lazily.
        state.deleted = true;
        const std::thread::id self = std::this_thread::get_id();
        auto othersRunning = [&]() REQUIRES(deathMutex()) {
            return !std::all_of(state.running.begin(), state.running.end(),
                                [&](std::thread::id id) { return id == self; });
        };
        while (othersRunning()) callbackDone().wait(deathMutex());
    }
    delete recipient;  // a running callback on this thread keeps the state alive
}

binder_status_t AIBinder_linkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                     void* cookie) {
    if (binder == nullptr || recipient == nullptr) return STATUS_BAD_VALUE;
    RemoteBinder* remote = asRemote(binder);
    if (remote == nullptr) return STATUS_INVALID_OPERATION;
    // Asked before locking: the target is the transport's and may take its own locks.
    const bool targetAlive = remote->target->isAlive();
    MutexLock lock(deathMutex());
    if (!targetAlive || remote->dead.load(std::memory_order_relaxed)) return STATUS_DEAD_OBJECT;
    pruneDeleted(remote);
    auto link = std::shared_ptr<DeathLink>(new (std::nothrow) DeathLink{recipient->state, cookie});
    if (link == nullptr) return STATUS_NO_MEMORY;
    remote->links.push_back(std::move(link));
    return STATUS_OK;
}

binder_status_t AIBinder_unlinkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                       void* cookie) {
    if (binder == nullptr || recipient == nullptr) return STATUS_BAD_VALUE;
    RemoteBinder* remote = asRemote(binder);
    if (remote == nullptr) return STATUS_NAME_NOT_FOUND;  // a local object has no links
    MutexLock lock(deathMutex());
    auto& links = remote->links;
    auto it = std::find_if(links.begin(), links.end(), [&](const std::shared_ptr<DeathLink>& l) {
        return l->recipient == recipient->state && l->cookie == cookie;
    });
    if (it == links.end()) return STATUS_NAME_NOT_FOUND;
    links.erase(it);
    return STATUS_OK;
}

namespace binder_host {

void markRemoteDead(AIBinder* binder) {
    RemoteBinder* remote = asRemote(binder);
    if (remote == nullptr) return;
    // Our own reference keeps the binder alive even if a callback drops the
    // last one its holders had.
    const StrongBinder keep = StrongBinder::retain(binder);
    std::vector<std::shared_ptr<DeathLink>> pending;
    {
        MutexLock lock(deathMutex());
        if (!remote->dead.exchange(true, std::memory_order_acq_rel)) pending = remote->links;
    }
    const std::thread::id self = std::this_thread::get_id();
    for (const std::shared_ptr<DeathLink>& link : pending) {
        {
            MutexLock lock(deathMutex());
            // Skip links unlinked (or whose recipient was deleted) since the
            // snapshot; taking the link out makes it run at most once.
            auto& links = remote->links;
            auto it = std::find(links.begin(), links.end(), link);
            if (it == links.end() || link->recipient->deleted) continue;
            links.erase(it);
            link->recipient->running.push_back(self);
        }
        link->recipient->onBinderDied(link->cookie);
        {
            MutexLock lock(deathMutex());
            auto& running = link->recipient->running;
            running.erase(std::find(running.begin(), running.end(), self));
        }
        callbackDone().notifyAll();
    }
}

}  // namespace binder_host
