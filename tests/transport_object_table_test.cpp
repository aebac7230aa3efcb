// The object tables of a connection without a socket: export handles and
// their reference counts, the root, imports and their proxies, a proxy that
// dies while its handle arrives again, and emptying the tables at death.
#include <atomic>
#include <memory>
#include <vector>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <gtest/gtest.h>

#include "objects/binder_impl.h"
#include "transport/object_table.h"

namespace {

using binder_host::ImportedTarget;
using binder_host::ObjectTable;
using binder_host::Stability;
using binder_host::StrongBinder;
using binder_host::WireKind;

void* onCreate(void* args) { return args; }
binder_status_t onTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_OK;
}

// A local object whose destruction shows in `alive`.
ndk::SpAIBinder makeLocal(std::shared_ptr<std::atomic<bool>> alive) {
    struct Flag {
        explicit Flag(std::shared_ptr<std::atomic<bool>> a) : alive(std::move(a)) { *alive = true; }
        ~Flag() { *alive = false; }
        std::shared_ptr<std::atomic<bool>> alive;
    };
    auto* flag = new Flag(std::move(alive));
    static const AIBinder_Class* clazz = AIBinder_Class_define(
            "test.Flag", onCreate, [](void* data) { delete static_cast<Flag*>(data); }, onTransact);
    return ndk::SpAIBinder(AIBinder_new(clazz, flag));
}

// Proxies as a session makes them; a destroyed one reports what it would
// release.
class Proxies : public binder_host::ProxyFactory {
  public:
    explicit Proxies(ObjectTable* table) : mTable(table) {}

    AIBinder* makeProxy(uint32_t handle, Stability stability) override {
        ++made;
        return binder_host::newRemoteBinder(std::make_unique<Target>(this, handle), stability);
    }

    struct Release {
        uint32_t handle;
        uint32_t count;
    };
    std::vector<Release> released;
    int made = 0;

  private:
    class Target : public ImportedTarget {
      public:
        Target(Proxies* owner, uint32_t handle) : ImportedTarget(owner->mTable, handle), mOwner(owner) {}
        ~Target() override {
            mOwner->released.push_back({handle(), mOwner->mTable->forgetImport(this)});
        }
        binder_status_t transact(transaction_code_t, AParcel*, AParcel**, binder_flags_t) override {
            return STATUS_DEAD_OBJECT;
        }
        bool isAlive() const override { return true; }

      private:
        Proxies* const mOwner;
    };

    ObjectTable* const mTable;
};

TEST(ObjectTableTest, ExportsCountReferencesAndHandlesAreNeverReused) {
    ObjectTable table(nullptr);
    auto alive = std::make_shared<std::atomic<bool>>(false);
    ndk::SpAIBinder object = makeLocal(alive);
    ndk::SpAIBinder other = makeLocal(std::make_shared<std::atomic<bool>>(false));

    const ObjectTable::WireRef first = table.exportBinder(object.get());
    EXPECT_EQ(WireKind::kSenderBinder, first.kind);
    EXPECT_NE(ObjectTable::kRootHandle, first.handle);
    EXPECT_EQ(first.handle, table.exportBinder(object.get()).handle);  // sent twice
    const uint32_t otherHandle = table.exportBinder(other.get()).handle;
    EXPECT_GT(otherHandle, first.handle);
    EXPECT_TRUE(table.hasExportsBesidesRoot());
    EXPECT_EQ(object.get(), table.lookupExport(first.handle).get());

    StrongBinder dropped;
    EXPECT_FALSE(table.releaseExport(first.handle, 3, &dropped));  // more than sent
    EXPECT_FALSE(table.releaseExport(first.handle, 0, &dropped));
    EXPECT_FALSE(table.releaseExport(999, 1, &dropped));            // never given
    EXPECT_TRUE(table.releaseExport(first.handle, 1, &dropped));
    EXPECT_FALSE(dropped);
    EXPECT_TRUE(table.releaseExport(first.handle, 1, &dropped));
    EXPECT_EQ(object.get(), dropped.get());  // the table's reference, handed out to drop
    EXPECT_FALSE(table.lookupExport(first.handle));

    dropped.reset();

    // Sent again once released, an object gets a new handle; one still held
    // keeps its own.
    const uint32_t again = table.exportBinder(object.get()).handle;
    EXPECT_GT(again, otherHandle);
    EXPECT_EQ(otherHandle, table.exportBinder(other.get()).handle);
    EXPECT_TRUE(table.releaseExport(again, 1, &dropped));
    dropped.reset();

    // With the table's reference gone, ours was the last.
    object.set(nullptr);
    EXPECT_FALSE(*alive);
}

TEST(ObjectTableTest, TheRootIsHandleZeroAndIsNeverReleased) {
    ndk::SpAIBinder root = makeLocal(std::make_shared<std::atomic<bool>>(false));
    ObjectTable table(root.get());
    EXPECT_EQ(root.get(), table.lookupExport(ObjectTable::kRootHandle).get());
    EXPECT_FALSE(table.hasExportsBesidesRoot());
    StrongBinder dropped;
    EXPECT_TRUE(table.releaseExport(ObjectTable::kRootHandle, 5, &dropped));
    EXPECT_FALSE(dropped);
    EXPECT_EQ(root.get(), table.lookupExport(ObjectTable::kRootHandle).get());

    ObjectTable withoutRoot(nullptr);
    EXPECT_FALSE(withoutRoot.lookupExport(ObjectTable::kRootHandle));
    EXPECT_FALSE(withoutRoot.releaseExport(ObjectTable::kRootHandle, 1, &dropped));
}

TEST(ObjectTableTest, ImportsShareOneProxyThatReleasesWhatItReceived) {
    ObjectTable table(nullptr);
    Proxies proxies(&table);
    StrongBinder a = table.importHandle(4, Stability::kVintf, proxies);
    ASSERT_TRUE(a);
    EXPECT_TRUE(AIBinder_isRemote(a.get()));
    EXPECT_EQ(Stability::kVintf, binder_host::stabilityOf(a.get()));
    StrongBinder b = table.importHandle(4, Stability::kVintf, proxies);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(1, proxies.made);
    EXPECT_TRUE(table.hasImports());

    // Sending the proxy back names the peer's own handle; nothing is counted.
    const ObjectTable::WireRef back = table.exportBinder(a.get());
    EXPECT_EQ(WireKind::kReceiverBinder, back.kind);
    EXPECT_EQ(4u, back.handle);
    EXPECT_FALSE(table.hasExportsBesidesRoot());

    a.reset();
    EXPECT_TRUE(proxies.released.empty());
    b.reset();
    ASSERT_EQ(1u, proxies.released.size());
    EXPECT_EQ(4u, proxies.released[0].handle);
    EXPECT_EQ(2u, proxies.released[0].count);
    EXPECT_FALSE(table.hasImports());

    // The handle again: a new proxy, counting afresh.
    StrongBinder c = table.importHandle(4, Stability::kLocal, proxies);
    EXPECT_EQ(2, proxies.made);
    c.reset();
    ASSERT_EQ(2u, proxies.released.size());
    EXPECT_EQ(1u, proxies.released[1].count);
}

TEST(ObjectTableTest, AHandleThatArrivesWhileItsProxyDiesGetsANewProxy) {
    ObjectTable table(nullptr);
    // The first proxy's destructor runs when its strong count is already
    // zero; the handle arriving again right then (imported from inside the
    // destructor here) cannot promote it and must get a new proxy, which the
    // dying one must not take out of the table.
    struct Racing : binder_host::ProxyFactory {
        explicit Racing(ObjectTable* t) : table(t) {}
        AIBinder* makeProxy(uint32_t handle, Stability stability) override {
            ++made;
            return binder_host::newRemoteBinder(std::make_unique<Target>(this, handle), stability);
        }
        class Target : public ImportedTarget {
          public:
            Target(Racing* o, uint32_t handle) : ImportedTarget(o->table, handle), owner(o) {}
            ~Target() override {
                if (owner->made == 1) owner->second = owner->table->importHandle(handle(), Stability::kLocal, *owner);
                owner->released.push_back(owner->table->forgetImport(this));
            }
            binder_status_t transact(transaction_code_t, AParcel*, AParcel**, binder_flags_t) override {
                return STATUS_DEAD_OBJECT;
            }
            bool isAlive() const override { return true; }
            Racing* const owner;
        };
        ObjectTable* const table;
        StrongBinder second;
        std::vector<uint32_t> released;
        int made = 0;
    } factory(&table);

    StrongBinder first = table.importHandle(8, Stability::kLocal, factory);
    table.importHandle(8, Stability::kLocal, factory).reset();  // received twice
    first.reset();
    EXPECT_EQ(2, factory.made);
    ASSERT_EQ(1u, factory.released.size());
    EXPECT_EQ(2u, factory.released[0]);  // the dying proxy releases what it got
    ASSERT_TRUE(factory.second);
    EXPECT_TRUE(table.hasImports());  // the new proxy is still the table's
    EXPECT_EQ(factory.second.get(), table.importHandle(8, Stability::kLocal, factory).get());
    StrongBinder last = std::move(factory.second);
    last.reset();
    ASSERT_EQ(2u, factory.released.size());
    EXPECT_EQ(2u, factory.released[1]);
    EXPECT_FALSE(table.hasImports());
}

TEST(ObjectTableTest, TakeAllEmptiesBothTables) {
    ObjectTable table(nullptr);
    Proxies proxies(&table);
    auto alive = std::make_shared<std::atomic<bool>>(false);
    {
        ndk::SpAIBinder object = makeLocal(alive);
        table.exportBinder(object.get());
    }
    EXPECT_TRUE(*alive);  // the table keeps it
    StrongBinder proxy = table.importHandle(3, Stability::kLocal, proxies);

    std::vector<StrongBinder> exports;
    std::vector<StrongBinder> living;
    table.takeAll(&exports, &living);
    EXPECT_EQ(1u, exports.size());
    ASSERT_EQ(1u, living.size());
    EXPECT_EQ(proxy.get(), living[0].get());
    EXPECT_FALSE(table.hasExportsBesidesRoot());
    exports.clear();
    EXPECT_FALSE(*alive);
    living.clear();
    proxy.reset();
    EXPECT_EQ(1u, proxies.released.size());
}

}  // namespace
