// Binder objects: classes, lifecycle and references, class association,
// transactions on local and remote objects, dump and shell command, death
// links, calling identity.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_stability.h>

#include "objects/binder_impl.h"
#include "objects/binder_object.h"
#include "parcel/parcel_impl.h"

namespace {

using binder_host::CallingIdentity;
using binder_host::RemoteTarget;
using binder_host::ScopedCallingIdentity;
using binder_host::Stability;

// What a test object records about the callbacks it received. Owned by the
// test; the object's user data points at it.
struct Record {
    std::atomic<int> created{0};
    // Atomic because ConcurrentPromoteAndLastReleaseNeverResurrect reads it on one thread while
    // the last release may run onDestroy on the other.
    std::atomic<int> destroyed{0};
    // Stays null until onDestroy runs. Comparing it with the record's address shows that onDestroy
    // got the same pointer that onCreate returned.
    void* destroyedWith = nullptr;
    AIBinder_Weak* weakSelf = nullptr;     // promoted inside onDestroy when set
    // Also false when weakSelf was not set or onDestroy has not run, so a test must set weakSelf
    // and check destroyed before it reads anything into this.
    bool promotedInDestroy = false;

    std::atomic<int> transactions{0};
    transaction_code_t lastCode = 0;
    // No real position is -1, so that value means onTransact has not run since the last reset. 0
    // means it saw the request from its start; a larger value means the token had already been
    // read.
    int32_t positionAtEntry = -1;
    binder_status_t result = STATUS_OK;   // what onTransact returns

    int dumps = 0;
    int dumpFd = -1;
    std::vector<std::string> dumpArgs;
    binder_status_t dumpResult = STATUS_OK;

    int shellCommands = 0;
    int shellFds[3] = {-1, -1, -1};
    std::vector<std::string> shellArgs;
};

// Returns the argument itself as the user data, so the other callbacks get the Record back through
// AIBinder_getUserData. The Record therefore has to outlive the binder made with it.
void* onCreate(void* args) {
    static_cast<Record*>(args)->created++;
    return args;
}

void onDestroy(void* userData) {
    auto* record = static_cast<Record*>(userData);
    if (record->weakSelf != nullptr) {
        // The last strong reference is already gone here, so the promotion has to give null. The
        // release below needs no check because AIBinder_decStrong ignores null.
        AIBinder* again = AIBinder_Weak_promote(record->weakSelf);
        record->promotedInDestroy = again != nullptr;
        AIBinder_decStrong(again);
    }
    // Stored before the counter is raised, so a thread that sees destroyed at 1 also sees this
    // pointer.
    record->destroyedWith = userData;
    record->destroyed++;
}

// Writes (first int32 of the request + 1) into the reply when there is one.
binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                           AParcel* out) {
    auto* record = static_cast<Record*>(AIBinder_getUserData(binder));
    record->lastCode = code;
    // Taken before the int32 is read, since reading moves the position.
    record->positionAtEntry = AParcel_getDataPosition(in);
    record->transactions++;
    int32_t value = 0;
    // A request with no readable int32 leaves the reply empty and does not change the returned
    // status. For codes outside the user range the position is 0, so the value read comes out of
    // the token and not from the int32 that request() appended.
    if (AParcel_readInt32(in, &value) == STATUS_OK) AParcel_writeInt32(out, value + 1);
    // Returned after the reply is filled, so a test can set a failure here and check that the
    // caller gets none of the data already written.
    return record->result;
}

// Makes owned copies, because a record is inspected after the callback has returned. With n at 0
// the array is not touched, so it may be null; a null entry must not get this far, since
// std::string cannot be built from it.
std::vector<std::string> copyArgs(const char** args, uint32_t n) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < n; ++i) out.emplace_back(args[i]);
    return out;
}

binder_status_t onDump(AIBinder* binder, int fd, const char** args, uint32_t numArgs) {
    auto* record = static_cast<Record*>(AIBinder_getUserData(binder));
    record->dumps++;
    record->dumpFd = fd;
    record->dumpArgs = copyArgs(args, numArgs);
    // With a negative descriptor the call is still recorded, but nothing is written. Otherwise the
    // text carries the argument count, so two arguments give "dumped 2" and the pipe's reader can
    // tell which call wrote it.
    if (fd >= 0) {
        const std::string text = "dumped " + std::to_string(numArgs);
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    return record->dumpResult;
}

// Stores the descriptor numbers without reading, writing or closing them. That is why a local test
// can pass plain numbers such as 3, 4 and 5 that it never opened.
binder_status_t onShellCommand(AIBinder* binder, int in, int out, int err, const char** argv,
                               uint32_t argc) {
    auto* record = static_cast<Record*>(AIBinder_getUserData(binder));
    record->shellCommands++;
    record->shellFds[0] = in;
    record->shellFds[1] = out;
    record->shellFds[2] = err;
    record->shellArgs = copyArgs(argv, argc);
    return STATUS_OK;
}

constexpr char kFooDescriptor[] = "test.objects.IFoo";
constexpr char kBarDescriptor[] = "test.objects.IBar";

// Classes live for the process; define each once.
AIBinder_Class* fooClass() {
    // A function-local static is initialised once even when several threads call first. Both hooks
    // are set inside the initialiser, so no caller can get the class without them.
    static AIBinder_Class* c = [] {
        AIBinder_Class* clazz = AIBinder_Class_define(kFooDescriptor, onCreate, onDestroy, onTransact);
        AIBinder_Class_setOnDump(clazz, onDump);
        AIBinder_Class_setHandleShellCommand(clazz, onShellCommand);
        return clazz;
    }();
    return c;
}
// Same descriptor as fooClass, another class: never confused with it.
AIBinder_Class* fooTwinClass() {
    static AIBinder_Class* c = AIBinder_Class_define(kFooDescriptor, onCreate, onDestroy, onTransact);
    return c;
}
// No dump or shell-command hook.
AIBinder_Class* barClass() {
    static AIBinder_Class* c = AIBinder_Class_define(kBarDescriptor, onCreate, onDestroy, onTransact);
    return c;
}

// Reads at the parcel's current position, so the caller rewinds first where needed. A failed read
// is recorded as a non-fatal failure and the string is still returned, so the caller's own
// comparison runs as well.
std::string readString(const AParcel* parcel) {
    std::string s;
    EXPECT_EQ(ndk::AParcel_readString(parcel, &s), STATUS_OK);
    return s;
}

// A remote target answering in the test: the interface query with a fixed
// descriptor, everything else with a configurable status.
class FakeTarget : public RemoteTarget {
  public:
    // Kept apart from the target because the remote binder owns the target and deletes it with its
    // last reference. Test and target share this state, so the test can steer the target while it
    // lives and still read destroyed afterwards.
    struct Shared {
        std::atomic<int> queries{0};
        std::atomic<int> transactions{0};
        std::atomic<int> failQueries{0};  // this many interface queries fail first
        std::atomic<bool> alive{true};
        std::atomic<bool> destroyed{false};
        // This field and the plain ones below are touched by transact only past the
        // interface-query branch, so interface queries sent from several threads at once do not
        // race on them.
        transaction_code_t lastCode = 0;
        binder_flags_t lastFlags = 0;
        binder_status_t result = STATUS_OK;
        // Set to false, the target answers STATUS_OK with a null reply, and the caller's side has
        // to supply an empty parcel.
        bool replyOnSuccess = true;
    };
    FakeTarget(std::shared_ptr<Shared> shared, std::string descriptor)
        : mShared(std::move(shared)), mDescriptor(std::move(descriptor)) {}
    ~FakeTarget() override { mShared->destroyed = true; }

    binder_status_t transact(transaction_code_t code, AParcel* request, AParcel** reply,
                             binder_flags_t flags) override {
        *reply = nullptr;
        // Interface queries are counted in queries and return before transactions is raised, so a
        // test can tell a descriptor lookup from an ordinary call.
        if (code == binder_host::kInterfaceTransaction) {
            mShared->queries++;
            // Counts down after the query was counted: with failQueries at 1 the first query fails
            // and the second is answered, leaving queries at 2.
            if (mShared->failQueries > 0) {
                mShared->failQueries--;
                return STATUS_DEAD_OBJECT;
            }
            *reply = AParcel_create();
            ndk::AParcel_writeString(*reply, mDescriptor);
            // Writing left the position at the end, so the reply is rewound to let the caller read
            // the descriptor from the start.
            return AParcel_setDataPosition(*reply, 0);
        }
        mShared->transactions++;
        mShared->lastCode = code;
        mShared->lastFlags = flags;
        // Checked after the code and flags are recorded, so a failing call still counts as having
        // reached the target. The reply is still null at this point.
        if (mShared->result != STATUS_OK) return mShared->result;
        if (mShared->replyOnSuccess) {
            *reply = AParcel_create();
            // Sending back the request's total size lets a test compare what arrived with what it
            // sent, though the request itself is gone by then.
            AParcel_writeInt32(*reply, AParcel_getDataSize(request));
            AParcel_writeInt32(*reply, 77);
            AParcel_setDataPosition(*reply, 0);
        }
        return STATUS_OK;
    }
    bool isAlive() const override { return mShared->alive; }

  private:
    std::shared_ptr<Shared> mShared;
    std::string mDescriptor;
};

// Stands for a peer in this process: delivers to a local object through the
// runtime's receiving path, as the transport does.
class LoopbackTarget : public RemoteTarget {
  public:
    // Takes its own strong reference, so the peer stays alive as long as the remote binder that
    // owns this target. The destructor gives it back.
    explicit LoopbackTarget(AIBinder* local) : mLocal(local) { AIBinder_incStrong(local); }
    ~LoopbackTarget() override { AIBinder_decStrong(mLocal); }
    binder_status_t transact(transaction_code_t code, AParcel* request, AParcel** reply,
                             binder_flags_t flags) override {
        // The receiving path checks the token and answers the runtime's own codes, so a remote
        // call through here meets the same rules as a direct local one. Status and reply go back
        // unchanged.
        return binder_host::transactLocal(mLocal, code, request, reply, flags);
    }
    bool isAlive() const override { return true; }

  private:
    AIBinder* mLocal;
};

ndk::SpAIBinder newFake(const std::shared_ptr<FakeTarget::Shared>& shared,
                        const std::string& descriptor = kFooDescriptor,
                        Stability stability = Stability::kLocal) {
    // The smart pointer takes over the one reference that newRemoteBinder returns, so the object
    // starts with a count of 1 and is released when the last owner goes.
    return ndk::SpAIBinder(
            binder_host::newRemoteBinder(std::make_unique<FakeTarget>(shared, descriptor), stability));
}

// A request for `binder`: the prepared parcel (token included) plus an int32.
ndk::ScopedAParcel request(AIBinder* binder, int32_t value = 41) {
    // The int32 is appended behind the token, so it is the last 4 bytes of the parcel. A caller
    // that passes the request to AIBinder_transact first calls release(), because that call takes
    // the parcel over.
    ndk::ScopedAParcel in;
    EXPECT_EQ(AIBinder_prepareTransaction(binder, in.getR()), STATUS_OK);
    EXPECT_EQ(AParcel_writeInt32(in.get(), value), STATUS_OK);
    return in;
}

// --- Classes --------------------------------------------------------------------------------

TEST(BinderClass, DefineRefusesAnyNullArgumentAndCopiesTheDescriptor) {
    struct Case {
        const char* name;
        const char* descriptor;
        AIBinder_Class_onCreate create;
        AIBinder_Class_onDestroy destroy;
        AIBinder_Class_onTransact transact;
    };
    // Each row nulls exactly one argument and leaves the other three valid, so a missing check for
    // one of them cannot hide behind another.
    const Case cases[] = {
            {"descriptor", nullptr, onCreate, onDestroy, onTransact},
            {"onCreate", "x", nullptr, onDestroy, onTransact},
            {"onDestroy", "x", onCreate, nullptr, onTransact},
            {"onTransact", "x", onCreate, onDestroy, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AIBinder_Class_define(c.descriptor, c.create, c.destroy, c.transact), nullptr);
    }

    static char buffer[] = "test.objects.ICopied";
    // Kept reachable: classes are never freed.
    static AIBinder_Class* clazz = AIBinder_Class_define(buffer, onCreate, onDestroy, onTransact);
    ASSERT_NE(clazz, nullptr);
    // Overwrites every character but keeps the terminator. A class that had stored the pointer
    // would now report a run of z characters; one that copied the text still reports the original
    // name.
    std::memset(buffer, 'z', sizeof(buffer) - 1);
    EXPECT_STREQ(AIBinder_Class_getDescriptor(clazz), "test.objects.ICopied");
    EXPECT_EQ(AIBinder_Class_getDescriptor(nullptr), nullptr);
    AIBinder_Class_setOnDump(nullptr, onDump);  // ignored, must not crash
    AIBinder_Class_setHandleShellCommand(nullptr, onShellCommand);
}

TEST(BinderClass, FunctionNamesComeFromTheClassMapByCode) {
    // The name map belongs to the class, and a class lives as long as the process. Using a class
    // of its own keeps this map out of the other tests.
    static AIBinder_Class* clazz =
            AIBinder_Class_define("test.objects.INamed", onCreate, onDestroy, onTransact);
    ASSERT_NE(clazz, nullptr);
    EXPECT_EQ(AIBinder_Class_getFunctionName(clazz, FIRST_CALL_TRANSACTION), nullptr);  // no map
    // Static, so the array outlives this call whether or not the class copies it.
    static const char* names[] = {"first", nullptr, "third"};
    AIBinder_Class_setTransactionCodeToFunctionNameMap(clazz, names, 3);
    struct Case {
        transaction_code_t code;
        const char* name;
    };
    // The entry is found at the code minus FIRST_CALL_TRANSACTION: +2 gives index 2, "third",
    // while +3 gives index 3, one past the map's three entries. Code 0 lies below the range, where
    // an unsigned subtraction would wrap to a huge index, so it has to be answered with null too.
    const Case cases[] = {
            {FIRST_CALL_TRANSACTION, "first"},
            {FIRST_CALL_TRANSACTION + 1, nullptr},  // an unnamed entry
            {FIRST_CALL_TRANSACTION + 2, "third"},
            {FIRST_CALL_TRANSACTION + 3, nullptr},  // past the map
            {0, nullptr},                           // below the user range
            {LAST_CALL_TRANSACTION, nullptr},
            {0xffffffffu, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const char* name = AIBinder_Class_getFunctionName(clazz, c.code);
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr);
        } else {
            EXPECT_STREQ(name, c.name);
        }
    }
    // Refused input changes nothing and crashes nothing.
    AIBinder_Class_setTransactionCodeToFunctionNameMap(clazz, nullptr, 5);
    AIBinder_Class_setTransactionCodeToFunctionNameMap(nullptr, names, 3);
    // The old map is still in place: a null array with length 5 was refused. A null array with
    // length 0, used next, is accepted and clears the map.
    EXPECT_STREQ(AIBinder_Class_getFunctionName(clazz, FIRST_CALL_TRANSACTION + 2), "third");
    EXPECT_EQ(AIBinder_Class_getFunctionName(nullptr, FIRST_CALL_TRANSACTION), nullptr);
    // An empty map unnames every code.
    AIBinder_Class_setTransactionCodeToFunctionNameMap(clazz, nullptr, 0);
    EXPECT_EQ(AIBinder_Class_getFunctionName(clazz, FIRST_CALL_TRANSACTION), nullptr);
}

// --- Lifecycle and references --------------------------------------------------------------

TEST(BinderLifecycle, CreateReferencesAndDestroy) {
    EXPECT_EQ(AIBinder_new(nullptr, nullptr), nullptr);

    Record record;
    AIBinder* binder = AIBinder_new(fooClass(), &record);
    ASSERT_NE(binder, nullptr);
    EXPECT_EQ(record.created, 1);
    EXPECT_EQ(AIBinder_getUserData(binder), &record);
    EXPECT_EQ(AIBinder_getClass(binder), fooClass());
    EXPECT_FALSE(AIBinder_isRemote(binder));
    EXPECT_TRUE(AIBinder_isAlive(binder));
    EXPECT_EQ(AIBinder_ping(binder), STATUS_OK);
    // The count runs 1 after AIBinder_new, 2 after incStrong, still 2 after the weak reference is
    // made, and 3 after the promotion. Two releases bring it back to 1 with no destruction; the
    // third runs onDestroy.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1);

    AIBinder_incStrong(binder);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 2);
    AIBinder_Weak* weak = AIBinder_Weak_new(binder);
    ASSERT_NE(weak, nullptr);
    AIBinder* promoted = AIBinder_Weak_promote(weak);
    EXPECT_EQ(promoted, binder);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 3);

    AIBinder_decStrong(promoted);
    AIBinder_decStrong(binder);
    EXPECT_EQ(record.destroyed, 0);
    AIBinder_decStrong(binder);
    EXPECT_EQ(record.destroyed, 1);
    EXPECT_EQ(record.destroyedWith, &record);

    // Asked twice, because a failed promotion must leave the weak reference usable and still
    // answering null.
    EXPECT_EQ(AIBinder_Weak_promote(weak), nullptr);
    EXPECT_EQ(AIBinder_Weak_promote(weak), nullptr);
    // The weak reference is a separate object that survives the binder, so it still has to be
    // deleted. The check below shows that this does not run onDestroy a second time.
    AIBinder_Weak_delete(weak);
    EXPECT_EQ(record.destroyed, 1);
}

TEST(BinderLifecycle, NullArgumentsAreHarmless) {
    // Calls without a result ignore null; the others answer it with null, false, -1 or
    // STATUS_BAD_VALUE. The record's onDestroy relies on this when it releases the result of a
    // failed promotion unchecked.
    AIBinder_incStrong(nullptr);
    AIBinder_decStrong(nullptr);
    AIBinder_Weak_delete(nullptr);
    EXPECT_EQ(AIBinder_debugGetRefCount(nullptr), -1);
    EXPECT_EQ(AIBinder_Weak_new(nullptr), nullptr);
    EXPECT_EQ(AIBinder_Weak_promote(nullptr), nullptr);
    EXPECT_EQ(AIBinder_getClass(nullptr), nullptr);
    EXPECT_EQ(AIBinder_getUserData(nullptr), nullptr);
    EXPECT_FALSE(AIBinder_isRemote(nullptr));
    EXPECT_FALSE(AIBinder_isAlive(nullptr));
    EXPECT_EQ(AIBinder_ping(nullptr), STATUS_BAD_VALUE);
    AIBinder_markVintfStability(nullptr);
}

TEST(BinderLifecycle, WeakReferenceMayOutliveOrPrecedeTheObject) {
    Record record;
    AIBinder* binder = AIBinder_new(fooClass(), &record);
    AIBinder_Weak* first = AIBinder_Weak_new(binder);
    AIBinder_Weak* second = AIBinder_Weak_new(binder);
    AIBinder_Weak_delete(first);  // before the object goes
    // Deleting the first weak reference must not affect the second, which still promotes to the
    // same object.
    AIBinder* promoted = AIBinder_Weak_promote(second);
    EXPECT_EQ(promoted, binder);
    AIBinder_decStrong(promoted);
    AIBinder_decStrong(binder);
    EXPECT_EQ(record.destroyed, 1);
    EXPECT_EQ(AIBinder_Weak_promote(second), nullptr);
    AIBinder_Weak_delete(second);  // after
}

TEST(BinderLifecycle, PromotionInsideOnDestroyFindsNothing) {
    Record record;
    AIBinder* binder = AIBinder_new(fooClass(), &record);
    // The weak reference can only be made once the binder exists, so it is put into the record
    // afterwards, in time for onDestroy to try a promotion during the final release.
    record.weakSelf = AIBinder_Weak_new(binder);
    AIBinder_decStrong(binder);
    // Without this check the next one would prove nothing, as promotedInDestroy is also false when
    // onDestroy never ran.
    EXPECT_EQ(record.destroyed, 1);
    EXPECT_FALSE(record.promotedInDestroy);
    AIBinder_Weak_delete(record.weakSelf);
}

// A promotion racing the last release either wins (and the object stays
// alive while it holds the reference) or gets null; never a reference to an
// object whose destruction began.
TEST(BinderLifecycle, ConcurrentPromoteAndLastReleaseNeverResurrect) {
    constexpr int kIterations = 2000;
    for (int i = 0; i < kIterations; ++i) {
        Record record;
        AIBinder* binder = AIBinder_new(fooClass(), &record);
        AIBinder_Weak* weak = AIBinder_Weak_new(binder);
        std::atomic<bool> go{false};
        std::atomic<int> destroyedWhileHeld{0};
        std::thread promoter([&] {
            // Spins until both sides are ready, so that the promotions and the release start close
            // together and are more likely to overlap.
            while (!go) {
            }
            // Ends when a promotion gives null, which happens once the last strong reference is
            // gone. If the main thread releases while p is held, the release inside this loop is
            // the last one and onDestroy runs on this thread.
            while (AIBinder* p = AIBinder_Weak_promote(weak)) {
                if (record.destroyed != 0) destroyedWhileHeld++;
                AIBinder_decStrong(p);
            }
        });
        go = true;
        AIBinder_decStrong(binder);
        promoter.join();
        // Holds whichever thread made the last release. Both the join and the main thread's own
        // release come first, so no reference is left.
        EXPECT_EQ(record.destroyed, 1);
        EXPECT_EQ(destroyedWhileHeld, 0);
        EXPECT_EQ(AIBinder_Weak_promote(weak), nullptr);
        AIBinder_Weak_delete(weak);
        // Stops at the first bad round, as the remaining ones could add up to 2000 repeats of the
        // same failure.
        if (HasFailure()) break;
    }
}

TEST(BinderLifecycle, ConcurrentReferenceCountingDestroysOnce) {
    Record record;
    AIBinder* binder = AIBinder_new(fooClass(), &record);
    AIBinder_Weak* weak = AIBinder_Weak_new(binder);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                // The main thread holds its reference until the threads have been joined, so the
                // count cannot reach 0 here and the promotion succeeds. Each round adds two
                // references and drops two, so after 4 times 10000 rounds the count must be back
                // at exactly 1.
                AIBinder_incStrong(binder);
                AIBinder* p = AIBinder_Weak_promote(weak);
                AIBinder_decStrong(p);
                AIBinder_decStrong(binder);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1);
    EXPECT_EQ(record.destroyed, 0);
    AIBinder_decStrong(binder);
    EXPECT_EQ(record.destroyed, 1);
    AIBinder_Weak_delete(weak);
}

TEST(BinderLifecycle, RemoteObjectOwnsItsTarget) {
    EXPECT_EQ(binder_host::newRemoteBinder(nullptr, Stability::kLocal), nullptr);

    auto shared = std::make_shared<FakeTarget::Shared>();
    auto target = std::make_unique<FakeTarget>(shared, kFooDescriptor);
    // Kept for comparing addresses after ownership of the target has moved into the remote binder.
    RemoteTarget* raw = target.get();
    AIBinder* remote = binder_host::newRemoteBinder(std::move(target), Stability::kLocal);
    ASSERT_NE(remote, nullptr);
    EXPECT_TRUE(AIBinder_isRemote(remote));
    EXPECT_EQ(binder_host::remoteTargetOf(remote), raw);
    EXPECT_EQ(AIBinder_getUserData(remote), nullptr);
    EXPECT_EQ(AIBinder_getClass(remote), nullptr);
    EXPECT_TRUE(AIBinder_isAlive(remote));
    shared->alive = false;  // the target's view is the object's
    EXPECT_FALSE(AIBinder_isAlive(remote));
    shared->alive = true;

    // A balanced pair brings the count back to 1, so the target has to survive it. The next
    // release takes the count to 0 and deletes the target together with the binder.
    AIBinder_incStrong(remote);
    AIBinder_decStrong(remote);
    EXPECT_FALSE(shared->destroyed);
    AIBinder_decStrong(remote);
    EXPECT_TRUE(shared->destroyed);

    Record record;
    ndk::SpAIBinder local(AIBinder_new(fooClass(), &record));
    EXPECT_EQ(binder_host::remoteTargetOf(local.get()), nullptr);
}

TEST(BinderObjects, OrderIsStrictAndStabilityIsReported) {
    Record a, b;
    ndk::SpAIBinder x(AIBinder_new(fooClass(), &a));
    ndk::SpAIBinder y(AIBinder_new(fooClass(), &b));
    // A strict order never puts an object before itself, and for two different objects exactly one
    // direction is true. Containers sorted by binder depend on both.
    EXPECT_FALSE(AIBinder_lt(x.get(), x.get()));
    EXPECT_NE(AIBinder_lt(x.get(), y.get()), AIBinder_lt(y.get(), x.get()));

    EXPECT_EQ(binder_host::stabilityOf(x.get()), Stability::kLocal);
    // A new local object starts at kLocal. Marking x must raise x alone, so y is checked again
    // afterwards.
    AIBinder_markVintfStability(x.get());
    EXPECT_EQ(binder_host::stabilityOf(x.get()), Stability::kVintf);
    EXPECT_EQ(binder_host::stabilityOf(y.get()), Stability::kLocal);

    auto shared = std::make_shared<FakeTarget::Shared>();
    // A remote object's stability is fixed by the argument given when it is created, so this one
    // reports kVintf without being marked.
    ndk::SpAIBinder declared = newFake(shared, kFooDescriptor, Stability::kVintf);
    ndk::SpAIBinder plain = newFake(shared);
    AIBinder_markVintfStability(plain.get());  // only local objects are marked
    EXPECT_EQ(binder_host::stabilityOf(declared.get()), Stability::kVintf);
    EXPECT_EQ(binder_host::stabilityOf(plain.get()), Stability::kLocal);
}

// --- Class association ----------------------------------------------------------------------

TEST(BinderAssociate, LocalObjectAcceptsOnlyItsOwnClass) {
    Record record;
    ndk::SpAIBinder binder(AIBinder_new(fooClass(), &record));
    struct Case {
        const char* name;
        const AIBinder_Class* clazz;
        bool expected;
    };
    const Case cases[] = {
            {"own class", fooClass(), true},
            {"other class", barClass(), false},
            {"same descriptor, other class", fooTwinClass(), false},
            {"null class", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AIBinder_associateClass(binder.get(), c.clazz), c.expected);
        // Checked after each row, since a refused association must leave the object's class as it
        // was.
        EXPECT_EQ(AIBinder_getClass(binder.get()), fooClass());
    }
    EXPECT_FALSE(AIBinder_associateClass(nullptr, fooClass()));
}

TEST(BinderAssociate, RemoteAsksThePeerOnceAndKeepsTheFirstClass) {
    auto shared = std::make_shared<FakeTarget::Shared>();
    ndk::SpAIBinder remote = newFake(shared);

    // A null class is refused before the peer is asked, so the query count stays at 0.
    EXPECT_FALSE(AIBinder_associateClass(remote.get(), nullptr));
    EXPECT_EQ(shared->queries, 0);
    EXPECT_FALSE(AIBinder_associateClass(remote.get(), barClass()));  // descriptor differs
    // The peer's descriptor is kept although barClass was refused. The calls below are decided
    // from that kept answer, which is why the count is still 1 at the end.
    EXPECT_EQ(shared->queries, 1);
    EXPECT_EQ(AIBinder_getClass(remote.get()), nullptr);

    EXPECT_TRUE(AIBinder_associateClass(remote.get(), fooClass()));
    EXPECT_TRUE(AIBinder_associateClass(remote.get(), fooClass()));
    EXPECT_EQ(AIBinder_getClass(remote.get()), fooClass());
    // Another class, even with the same descriptor, is refused once one is set.
    EXPECT_FALSE(AIBinder_associateClass(remote.get(), fooTwinClass()));
    EXPECT_FALSE(AIBinder_associateClass(remote.get(), barClass()));
    EXPECT_EQ(AIBinder_getClass(remote.get()), fooClass());
    EXPECT_EQ(shared->queries, 1);
}

TEST(BinderAssociate, FailedQueryIsNotCached) {
    auto shared = std::make_shared<FakeTarget::Shared>();
    shared->failQueries = 1;
    ndk::SpAIBinder remote = newFake(shared);
    EXPECT_FALSE(AIBinder_associateClass(remote.get(), fooClass()));
    // The first attempt asked and failed, so this one has to ask again, giving 2 queries. Had the
    // failure been remembered, one lost call would have barred the object from ever getting a
    // class.
    EXPECT_TRUE(AIBinder_associateClass(remote.get(), fooClass()));
    EXPECT_EQ(shared->queries, 2);
}

// No lock is held while the peer is asked, so concurrent first callers may
// each ask; one answer is kept and one class wins, and nobody asks again.
TEST(BinderAssociate, ConcurrentCallersAgreeOnOneWinnerAndAskNoMoreOnceAnswered) {
    auto shared = std::make_shared<FakeTarget::Shared>();
    ndk::SpAIBinder remote = newFake(shared);
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Half ask with the twin class: exactly one class may win.
        const AIBinder_Class* clazz = t % 2 == 0 ? fooClass() : fooTwinClass();
        // The class pointer is captured by value because it is local to one round of the loop and
        // may be gone when the thread runs.
        threads.emplace_back([&, clazz] {
            if (AIBinder_associateClass(remote.get(), clazz)) accepted++;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_GE(shared->queries, 1);
    EXPECT_LE(shared->queries, 8);
    const AIBinder_Class* winner = AIBinder_getClass(remote.get());
    ASSERT_TRUE(winner == fooClass() || winner == fooTwinClass());
    // Threads 0, 2, 4 and 6 offer fooClass and the odd ones its twin. Whichever class wins, its
    // four callers are accepted and the other four refused, even though both descriptors match the
    // peer's answer.
    EXPECT_EQ(accepted, 4);
    const int asked = shared->queries;
    EXPECT_TRUE(AIBinder_associateClass(remote.get(), winner));
    EXPECT_FALSE(AIBinder_associateClass(remote.get(), winner == fooClass() ? fooTwinClass()
                                                                            : fooClass()));
    EXPECT_EQ(shared->queries, asked);
}

// --- Transactions on local objects ----------------------------------------------------------

class LocalTransact : public ::testing::Test {
  protected:
    // Declared before the binder, because members are destroyed in reverse order: the binder's
    // last release runs onDestroy, which still writes into this record.
    Record record;
    ndk::SpAIBinder binder{AIBinder_new(fooClass(), &record)};
};

TEST_F(LocalTransact, PreparedParcelHoldsTheBinderAndStartsWithTheToken) {
    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(binder.get(), &in), STATUS_OK);
    EXPECT_EQ(in->target, binder.get());
    // The prepared parcel holds a strong reference to its target, so the count is 1 + 1 = 2 until
    // the parcel is deleted.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 2);
    // Preparing leaves the position behind the token, ready for arguments, so it must be rewound
    // before the token can be read.
    ASSERT_EQ(AParcel_setDataPosition(in, 0), STATUS_OK);
    EXPECT_EQ(readString(in), kFooDescriptor);
    EXPECT_EQ(AParcel_getDataPosition(in), AParcel_getDataSize(in));
    AParcel_delete(in);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 1);

    EXPECT_EQ(AIBinder_prepareTransaction(binder.get(), nullptr), STATUS_BAD_VALUE);
    in = reinterpret_cast<AParcel*>(0x1);
    EXPECT_EQ(AIBinder_prepareTransaction(nullptr, &in), STATUS_BAD_VALUE);
    // The pointer began as the non-null dummy 0x1, so null here shows that the failing call itself
    // cleared it. The same trick is used for reply pointers in the tests below.
    EXPECT_EQ(in, nullptr);
}

TEST_F(LocalTransact, UserCodesReachOnTransactAfterTheToken) {
    // Both ends of the user range, which count as inside it, and one code in between.
    for (transaction_code_t code : std::vector<transaction_code_t>{FIRST_CALL_TRANSACTION, 7,
                                                                 LAST_CALL_TRANSACTION}) {
        SCOPED_TRACE(code);
        ndk::ScopedAParcel in = request(binder.get(), 41);
        // The int32 takes the last 4 bytes, so what lies before it is the token. The runtime reads
        // that part itself, and onTransact must start exactly here.
        const int32_t tokenEnd = AParcel_getDataSize(in.get()) - 4;
        // AIBinder_transact takes the request over and nulls the pointer. The scoped owner has to
        // let go first, or the parcel would be freed twice.
        AParcel* inRaw = in.release();
        ndk::ScopedAParcel out;
        ASSERT_EQ(AIBinder_transact(binder.get(), code, &inRaw, out.getR(), 0), STATUS_OK);
        EXPECT_EQ(inRaw, nullptr);
        EXPECT_EQ(record.lastCode, code);
        EXPECT_EQ(record.positionAtEntry, tokenEnd);
        ASSERT_NE(out.get(), nullptr);
        EXPECT_EQ(AParcel_getDataPosition(out.get()), 0);
        int32_t value = 0;
        EXPECT_EQ(AParcel_readInt32(out.get(), &value), STATUS_OK);
        EXPECT_EQ(value, 42);
    }
    // The request and reply parcels released their references.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 1);
}

TEST_F(LocalTransact, MissingOrWrongTokenIsBadType) {
    struct Case {
        const char* name;
        void (*fill)(AParcel*);
    };
    // The prefix row matters because "test.objects" is how IFoo's descriptor begins: a comparison
    // that stopped at the shorter text would accept it.
    const Case cases[] = {
            {"empty", [](AParcel*) {}},
            {"other descriptor", [](AParcel* p) { ndk::AParcel_writeString(p, std::string(kBarDescriptor)); }},
            {"descriptor prefix", [](AParcel* p) { ndk::AParcel_writeString(p, std::string("test.objects")); }},
            {"null string", [](AParcel* p) { AParcel_writeString(p, nullptr, -1); }},
            {"int32", [](AParcel* p) { AParcel_writeInt32(p, 5); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AParcel* in = nullptr;
        // A parcel that was never prepared is refused with STATUS_BAD_VALUE before its token is
        // looked at. Each row therefore starts from a prepared parcel, so that the token is the
        // one thing wrong.
        ASSERT_EQ(AIBinder_prepareTransaction(binder.get(), &in), STATUS_OK);
        ASSERT_EQ(AParcel_reset(in), STATUS_OK);  // keeps the binding, drops the token
        c.fill(in);
        AParcel* out = reinterpret_cast<AParcel*>(0x1);
        EXPECT_EQ(AIBinder_transact(binder.get(), FIRST_CALL_TRANSACTION, &in, &out, 0),
                  STATUS_BAD_TYPE);
        EXPECT_EQ(in, nullptr);
        EXPECT_EQ(out, nullptr);
    }
    // The token is checked before the class is called, so none of the rows may have reached
    // onTransact.
    EXPECT_EQ(record.transactions, 0);
}

TEST_F(LocalTransact, BadArgumentsAreRefusedAndTheRequestIsTakenOver) {
    Record otherRecord;
    ndk::SpAIBinder other(AIBinder_new(fooClass(), &otherRecord));
    // The way the request is made. A request for the other binder carries a correct token, since
    // both objects share one class, so what gets it refused is its binding to a different object.
    enum class In { kPreparedHere, kPreparedForOther, kPlain, kNull };
    struct Case {
        const char* name;
        In in;
        bool nullBinder;
        bool nullOut;
        binder_flags_t flags;
        binder_status_t expected;
    };
    // The high-flag row combines a known flag with an unknown bit: one unknown bit refuses the
    // whole call. The last rows check that the request is taken over even when the binder or the
    // out pointer is null.
    const Case cases[] = {
            {"no flags", In::kPreparedHere, false, false, 0, STATUS_OK},
            {"vendor flag", In::kPreparedHere, false, false, FLAG_PRIVATE_VENDOR, STATUS_OK},
            {"vendor and oneway", In::kPreparedHere, false, false,
             FLAG_PRIVATE_VENDOR | FLAG_ONEWAY, STATUS_OK},
            {"unknown flag", In::kPreparedHere, false, false, 0x02, STATUS_BAD_VALUE},
            {"high flag", In::kPreparedHere, false, false, 0x80000000u | FLAG_PRIVATE_VENDOR,
             STATUS_BAD_VALUE},
            {"prepared for another binder", In::kPreparedForOther, false, false, 0,
             STATUS_BAD_VALUE},
            {"never prepared", In::kPlain, false, false, 0, STATUS_BAD_VALUE},
            {"null request", In::kNull, false, false, 0, STATUS_BAD_VALUE},
            {"null out", In::kPreparedHere, false, true, 0, STATUS_BAD_VALUE},
            {"null binder", In::kPreparedHere, true, false, 0, STATUS_BAD_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One record serves all the rows, so each row looks at the difference and not at the
        // total.
        const int before = record.transactions;
        AParcel* in = nullptr;
        switch (c.in) {
            case In::kPreparedHere: in = request(binder.get()).release(); break;
            case In::kPreparedForOther: in = request(other.get()).release(); break;
            case In::kPlain: in = AParcel_create(); break;
            case In::kNull: break;
        }
        AParcel* out = reinterpret_cast<AParcel*>(0x1);
        EXPECT_EQ(AIBinder_transact(c.nullBinder ? nullptr : binder.get(), FIRST_CALL_TRANSACTION,
                                    &in, c.nullOut ? nullptr : &out, c.flags),
                  c.expected);
        EXPECT_EQ(in, nullptr);
        if (!c.nullOut) {
            // The dummy 0x1 would count as a reply, so a refusal passes here only if the call
            // stored null. The delete below also depends on that.
            EXPECT_EQ(out != nullptr, c.expected == STATUS_OK);
            AParcel_delete(out);
        }
        // Counted straight after the call, one-way row included: on a local object a one-way call
        // runs onTransact before it returns.
        EXPECT_EQ(record.transactions - before, c.expected == STATUS_OK ? 1 : 0);
        // Taken over on every path: no parcel keeps a reference.
        EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 1);
        EXPECT_EQ(AIBinder_debugGetRefCount(other.get()), 1);
    }
    // With no pointer to a request there is nothing to take over, and the call must still return
    // an error.
    EXPECT_EQ(AIBinder_transact(binder.get(), FIRST_CALL_TRANSACTION, nullptr, nullptr, 0),
              STATUS_BAD_VALUE);
}

TEST_F(LocalTransact, FailureGivesNoReplyAndOnewayDropsTheReply) {
    // onTransact writes its reply before it returns this status, so the check below shows that a
    // reply already filled is thrown away on failure.
    record.result = STATUS_UNKNOWN_TRANSACTION;
    AParcel* in = request(binder.get()).release();
    AParcel* out = reinterpret_cast<AParcel*>(0x1);
    EXPECT_EQ(AIBinder_transact(binder.get(), 3, &in, &out, 0), STATUS_UNKNOWN_TRANSACTION);
    EXPECT_EQ(out, nullptr);

    record.result = STATUS_OK;
    in = request(binder.get()).release();
    ndk::ScopedAParcel reply;
    EXPECT_EQ(AIBinder_transact(binder.get(), 3, &in, reply.getR(), FLAG_ONEWAY), STATUS_OK);
    // The failed call plus the one-way one. The one-way call ran onTransact like any other; what
    // differs is that the caller gets an empty parcel, which is still not null.
    EXPECT_EQ(record.transactions, 2);
    ASSERT_NE(reply.get(), nullptr);
    EXPECT_EQ(AParcel_getDataSize(reply.get()), 0);
}

TEST_F(LocalTransact, CodesOutsideTheUserRange) {
    // Not the runtime's: onTransact sees the whole request, token included.
    for (transaction_code_t code :
         std::vector<transaction_code_t>{0, LAST_CALL_TRANSACTION + 1, 0xffffffff}) {
        SCOPED_TRACE(code);
        AParcel* in = request(binder.get()).release();
        ndk::ScopedAParcel out;
        // Reset in each round, so that the 0 left by an earlier code cannot pass for the result of
        // this one.
        record.positionAtEntry = -1;
        EXPECT_EQ(AIBinder_transact(binder.get(), code, &in, out.getR(), 0), STATUS_OK);
        EXPECT_EQ(record.lastCode, code);
        EXPECT_EQ(record.positionAtEntry, 0);
    }
    const int before = record.transactions;

    // The runtime's: answered without onTransact.
    AParcel* in = request(binder.get()).release();
    ndk::ScopedAParcel out;
    EXPECT_EQ(AIBinder_transact(binder.get(), binder_host::kPingTransaction, &in, out.getR(), 0),
              STATUS_OK);
    EXPECT_EQ(AParcel_getDataSize(out.get()), 0);

    // Frees the ping's reply before the same slot receives the next one; writing a new pointer
    // over it would lose the old parcel.
    out.set(nullptr);
    in = request(binder.get()).release();
    EXPECT_EQ(AIBinder_transact(binder.get(), binder_host::kInterfaceTransaction, &in, out.getR(),
                                0),
              STATUS_OK);
    EXPECT_EQ(AParcel_getDataPosition(out.get()), 0);
    EXPECT_EQ(readString(out.get()), kFooDescriptor);
    EXPECT_EQ(record.transactions, before);
}

TEST_F(LocalTransact, TransactLocalRefusesRemoteAndNullArguments) {
    auto shared = std::make_shared<FakeTarget::Shared>();
    ndk::SpAIBinder remote = newFake(shared);
    // transactLocal takes the request by plain pointer and leaves it with the caller, so here,
    // unlike with AIBinder_transact, the scoped owner keeps the parcel through all the calls.
    ndk::ScopedAParcel in(AParcel_create());
    AParcel* out = reinterpret_cast<AParcel*>(0x1);
    EXPECT_EQ(binder_host::transactLocal(remote.get(), 1, in.get(), &out, 0), STATUS_BAD_VALUE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(binder_host::transactLocal(nullptr, 1, in.get(), &out, 0), STATUS_BAD_VALUE);
    EXPECT_EQ(binder_host::transactLocal(binder.get(), 1, nullptr, &out, 0), STATUS_BAD_VALUE);
    EXPECT_EQ(binder_host::transactLocal(binder.get(), 1, in.get(), nullptr, 0), STATUS_BAD_VALUE);
    // The remote object was refused and not passed on, so its target must not have seen a call.
    EXPECT_EQ(shared->transactions, 0);
}

// --- Transactions on remote objects ---------------------------------------------------------

TEST(RemoteTransact, GoesToTheTargetWithTheTokenOnceAClassIsAssociated) {
    auto shared = std::make_shared<FakeTarget::Shared>();
    ndk::SpAIBinder remote = newFake(shared);

    // No class yet: no token.
    AParcel* in = nullptr;
    // The token is the descriptor of the object's class. Before a class is associated there is
    // none to write, so the prepared parcel is empty.
    ASSERT_EQ(AIBinder_prepareTransaction(remote.get(), &in), STATUS_OK);
    EXPECT_EQ(AParcel_getDataSize(in), 0);
    AParcel_delete(in);

    ASSERT_TRUE(AIBinder_associateClass(remote.get(), fooClass()));
    in = request(remote.get()).release();
    // Read now, because the transaction takes the parcel over and the size is needed afterwards.
    const int32_t requestSize = AParcel_getDataSize(in);
    ndk::ScopedAParcel out;
    ASSERT_EQ(AIBinder_transact(remote.get(), 9, &in, out.getR(), FLAG_PRIVATE_VENDOR), STATUS_OK);
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(shared->lastCode, 9u);
    // The flags have to reach the target unchanged. The cast gives both sides of the comparison
    // one type.
    EXPECT_EQ(shared->lastFlags, static_cast<binder_flags_t>(FLAG_PRIVATE_VENDOR));
    EXPECT_EQ(AParcel_getDataPosition(out.get()), 0);
    int32_t size = 0;
    EXPECT_EQ(AParcel_readInt32(out.get(), &size), STATUS_OK);
    EXPECT_EQ(size, requestSize);  // the token and the int32 travelled

    shared->result = STATUS_DEAD_OBJECT;
    in = request(remote.get()).release();
    AParcel* failed = reinterpret_cast<AParcel*>(0x1);
    EXPECT_EQ(AIBinder_transact(remote.get(), 9, &in, &failed, 0), STATUS_DEAD_OBJECT);
    EXPECT_EQ(failed, nullptr);

    // A target that gives no reply (one-way) still yields an empty parcel.
    shared->result = STATUS_OK;
    shared->replyOnSuccess = false;
    in = request(remote.get()).release();
    out.set(nullptr);
    ASSERT_EQ(AIBinder_transact(remote.get(), 9, &in, out.getR(), FLAG_ONEWAY), STATUS_OK);
    // After STATUS_OK a caller can read the reply without a null check, even when the target sent
    // none.
    ASSERT_NE(out.get(), nullptr);
    EXPECT_EQ(AParcel_getDataSize(out.get()), 0);

    // Every request prepared above held a reference to the remote object, the failed one included,
    // and all of them must have been given back.
    EXPECT_EQ(AIBinder_debugGetRefCount(remote.get()), 1);
}

TEST(RemoteTransact, PingAsksTheTarget) {
    auto shared = std::make_shared<FakeTarget::Shared>();
    ndk::SpAIBinder remote = newFake(shared);
    EXPECT_EQ(AIBinder_ping(remote.get()), STATUS_OK);
    EXPECT_EQ(shared->lastCode, binder_host::kPingTransaction);
    shared->result = STATUS_FAILED_TRANSACTION;
    // The target's own status comes back, which shows that a ping is a real call to the peer and
    // not just a look at isAlive.
    EXPECT_EQ(AIBinder_ping(remote.get()), STATUS_FAILED_TRANSACTION);
}

// Once marked dead, nothing reaches the target, even if the target itself
// has not noticed yet.
TEST(RemoteTransact, CallsOnADeadObjectFailWithoutReachingTheTarget) {
    auto shared = std::make_shared<FakeTarget::Shared>();
    ndk::SpAIBinder remote = newFake(shared);
    AParcel* in = nullptr;
    // Prepared while the object is still alive, so the request itself is good and the call below
    // fails because of the death.
    ASSERT_EQ(AIBinder_prepareTransaction(remote.get(), &in), STATUS_OK);
    binder_host::markRemoteDead(remote.get());
    // The target's alive flag is still true, so this answer comes from the mark on the binder
    // itself.
    EXPECT_FALSE(AIBinder_isAlive(remote.get()));

    AParcel* out = reinterpret_cast<AParcel*>(0x1);
    EXPECT_EQ(AIBinder_transact(remote.get(), 1, &in, &out, 0), STATUS_DEAD_OBJECT);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(AIBinder_ping(remote.get()), STATUS_DEAD_OBJECT);
    EXPECT_EQ(AIBinder_dump(remote.get(), -1, nullptr, 0), STATUS_DEAD_OBJECT);
    EXPECT_EQ(binder_host::shellCommand(remote.get(), -1, -1, -1, nullptr, 0), STATUS_DEAD_OBJECT);
    EXPECT_FALSE(AIBinder_associateClass(remote.get(), fooClass()));
    EXPECT_EQ(shared->transactions, 0);
    EXPECT_EQ(shared->queries, 0);
}

// A remote binder whose peer is a local object of this process, reached
// through the runtime's receiving path.
class Loopback : public ::testing::Test {
  protected:
    Record record;
    // The order of the three members matters when they are destroyed. The remote goes first and
    // its target gives back its reference to local; then local makes the last release, and
    // onDestroy still finds the record alive.
    ndk::SpAIBinder local{AIBinder_new(fooClass(), &record)};
    ndk::SpAIBinder remote{binder_host::newRemoteBinder(
            std::make_unique<LoopbackTarget>(local.get()), Stability::kLocal)};
};

TEST_F(Loopback, AssociateTransactAndPingReachThePeer) {
    EXPECT_FALSE(AIBinder_associateClass(remote.get(), barClass()));
    ASSERT_TRUE(AIBinder_associateClass(remote.get(), fooClass()));
    // The token comes from the class associated with the remote object and is checked against the
    // class of the local one. Both use the same descriptor, so the call passes and the peer
    // answers 1 + 1 = 2.
    AParcel* in = request(remote.get(), 1).release();
    ndk::ScopedAParcel out;
    ASSERT_EQ(AIBinder_transact(remote.get(), FIRST_CALL_TRANSACTION, &in, out.getR(), 0),
              STATUS_OK);
    int32_t value = 0;
    EXPECT_EQ(AParcel_readInt32(out.get(), &value), STATUS_OK);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(AIBinder_ping(remote.get()), STATUS_OK);
    // The interface query and the ping also reached the peer, but the runtime answered them there
    // without calling onTransact, so just one call is counted.
    EXPECT_EQ(record.transactions, 1);
}

// --- Dump and shell command -----------------------------------------------------------------

struct Pipe {
    // Non-blocking, because drain() is also called on an empty pipe. This object keeps the write
    // end open, so a blocking read would wait for an end of data that does not come.
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
    ~Pipe() {
        close(fds[0]);
        close(fds[1]);
    }
    std::string drain() const {
        char buf[256];
        // One read of at most 256 bytes, enough for the short texts written here. An empty pipe
        // makes read fail, which comes back as an empty string.
        ssize_t n = read(fds[0], buf, sizeof(buf));
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    int fds[2] = {-1, -1};
};

// Asks for the descriptor's flags, which fails for a closed number. The answer holds only until
// another open reuses that number, so ask right after the call of interest.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(BinderDump, LocalCallsTheHookOrAnswersOk) {
    Record record;
    ndk::SpAIBinder withHook(AIBinder_new(fooClass(), &record));
    Pipe pipe;
    const char* args[] = {"--verbose", "x"};
    record.dumpResult = STATUS_PERMISSION_DENIED;
    EXPECT_EQ(AIBinder_dump(withHook.get(), pipe.fds[1], args, 2), STATUS_PERMISSION_DENIED);
    EXPECT_EQ(record.dumps, 1);
    // On a local object the hook gets the caller's own descriptor. The loopback test below shows
    // the opposite for a remote one.
    EXPECT_EQ(record.dumpFd, pipe.fds[1]);
    EXPECT_EQ(record.dumpArgs, (std::vector<std::string>{"--verbose", "x"}));
    EXPECT_EQ(pipe.drain(), "dumped 2");

    Record plainRecord;
    ndk::SpAIBinder noHook(AIBinder_new(barClass(), &plainRecord));
    EXPECT_EQ(AIBinder_dump(noHook.get(), pipe.fds[1], nullptr, 0), STATUS_OK);
    EXPECT_EQ(pipe.drain(), "");

    const char* withNull[] = {"a", nullptr};
    EXPECT_EQ(AIBinder_dump(withHook.get(), pipe.fds[1], withNull, 2), STATUS_BAD_VALUE);
    // A null array is accepted with count 0, as above, but not with count 1. The final count of 1
    // shows that none of the refused calls reached the hook.
    EXPECT_EQ(AIBinder_dump(withHook.get(), pipe.fds[1], nullptr, 1), STATUS_BAD_VALUE);
    EXPECT_EQ(AIBinder_dump(nullptr, pipe.fds[1], nullptr, 0), STATUS_BAD_VALUE);
    EXPECT_EQ(record.dumps, 1);
}

TEST_F(Loopback, DumpTravelsWithItsDescriptorAndArguments) {
    Pipe pipe;
    // The empty string must not be dropped and the non-ASCII UTF-8 text must not change, as all
    // three arguments travel through a parcel.
    const char* args[] = {"-a", "", "\xc3\xa9t\xc3\xa9"};
    record.dumpResult = STATUS_OK;
    EXPECT_EQ(AIBinder_dump(remote.get(), pipe.fds[1], args, 3), STATUS_OK);
    EXPECT_EQ(record.dumps, 1);
    EXPECT_EQ(record.dumpArgs, (std::vector<std::string>{"-a", "", "\xc3\xa9t\xc3\xa9"}));
    // The hook wrote through its own duplicate, closed once it returned.
    EXPECT_EQ(pipe.drain(), "dumped 3");
    EXPECT_NE(record.dumpFd, pipe.fds[1]);
    EXPECT_FALSE(isOpen(record.dumpFd));

    record.dumpResult = STATUS_BAD_INDEX;  // the hook's result comes back
    EXPECT_EQ(AIBinder_dump(remote.get(), pipe.fds[1], nullptr, 0), STATUS_BAD_INDEX);
    // The previous call left three arguments in the record, so an empty list shows that the hook
    // ran again and was given none.
    EXPECT_TRUE(record.dumpArgs.empty());
    // The runtime handles the dump code on the receiving side by itself, so onTransact is not
    // involved.
    EXPECT_EQ(record.transactions, 0);
}

TEST(BinderShellCommand, LocalCallsTheHookOrAnswersOk) {
    Record record;
    ndk::SpAIBinder binder(AIBinder_new(fooClass(), &record));
    const char* argv[] = {"set", "7"};
    EXPECT_EQ(binder_host::shellCommand(binder.get(), 3, 4, 5, argv, 2), STATUS_OK);
    EXPECT_EQ(record.shellCommands, 1);
    EXPECT_EQ(record.shellFds[0], 3);
    EXPECT_EQ(record.shellFds[2], 5);
    EXPECT_EQ(record.shellArgs, (std::vector<std::string>{"set", "7"}));

    Record plainRecord;
    ndk::SpAIBinder noHook(AIBinder_new(barClass(), &plainRecord));
    EXPECT_EQ(binder_host::shellCommand(noHook.get(), 0, 1, 2, argv, 2), STATUS_OK);
    EXPECT_EQ(binder_host::shellCommand(nullptr, 0, 1, 2, argv, 2), STATUS_BAD_VALUE);
    EXPECT_EQ(binder_host::shellCommand(binder.get(), 0, 1, 2, nullptr, 1), STATUS_BAD_VALUE);
}

TEST_F(Loopback, ShellCommandTravelsWithItsDescriptorsAndArguments) {
    // Three separate pipes give the call three different descriptors: a read end for input and a
    // write end each for output and errors.
    Pipe in, out, err;
    const char* argv[] = {"list", "--all"};
    ASSERT_EQ(binder_host::shellCommand(remote.get(), in.fds[0], out.fds[1], err.fds[1], argv, 2),
              STATUS_OK);
    // Also needed for the descriptor check below: shellFds starts out as -1, which counts as not
    // open even when the hook never ran.
    EXPECT_EQ(record.shellCommands, 1);
    EXPECT_EQ(record.shellArgs, (std::vector<std::string>{"list", "--all"}));
    for (int fd : record.shellFds) EXPECT_FALSE(isOpen(fd));  // owned by the call
    EXPECT_EQ(record.transactions, 0);
}

TEST_F(LocalTransact, MalformedDumpRequestsAreRefused) {
    struct Case {
        const char* name;
        void (*fill)(AParcel*);
    };
    // The rows build a dump request piece by piece, descriptor, count, then strings, and each
    // breaks off or goes wrong at one of these pieces.
    const Case cases[] = {
            {"empty", [](AParcel*) {}},
            {"no descriptor", [](AParcel* p) { AParcel_writeInt32(p, 0); }},
            {"no count",
             [](AParcel* p) { AParcel_writeParcelFileDescriptor(p, -1); }},
            {"negative count",
             [](AParcel* p) {
                 AParcel_writeParcelFileDescriptor(p, -1);
                 AParcel_writeInt32(p, -1);
             }},
            {"count beyond the data",
             [](AParcel* p) {
                 AParcel_writeParcelFileDescriptor(p, -1);
                 // A huge count with no strings behind it has to end in an error, not in an
                 // attempt to make room for that many arguments.
                 AParcel_writeInt32(p, 0x7fffffff);
             }},
            {"missing string",
             [](AParcel* p) {
                 AParcel_writeParcelFileDescriptor(p, -1);
                 // Announces two strings while one follows, so the failure comes after part of the
                 // list was read. The hook must not run with that partial list.
                 AParcel_writeInt32(p, 2);
                 ndk::AParcel_writeString(p, std::string("only"));
             }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ndk::ScopedAParcel in(AParcel_create());
        c.fill(in.get());
        AParcel* out = reinterpret_cast<AParcel*>(0x1);
        // Sent straight into the receiving path, because the arguments of AIBinder_dump give no
        // way to form such a request. Any error will do here; which one is left open.
        EXPECT_NE(binder_host::transactLocal(binder.get(), binder_host::kDumpTransaction, in.get(),
                                             &out, 0),
                  STATUS_OK);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(record.dumps, 0);
}

// --- Death notifications --------------------------------------------------------------------

// Counts each cookie's notifications; cookies are indexes into `counts`.
struct DeathLog {
    std::mutex mutex;
    // The cookie is used directly as the index, so a cookie given to countDeath has to be below
    // 16.
    std::vector<int> counts = std::vector<int>(16, 0);
};
// The callback receives nothing but its cookie, and the cookie is taken up by the index, so the
// log has to be reached through a global.
DeathLog* gLog = nullptr;

void countDeath(void* cookie) {
    std::lock_guard<std::mutex> lock(gLog->mutex);
    gLog->counts[reinterpret_cast<uintptr_t>(cookie)]++;
}

// Hides a small number in a pointer that is converted back and not dereferenced. Index 0 becomes a
// null cookie, which is a valid one.
void* cookie(uintptr_t i) { return reinterpret_cast<void*>(i); }

class Death : public ::testing::Test {
  protected:
    void SetUp() override { gLog = &log; }
    // Runs before the fixture's members are destroyed, so by then no notification may be
    // outstanding. A link still in place when its binder is released must go silently, as
    // countDeath would find no log.
    void TearDown() override { gLog = nullptr; }
    int count(uintptr_t i) {
        std::lock_guard<std::mutex> lock(log.mutex);
        return log.counts[i];
    }

    DeathLog log;
    std::shared_ptr<FakeTarget::Shared> shared = std::make_shared<FakeTarget::Shared>();
    ndk::SpAIBinder remote = newFake(shared);
    ndk::ScopedAIBinder_DeathRecipient recipient{AIBinder_DeathRecipient_new(countDeath)};
};

TEST_F(Death, LinkRefusals) {
    EXPECT_EQ(AIBinder_DeathRecipient_new(nullptr), nullptr);
    AIBinder_DeathRecipient_delete(nullptr);

    Record record;
    ndk::SpAIBinder local(AIBinder_new(fooClass(), &record));
    struct Case {
        const char* name;
        AIBinder* binder;
        AIBinder_DeathRecipient* recipient;
        binder_status_t link;
        binder_status_t unlink;
    };
    // A local object cannot be linked at all, so there is no link for the unlink to find, hence
    // STATUS_NAME_NOT_FOUND and not a complaint about the arguments.
    const Case cases[] = {
            {"null binder", nullptr, recipient.get(), STATUS_BAD_VALUE, STATUS_BAD_VALUE},
            {"null recipient", remote.get(), nullptr, STATUS_BAD_VALUE, STATUS_BAD_VALUE},
            {"local object", local.get(), recipient.get(), STATUS_INVALID_OPERATION,
             STATUS_NAME_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AIBinder_linkToDeath(c.binder, c.recipient, cookie(0)), c.link);
        EXPECT_EQ(AIBinder_unlinkToDeath(c.binder, c.recipient, cookie(0)), c.unlink);
    }

    EXPECT_EQ(AIBinder_unlinkToDeath(remote.get(), recipient.get(), cookie(1)),
              STATUS_NAME_NOT_FOUND);
    shared->alive = false;  // the target already knows
    EXPECT_EQ(AIBinder_linkToDeath(remote.get(), recipient.get(), cookie(1)), STATUS_DEAD_OBJECT);
    shared->alive = true;
    // The target claims to be alive again, so the refusals from here on rest on the mark alone.
    binder_host::markRemoteDead(remote.get());
    EXPECT_FALSE(AIBinder_isAlive(remote.get()));
    EXPECT_EQ(AIBinder_linkToDeath(remote.get(), recipient.get(), cookie(1)), STATUS_DEAD_OBJECT);
    EXPECT_EQ(count(1), 0);
}

TEST_F(Death, EachLinkRunsOnceUnlessUnlinkedOrDeleted) {
    ndk::ScopedAIBinder_DeathRecipient second(AIBinder_DeathRecipient_new(countDeath));
    ndk::ScopedAIBinder_DeathRecipient deleted(AIBinder_DeathRecipient_new(countDeath));
    ASSERT_EQ(AIBinder_linkToDeath(remote.get(), recipient.get(), cookie(1)), STATUS_OK);
    ASSERT_EQ(AIBinder_linkToDeath(remote.get(), recipient.get(), cookie(2)), STATUS_OK);
    ASSERT_EQ(AIBinder_linkToDeath(remote.get(), recipient.get(), cookie(2)), STATUS_OK);  // twice
    ASSERT_EQ(AIBinder_linkToDeath(remote.get(), second.get(), cookie(3)), STATUS_OK);
    ASSERT_EQ(AIBinder_linkToDeath(remote.get(), recipient.get(), cookie(4)), STATUS_OK);
    ASSERT_EQ(AIBinder_linkToDeath(remote.get(), deleted.get(), cookie(5)), STATUS_OK);

    EXPECT_EQ(AIBinder_unlinkToDeath(remote.get(), recipient.get(), cookie(4)), STATUS_OK);
    // An unlink uses up the link it removes, so repeating it finds nothing.
    EXPECT_EQ(AIBinder_unlinkToDeath(remote.get(), recipient.get(), cookie(4)),
              STATUS_NAME_NOT_FOUND);
    // A link is identified by recipient and cookie together: cookie 1 was linked with the first
    // recipient, so it is not found under the second.
    EXPECT_EQ(AIBinder_unlinkToDeath(remote.get(), second.get(), cookie(1)), STATUS_NAME_NOT_FOUND);
    deleted.set(nullptr);

    binder_host::markRemoteDead(remote.get());
    binder_host::markRemoteDead(remote.get());  // again: nothing more
    // By cookie: 0 was not used, 1 ran once, 2 was linked twice and ran twice, 3 ran through the
    // second recipient, 4 was unlinked, and the recipient of 5 was deleted before the death.
    const int expected[] = {0, 1, 2, 1, 0, 0};
    for (uintptr_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(count(i), expected[i]);
    }
    // The links are consumed.
    EXPECT_EQ(AIBinder_unlinkToDeath(remote.get(), recipient.get(), cookie(1)),
              STATUS_NAME_NOT_FOUND);
    EXPECT_EQ(AIBinder_debugGetRefCount(remote.get()), 1);
}

TEST_F(Death, RecipientOutlivingItsBinderAndBinderOutlivingItsRecipient) {
    ASSERT_EQ(AIBinder_linkToDeath(remote.get(), recipient.get(), cookie(1)), STATUS_OK);
    {
        // Releasing the last reference is not a death: the link made here disappears without a
        // notification, and the recipient goes on working for its other binder.
        ndk::SpAIBinder other = newFake(shared);
        ASSERT_EQ(AIBinder_linkToDeath(other.get(), recipient.get(), cookie(2)), STATUS_OK);
    }  // the binder goes first; its link with it
    ndk::ScopedAIBinder_DeathRecipient gone(AIBinder_DeathRecipient_new(countDeath));
    ASSERT_EQ(AIBinder_linkToDeath(remote.get(), gone.get(), cookie(3)), STATUS_OK);
    gone.set(nullptr);  // the recipient goes first
    binder_host::markRemoteDead(remote.get());
    EXPECT_EQ(count(1), 1);
    EXPECT_EQ(count(2), 0);
    EXPECT_EQ(count(3), 0);
}

// Callbacks that change links, delete recipients and drop the binder while
// notifications are being delivered.
struct Reentrant {
    AIBinder* binder = nullptr;           // one strong reference, dropped by dropBinder
    AIBinder_DeathRecipient* other = nullptr;
    AIBinder_DeathRecipient* self = nullptr;
    std::vector<std::string> events;
};
Reentrant* gReentrant = nullptr;

void unlinkOther(void*) {
    gReentrant->events.push_back("unlinkOther");
    // This runs while notifications are being delivered. The other recipient's link is still
    // waiting for its turn, so it must be found and removed in time, while a new link is refused
    // because the binder already counts as dead.
    EXPECT_EQ(AIBinder_unlinkToDeath(gReentrant->binder, gReentrant->other, cookie(9)), STATUS_OK);
    EXPECT_EQ(AIBinder_linkToDeath(gReentrant->binder, gReentrant->other, cookie(10)),
              STATUS_DEAD_OBJECT);
}
void mustNotRun(void*) { gReentrant->events.push_back("unlinked ran"); }
void deleteSelf(void*) {
    gReentrant->events.push_back("deleteSelf");
    // Deletes the recipient whose callback is running on this very thread. A delete made from
    // another thread waits for the callback to end; here that would be waiting for itself.
    AIBinder_DeathRecipient_delete(gReentrant->self);
}
void dropBinder(void*) {
    gReentrant->events.push_back("dropBinder");
    AIBinder_decStrong(gReentrant->binder);
}

TEST(DeathReentrant, CallbacksMayUnlinkDeleteAndRelease) {
    auto shared = std::make_shared<FakeTarget::Shared>();
    Reentrant state;
    gReentrant = &state;
    state.binder = binder_host::newRemoteBinder(std::make_unique<FakeTarget>(shared, kFooDescriptor),
                                                Stability::kLocal);
    // The runtime's own reference lets a callback drop the caller's.
    AIBinder* caller = state.binder;
    // There are two references now: dropBinder releases one from inside its callback, and this one
    // keeps the object valid for the checks afterwards.
    AIBinder_incStrong(caller);

    AIBinder_DeathRecipient* first = AIBinder_DeathRecipient_new(unlinkOther);
    state.other = AIBinder_DeathRecipient_new(mustNotRun);
    state.self = AIBinder_DeathRecipient_new(deleteSelf);
    AIBinder_DeathRecipient* last = AIBinder_DeathRecipient_new(dropBinder);
    // Links are notified in the order they were made, and the test depends on it: first must come
    // before other in order to unlink it, and the binder's reference is dropped last because the
    // earlier callbacks still use that pointer.
    ASSERT_EQ(AIBinder_linkToDeath(state.binder, first, nullptr), STATUS_OK);
    ASSERT_EQ(AIBinder_linkToDeath(state.binder, state.self, nullptr), STATUS_OK);
    ASSERT_EQ(AIBinder_linkToDeath(state.binder, state.other, cookie(9)), STATUS_OK);
    ASSERT_EQ(AIBinder_linkToDeath(state.binder, last, nullptr), STATUS_OK);

    binder_host::markRemoteDead(caller);
    EXPECT_EQ(state.events,
              (std::vector<std::string>{"unlinkOther", "deleteSelf", "dropBinder"}));
    EXPECT_FALSE(shared->destroyed);  // the caller's reference remains
    AIBinder_decStrong(caller);
    EXPECT_TRUE(shared->destroyed);

    // The recipient in state.self is missing from these deletes because its own callback has
    // already deleted it.
    AIBinder_DeathRecipient_delete(first);
    AIBinder_DeathRecipient_delete(state.other);
    AIBinder_DeathRecipient_delete(last);
    gReentrant = nullptr;
}

// Links made while another thread marks the binder dead: each accepted link
// runs exactly once; each refused one never.
TEST_F(Death, ConcurrentLinksRunExactlyOnceOrAreRefused) {
    constexpr int kIterations = 300;
    constexpr uintptr_t kLinks = 8;
    for (int i = 0; i < kIterations && !HasFailure(); ++i) {
        {
            std::lock_guard<std::mutex> lock(log.mutex);
            // Cookies 0 to 7 are used again in each round, so their counts have to start from 0.
            std::fill(log.counts.begin(), log.counts.end(), 0);
        }
        // A binder marked dead stays dead, so each round needs a new one; the recipient is shared
        // by all rounds.
        ndk::SpAIBinder binder = newFake(shared);
        std::atomic<bool> go{false};
        binder_status_t results[kLinks];
        std::thread linker([&] {
            while (!go) {
            }
            for (uintptr_t c = 0; c < kLinks; ++c) {
                results[c] = AIBinder_linkToDeath(binder.get(), recipient.get(), cookie(c));
            }
        });
        go = true;
        // Does not wait for the linker, so the death can fall before, between or after the eight
        // links.
        binder_host::markRemoteDead(binder.get());
        linker.join();
        for (uintptr_t c = 0; c < kLinks; ++c) {
            SCOPED_TRACE(c);
            ASSERT_TRUE(results[c] == STATUS_OK || results[c] == STATUS_DEAD_OBJECT);
            // An accepted link that is not notified would mean it slipped in between the delivery
            // of the death and the check for it. Both threads are finished here, so a missing
            // notification cannot still be on its way.
            EXPECT_EQ(count(c), results[c] == STATUS_OK ? 1 : 0);
        }
    }
}

// Deleting a recipient waits for its callback running on another thread, so
// the cookie can be freed right after.
struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
};
void waitAtGate(void* cookie) {
    auto* gate = static_cast<Gate*>(cookie);
    gate->entered = true;
    while (!gate->release) std::this_thread::yield();
    // Set as the last step, so a true value means the callback has nothing left to do with the
    // cookie.
    gate->finished = true;
}

TEST(DeathRecipientDelete, WaitsForItsCallbackOnAnotherThread) {
    auto shared = std::make_shared<FakeTarget::Shared>();
    ndk::SpAIBinder remote = newFake(shared);
    Gate gate;
    AIBinder_DeathRecipient* recipient = AIBinder_DeathRecipient_new(waitAtGate);
    // The gate lives on this test's stack, so both threads that depend on it are joined before the
    // function returns.
    ASSERT_EQ(AIBinder_linkToDeath(remote.get(), recipient, &gate), STATUS_OK);

    std::thread notifier([&] { binder_host::markRemoteDead(remote.get()); });
    while (!gate.entered) std::this_thread::yield();
    // The deletion starts only now that the callback is known to be running. Started earlier, it
    // could remove the link first, and the callback would not run at all.
    std::atomic<bool> deleted{false};
    std::thread deleter([&] {
        AIBinder_DeathRecipient_delete(recipient);
        deleted = true;
        // Looked at right after the delete returned: a delete that did not wait could get here
        // while the callback was still held at the gate.
        EXPECT_TRUE(gate.finished);
    });
    // Gives the deleter time to enter the delete call. On a slow machine the check below still
    // holds, because the callback cannot finish until release is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(deleted);
    gate.release = true;
    deleter.join();
    notifier.join();
    EXPECT_TRUE(deleted);
}

// --- Calling identity -----------------------------------------------------------------------

TEST(CallingIdentity, DefaultsToThisProcessAndNestsPerThread) {
    // Outside an incoming call the caller is taken to be this process itself.
    EXPECT_EQ(AIBinder_getCallingUid(), getuid());
    EXPECT_EQ(AIBinder_getCallingPid(), getpid());
    {
        // The user id comes first and the process id second, as the two checks below show.
        ScopedCallingIdentity outer(CallingIdentity{1234, 5678});
        EXPECT_EQ(AIBinder_getCallingUid(), 1234u);
        EXPECT_EQ(AIBinder_getCallingPid(), 5678);
        {
            ScopedCallingIdentity inner(CallingIdentity{42, 43});
            EXPECT_EQ(AIBinder_getCallingUid(), 42u);
            EXPECT_EQ(AIBinder_getCallingPid(), 43);
        }
        // The end of the inner scope brings back the identity of the outer one, not that of the
        // process.
        EXPECT_EQ(AIBinder_getCallingUid(), 1234u);
        // A new thread does not inherit the identity set here; it starts with that of the process.
        std::thread other([] {
            EXPECT_EQ(AIBinder_getCallingUid(), getuid());
            EXPECT_EQ(AIBinder_getCallingPid(), getpid());
        });
        other.join();
    }
    EXPECT_EQ(AIBinder_getCallingUid(), getuid());
    EXPECT_EQ(AIBinder_getCallingPid(), getpid());
}

}  // namespace
