// The object tables of one connection and their reference counting
// (docs/architecture.md, "Object tables and handles"). No socket here: the
// session (session.h) asks the tables how to write a binder into a message
// and what a received handle stands for, and carries the releases they
// produce.
//
// Exports are this side's objects that the peer was given: handle → (one
// strong reference, references sent and not yet released). Handle 0 is the
// root (the published object of an accepting side), never released. Other
// handles are given out in increasing order and never reused, so a stale
// or forged handle reaches nothing.
//
// Imports are the peer's objects that this side holds proxies of: handle →
// (weak reference to the proxy). Each proxy counts the references it was
// received with; when it is destroyed the session tells the peer that
// number, and the peer drops its export once every reference it sent is
// accounted for. A reference in flight is therefore never lost: if a proxy
// dies while the peer sends the same handle again, a new proxy is made and
// counts afresh.
//
// Thread-safe: one mutex guards both tables. No binder reference is dropped
// under it (dropping one can destroy an object, whose code may call back
// into the transport): what a call gives up is handed back to the caller as
// a StrongBinder to drop outside.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <android/binder_ibinder.h>

#include "base/mutex.h"
#include "objects/binder_impl.h"
#include "objects/strong_binder.h"
#include "transport/message.h"

namespace binder_host {

class ObjectTable;

// What stands behind a proxy of this table's connection. The session's
// subclass carries the transactions; the table only keeps its counts.
class ImportedTarget : public RemoteTarget {
  public:
    ImportedTarget(const ObjectTable* table, uint32_t handle) : mTable(table), mHandle(handle) {}

    const ObjectTable* table() const { return mTable; }
    uint32_t handle() const { return mHandle; }
    // References of the handle that this proxy was received with.
    uint32_t received() const { return mReceived.load(std::memory_order_relaxed); }

  private:
    friend class ObjectTable;
    const ObjectTable* const mTable;
    const uint32_t mHandle;
    std::atomic<uint32_t> mReceived{1};
};

// Makes the proxy for a new import: a new remote binder (one strong
// reference) whose target is an ImportedTarget of the table. Called with the
// table's mutex held: it must not call back into the table.
class ProxyFactory {
  public:
    virtual AIBinder* makeProxy(uint32_t handle, Stability stability) = 0;

  protected:
    ~ProxyFactory() = default;
};

class ObjectTable {
  public:
    static constexpr uint32_t kRootHandle = 0;

    // `root` (may be null; a strong reference is taken) is handle 0.
    explicit ObjectTable(AIBinder* root);
    ~ObjectTable();
    ObjectTable(const ObjectTable&) = delete;
    ObjectTable& operator=(const ObjectTable&) = delete;

    struct WireRef {
        WireKind kind;
        uint32_t handle;
    };
    // How `binder` goes to the peer: the peer's own handle when it is a
    // proxy of this table (the object comes back as itself), otherwise this
    // side's export handle, made on first send, counting one more reference
    // sent.
    WireRef exportBinder(AIBinder* binder) EXCLUDES(mMutex);

    // Our object behind `handle`, with a new strong reference; empty when
    // the peer holds no reference to it (never given, or released).
    StrongBinder lookupExport(uint32_t handle) EXCLUDES(mMutex);

    // The peer dropped `count` references to our `handle`. False (and
    // nothing changes) when that is more than it was sent, or the handle is
    // unknown: a protocol error. When the last one goes the object's
    // reference moves to *dropped. The root is never dropped.
    bool releaseExport(uint32_t handle, uint32_t count, StrongBinder* dropped) EXCLUDES(mMutex);

    // The proxy for the peer's `handle`, counting one more reference
    // received: the living one, or a new one from `factory`.
    StrongBinder importHandle(uint32_t handle, Stability stability, ProxyFactory& factory)
            EXCLUDES(mMutex);

    // `target`'s proxy is being destroyed: forgets it unless a newer proxy
    // took its handle. Returns the references to release to the peer.
    uint32_t forgetImport(ImportedTarget* target) EXCLUDES(mMutex);

    // Whether the peer holds references to objects of ours other than the
    // root, and whether this side holds proxies.
    bool hasExportsBesidesRoot() const EXCLUDES(mMutex);
    bool hasImports() const EXCLUDES(mMutex);

    // Empties the tables (the connection died): the exports' references and
    // the proxies still alive, for the caller to drop and mark dead.
    void takeAll(std::vector<StrongBinder>* exports, std::vector<StrongBinder>* proxies)
            EXCLUDES(mMutex);

  private:
    struct Export {
        StrongBinder binder;
        uint64_t refs = 0;  // references sent to the peer, not yet released
    };
    struct Import {
        AIBinder_Weak* weak = nullptr;
        ImportedTarget* target = nullptr;
    };

    bool hasExportsBesidesRootLocked() const REQUIRES(mMutex);

    mutable Mutex mMutex;
    std::unordered_map<uint32_t, Export> mExports GUARDED_BY(mMutex);
    std::unordered_map<const AIBinder*, uint32_t> mExportHandles GUARDED_BY(mMutex);
    uint32_t mNextHandle GUARDED_BY(mMutex) = 1;
    bool mHasRoot GUARDED_BY(mMutex) = false;
    std::unordered_map<uint32_t, Import> mImports GUARDED_BY(mMutex);
};

}  // namespace binder_host
