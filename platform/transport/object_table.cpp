/*
 * Keeps two maps under one mutex: objects given to the peer, held strongly and counted per send,
 * and proxies of the peer's objects, held weakly. exportBinder and importHandle add references,
 * while releaseExport and forgetImport settle them when either side lets go. takeAll empties the
 * exports and collects the living proxies at the end of a connection.
 */
#include "transport/object_table.h"

#include <utility>

namespace binder_host {

ObjectTable::ObjectTable(AIBinder* root) {
    if (root == nullptr) return;
    MutexLock lock(mMutex);
    mHasRoot = true;
    mExports[kRootHandle] = {StrongBinder::retain(root), 1};
    mExportHandles[root] = kRootHandle;
}

ObjectTable::~ObjectTable() {
    // Nothing else can reach the table any more; the exports' references go
    // with their entries.
    MutexLock lock(mMutex);
    for (auto& [handle, entry] : mImports) AIBinder_Weak_delete(entry.weak);
    mImports.clear();
}

ObjectTable::WireRef ObjectTable::exportBinder(AIBinder* binder) {
    // A proxy of another table fails this test and is exported like a local object.
    if (auto* target = dynamic_cast<ImportedTarget*>(remoteTargetOf(binder))) {
        if (target->table() == this) return {WireKind::kReceiverBinder, target->handle()};
    }
    MutexLock lock(mMutex);
    auto it = mExportHandles.find(binder);
    if (it != mExportHandles.end()) {
        // Sent three times, an object has refs 3; a release of 2 leaves 1, and a release of 1 more
        // removes it. Sent again after that, it gets a new handle.
        ++mExports[it->second].refs;
        return {WireKind::kSenderBinder, it->second};
    }
    const uint32_t handle = mNextHandle++;
    mExports[handle] = {StrongBinder::retain(binder), 1};
    mExportHandles[binder] = handle;
    return {WireKind::kSenderBinder, handle};
}

StrongBinder ObjectTable::lookupExport(uint32_t handle) {
    MutexLock lock(mMutex);
    auto it = mExports.find(handle);
    if (it == mExports.end()) return StrongBinder();
    // Retained under the lock, so a concurrent releaseExport cannot drop the last reference
    // between the find and the retain.
    return StrongBinder::retain(it->second.binder.get());
}

bool ObjectTable::releaseExport(uint32_t handle, uint32_t count, StrongBinder* dropped) {
    MutexLock lock(mMutex);
    // The root's count is not checked or reduced, so any count succeeds while there is a root.
    if (handle == kRootHandle) return mHasRoot;
    auto it = mExports.find(handle);
    if (it == mExports.end() || count == 0 || count > it->second.refs) return false;
    it->second.refs -= count;
    if (it->second.refs == 0) {
        // The key is read from the entry, so this comes before the move.
        mExportHandles.erase(it->second.binder.get());
        *dropped = std::move(it->second.binder);
        mExports.erase(it);
    }
    return true;
}

StrongBinder ObjectTable::importHandle(uint32_t handle, Stability stability, ProxyFactory& factory) {
    MutexLock lock(mMutex);
    Import& entry = mImports[handle];
    if (entry.weak != nullptr) {
        StrongBinder existing = StrongBinder::adopt(AIBinder_Weak_promote(entry.weak));
        if (existing) {
            // The promoted reference keeps the proxy alive, and with it the target counted here.
            entry.target->mReceived.fetch_add(1, std::memory_order_relaxed);
            return existing;
        }
        // The proxy is being destroyed; it releases what it received itself.
        AIBinder_Weak_delete(entry.weak);
        entry = Import();
    }
    StrongBinder proxy = StrongBinder::adopt(factory.makeProxy(handle, stability));
    auto* target = proxy ? dynamic_cast<ImportedTarget*>(remoteTargetOf(proxy.get())) : nullptr;
    AIBinder_Weak* weak = target != nullptr ? AIBinder_Weak_new(proxy.get()) : nullptr;
    if (weak == nullptr) {
        // The lookup above inserted an empty entry; left behind, it would make hasImports true.
        mImports.erase(handle);
        // `proxy` is destroyed before `lock`, so without this it would be dropped under the mutex.
        lock.unlock();
        return StrongBinder();  // out of memory; the proxy (if any) goes here
    }
    entry.weak = weak;
    entry.target = target;
    return proxy;
}

uint32_t ObjectTable::forgetImport(ImportedTarget* target) {
    MutexLock lock(mMutex);
    auto it = mImports.find(target->handle());
    // The handle may already belong to a newer proxy, whose entry must stay; the count returned is
    // the old target's own.
    if (it != mImports.end() && it->second.target == target) {
        AIBinder_Weak_delete(it->second.weak);
        mImports.erase(it);
    }
    return target->received();
}

bool ObjectTable::hasExportsBesidesRootLocked() const {
    return mExports.size() > (mHasRoot ? 1u : 0u);
}

bool ObjectTable::hasExportsBesidesRoot() const {
    MutexLock lock(mMutex);
    return hasExportsBesidesRootLocked();
}

bool ObjectTable::hasImports() const {
    MutexLock lock(mMutex);
    return !mImports.empty();
}

void ObjectTable::takeAll(std::vector<StrongBinder>* exports, std::vector<StrongBinder>* proxies) {
    MutexLock lock(mMutex);
    for (auto& [handle, entry] : mExports) exports->push_back(std::move(entry.binder));
    mExports.clear();
    mExportHandles.clear();
    mHasRoot = false;
    // Import entries stay, so forgetImport still finds them and deletes their weak references. A
    // proxy already being destroyed fails to promote and is skipped.
    for (auto& [handle, entry] : mImports) {
        StrongBinder proxy = StrongBinder::adopt(AIBinder_Weak_promote(entry.weak));
        if (proxy) proxies->push_back(std::move(proxy));
    }
}

}  // namespace binder_host
