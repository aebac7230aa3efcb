// Default implementations: the process-wide slots of both interfaces, the two
// default classes, and the proxies' fallback to the slot when the remote
// object does not know a transaction.
//
// The slots are process-wide, so these tests live in a program of their own.
// Every test that relies on a slot's content sets it first, so the order in
// which they run does not matter.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "interface_remotes.h"

namespace {

using namespace itest;

// Taken before any test can set a slot.
const bool gServiceSlotEmptyAtStart = IAudioRemoteConnect::getDefaultImpl() == nullptr;
// Both flags are read while the program starts up, so they keep the early state even when another
// test fills a slot before StartEmpty runs.
const bool gCallbackSlotEmptyAtStart = IAudioRemoteConnectCallback::getDefaultImpl() == nullptr;

// No default object or peer in these tests answers with this value, so an out-parameter that still
// equals it was never written.
const OptResult kSentinel{111, "sentinel"};

// Looks at the captured flags and not at the slots themselves, which other tests may have filled
// by now.
TEST(DefaultSlots, StartEmpty) {
    EXPECT_TRUE(gServiceSlotEmptyAtStart);
    EXPECT_TRUE(gCallbackSlotEmptyAtStart);
}

// Installs one object, offers an empty reference, then installs a second object, and checks the
// slot after each step. It leaves the second object installed in the process-wide slot, so a later
// test cannot count on an empty one.
template <class I, class Default>
void expectSlotRules() {
    auto a = ndk::SharedRefBase::make<Default>();
    auto b = ndk::SharedRefBase::make<Default>();
    // Held by reference on purpose: it follows each later change of the slot, and it adds no
    // owner. A copy would keep the first object alive and make the expiry check at the end fail.
    const std::shared_ptr<I>& slot = I::getDefaultImpl();
    EXPECT_EQ(&I::default_impl, &slot);

    EXPECT_TRUE(I::setDefaultImpl(a));
    EXPECT_EQ(a.get(), slot.get());
    // Since null is refused, this call cannot empty a slot again once it is filled. Tests
    // therefore install the object they need instead of clearing up afterwards.
    EXPECT_FALSE(I::setDefaultImpl(nullptr));
    EXPECT_EQ(a.get(), slot.get());  // an empty reference changes nothing

    EXPECT_TRUE(I::setDefaultImpl(b));
    EXPECT_EQ(b.get(), slot.get());
    // The weak reference has to be taken while the local pointer still owns the object. After the
    // reset below, the slot would be the only possible owner left, so expiry proves that it
    // dropped the object when the second one came in.
    std::weak_ptr<Default> weakA = a;
    a.reset();
    EXPECT_TRUE(weakA.expired());  // the slot let go of the earlier object
}

// Each interface has a slot of its own, so the rules are checked once for each of them.
TEST(DefaultSlots, RefuseEmptyAndReplaceEarlierObjects) {
    expectSlotRules<IAudioRemoteConnect, IAudioRemoteConnectDefault>();
    expectSlotRules<IAudioRemoteConnectCallback, IAudioRemoteConnectCallbackDefault>();
}

// --- the default classes themselves ---------------------------------------------------------

TEST(DefaultClasses, MethodsAnswerUnknownTransactionAndTouchNothing) {
    auto service = ndk::SharedRefBase::make<IAudioRemoteConnectDefault>();
    auto callback = ndk::SharedRefBase::make<IAudioRemoteConnectCallbackDefault>();
    // A working callback is handed to the default registration, so the empty call list at the end
    // shows that the default did not call it.
    auto registered = ndk::SharedRefBase::make<RecordingCallback>();
    // Filled with non-default values so that a default readStreamBuffer, which gets a mutable
    // pointer to it, could not clear or change it unnoticed.
    InfoData data = makeInfo("kept", 3, {}, {1}, {2});
    struct Case {
        const char* name;
        // The out-parameter is passed in at the call, so that the loop can hand each case a
        // freshly prepared result.
        std::function<ndk::ScopedAStatus(OptResult*)> call;
    };
    const std::vector<Case> cases = {
            {"registerSessionCallback",
             [&](OptResult* r) { return service->registerSessionCallback(registered, r); }},
            {"unRegisterSessionCallback",
             [&](OptResult* r) { return service->unRegisterSessionCallback(r); }},
            {"postMsg", [&](OptResult* r) { return service->postMsg(7, "hello", r); }},
            {"readStreamBuffer", [&](OptResult* r) { return callback->readStreamBuffer(&data, r); }},
            {"writeStreamBuffer", [&](OptResult* r) { return callback->writeStreamBuffer(data, r); }},
            {"onMsgRecived", [&](OptResult* r) { return callback->onMsgRecived(7, "hello", r); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OptResult result = kSentinel;
        expectStatus(c.call(&result), transportStatus(STATUS_UNKNOWN_TRANSACTION));
        EXPECT_EQ(kSentinel, result);
    }
    // The cases share one record, so a single comparison after the loop covers both methods that
    // receive it.
    EXPECT_EQ(makeInfo("kept", 3, {}, {1}, {2}), data);
    EXPECT_TRUE(registered->calls().empty());
}

template <class Default>
void expectDefaultObjectBasics() {
    auto object = ndk::SharedRefBase::make<Default>();
    // Both start with values that differ from the expected answers. Version 0 and the empty hash
    // must therefore have been written by the calls and cannot be left over from initialisation.
    int32_t version = -7;
    std::string hash = "stale";
    expectStatus(object->getInterfaceVersion(&version), okStatus());
    expectStatus(object->getInterfaceHash(&hash), okStatus());
    EXPECT_EQ(0, version);
    EXPECT_EQ("", hash);
    EXPECT_EQ(nullptr, object->asBinder().get());
    EXPECT_FALSE(object->isRemote());
    // Neither call gets a usable descriptor or any arguments, and both must still report success.
    EXPECT_EQ(STATUS_OK, object->dump(-1, nullptr, 0));
    EXPECT_EQ(STATUS_OK, object->handleShellCommand(-1, -1, -1, nullptr, 0));
}

TEST(DefaultClasses, HaveNoBinderAndReportVersionZeroAndNoHash) {
    expectDefaultObjectBasics<IAudioRemoteConnectDefault>();
    expectDefaultObjectBasics<IAudioRemoteConnectCallbackDefault>();
}

// --- fallback from proxies --------------------------------------------------------------

// What a default object was called with.
struct FallbackCall {
    std::string method;
    // Stays 0, with an empty message, for the methods that take no message.
    int32_t msgType = 0;
    std::string msg;
    // Kept as a bare address for comparison only. It owns nothing and must not be dereferenced,
    // since the argument may be gone once the call is over.
    const void* argument = nullptr;  // the callback or the InfoData passed
    // Comparing this address with the caller's shows that the proxy passed on the very same
    // out-parameter and not a temporary that it copies back later.
    const OptResult* out = nullptr;
};

// Builds a new status for each call, because a ScopedAStatus can be moved but not copied. It
// carries both a code and a message, so losing either on the way back through the proxy would
// show.
ndk::ScopedAStatus fallbackStatus() {
    return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(77, "fallback");
}
const OptResult kFallbackResult{77, "from default"};

// The three interface methods note their arguments, fill the result and return an error status,
// while the two meta-methods succeed with fixed answers. The call list has no lock, so an object
// of this class must be used by one thread at a time.
class RecordingServiceDefault : public IAudioRemoteConnectDefault {
  public:
    ndk::ScopedAStatus registerSessionCallback(
            const std::shared_ptr<IAudioRemoteConnectCallback>& callback,
            OptResult* out) override {
        // The address is stored as that of the interface part of the callback. A test has to
        // convert its own pointer to the same interface type before comparing, because a derived
        // object and its base need not share an address.
        return record({"registerSessionCallback", 0, "", callback.get(), out}, out);
    }
    ndk::ScopedAStatus unRegisterSessionCallback(OptResult* out) override {
        return record({"unRegisterSessionCallback", 0, "", nullptr, out}, out);
    }
    ndk::ScopedAStatus postMsg(int32_t msgType, const std::string& msg, OptResult* out) override {
        return record({"postMsg", msgType, msg, nullptr, out}, out);
    }
    // Version 5 differs from the 0 of the plain default class, so the answer shows which object
    // gave it.
    ndk::ScopedAStatus getInterfaceVersion(int32_t* out) override {
        *out = 5;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus getInterfaceHash(std::string* out) override {
        *out = "hash of the default";
        return ndk::ScopedAStatus::ok();
    }
    std::vector<FallbackCall> calls;

  private:
    // The result is filled although the status is an error. The tests can then see that a proxy
    // leaves the result of the default alone instead of dropping it on failure.
    ndk::ScopedAStatus record(FallbackCall call, OptResult* out) {
        calls.push_back(std::move(call));
        *out = kFallbackResult;
        return fallbackStatus();
    }
};

class RecordingCallbackDefault : public IAudioRemoteConnectCallbackDefault {
  public:
    ndk::ScopedAStatus readStreamBuffer(InfoData* data, OptResult* out) override {
        // Writes into the caller's own record through the pointer. The test finds this tag in its
        // local variable afterwards, which it could not if the proxy had passed a copy.
        data->tag = "changed by default";
        return record({"readStreamBuffer", 0, "", data, out}, out);
    }
    ndk::ScopedAStatus writeStreamBuffer(const InfoData& data, OptResult* out) override {
        // The address of the reference equals the address of the caller's record only if no copy
        // was made on the way.
        return record({"writeStreamBuffer", 0, "", &data, out}, out);
    }
    ndk::ScopedAStatus onMsgRecived(int32_t msgType, const std::string& msg,
                                    OptResult* out) override {
        return record({"onMsgRecived", msgType, msg, nullptr, out}, out);
    }
    // Differs from the 5 of the service default, so mixing up the slots of the two interfaces
    // would be noticed.
    ndk::ScopedAStatus getInterfaceVersion(int32_t* out) override {
        *out = 6;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus getInterfaceHash(std::string* out) override {
        *out = "hash of the callback default";
        return ndk::ScopedAStatus::ok();
    }
    std::vector<FallbackCall> calls;

  private:
    ndk::ScopedAStatus record(FallbackCall call, OptResult* out) {
        calls.push_back(std::move(call));
        *out = kFallbackResult;
        return fallbackStatus();
    }
};

// Refuses whatever code it is given, the version and hash codes included, and leaves the reply
// unwritten.
binder_status_t unknownEverything(transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_UNKNOWN_TRANSACTION;
}

// Over every remote (interface_remotes.h), a proxy on an object that knows
// no transaction (an older version of the interface) falls back to the
// default object. Locally there is no proxy: a binder of another class is
// never taken for the interface.
class FallbackOverRemotes : public ::testing::TestWithParam<RemoteKind> {
  protected:
    // A proxy for an unknowing object, or null (checked) for the local kind.
    template <class I>
    std::shared_ptr<I> proxyOn(const UnknowingObject& old) {
        std::shared_ptr<I> proxy = I::fromBinder(remotes.reach(old.binder));
        // A failed expectation does not stop the test, and null is the proper outcome for the
        // local kind. Callers must therefore test the returned pointer before using it.
        EXPECT_EQ(remotes.marshalled(), proxy != nullptr);
        return proxy;
    }
    Remotes remotes{GetParam()};
};
INSTANTIATE_OVER_REMOTES(FallbackOverRemotes);

// The default object gets the caller's own arguments and out-parameters, and
// its status comes back as it made it.
TEST_P(FallbackOverRemotes, ServiceProxyCallsTheDefaultWithTheCallersArguments) {
    auto fallback = ndk::SharedRefBase::make<RecordingServiceDefault>();
    ASSERT_TRUE(IAudioRemoteConnect::setDefaultImpl(fallback));
    UnknowingObject peer(IAudioRemoteConnect::descriptor);
    auto proxy = proxyOn<IAudioRemoteConnect>(peer);
    // Nothing more to do for the local kind: proxyOn has already checked that null was right here.
    if (proxy == nullptr) return;
    auto callback = ndk::SharedRefBase::make<RecordingCallback>();
    // One result serves the whole table, because the expected calls below store its address when
    // the table is built. A fresh variable for each case would break that comparison.
    OptResult result = kSentinel;
    struct Case {
        const char* name;
        std::function<ndk::ScopedAStatus()> call;
        // The code under which the peer counts this method's transactions.
        transaction_code_t code;
        FallbackCall expected;
    };
    const std::vector<Case> cases = {
            {"registerSessionCallback",
             [&] { return proxy->registerSessionCallback(callback, &result); }, 1,
             {"registerSessionCallback", 0, "",
              static_cast<IAudioRemoteConnectCallback*>(callback.get()), &result}},
            {"unRegisterSessionCallback", [&] { return proxy->unRegisterSessionCallback(&result); },
             2, {"unRegisterSessionCallback", 0, "", nullptr, &result}},
            {"postMsg", [&] { return proxy->postMsg(7, "hello", &result); }, 3,
             {"postMsg", 7, "hello", nullptr, &result}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fallback->calls.clear();
        // Without this reset, the value written by the previous case would hide a default that
        // wrote nothing, as each case expects the same result.
        result = kSentinel;
        // For postMsg(7, "hello", &result), the proxy first sends code 3, the peer answers that it
        // does not know it, and the default then records 7 and "hello" and returns error 77. That
        // status must arrive with its code and message intact.
        expectStatus(c.call(), {EX_SERVICE_SPECIFIC, STATUS_OK, 77, "fallback"});
        EXPECT_EQ(kFallbackResult, result);
        // Stops the test here on a wrong count, because the next line reads the first element.
        ASSERT_EQ(1u, fallback->calls.size());
        const FallbackCall& call = fallback->calls[0];
        EXPECT_EQ(c.expected.method, call.method);
        EXPECT_EQ(c.expected.msgType, call.msgType);
        EXPECT_EQ(c.expected.msg, call.msg);
        EXPECT_EQ(c.expected.argument, call.argument);
        EXPECT_EQ(c.expected.out, call.out);
        // Shows that the remote object was asked first, and just once. The peer's counts are not
        // reset between cases, which works because each case has its own code.
        EXPECT_EQ(1, peer.transactions(c.code));
    }
    EXPECT_TRUE(callback->calls().empty());
}

TEST_P(FallbackOverRemotes, CallbackProxyCallsTheDefaultWithTheCallersArguments) {
    auto fallback = ndk::SharedRefBase::make<RecordingCallbackDefault>();
    ASSERT_TRUE(IAudioRemoteConnectCallback::setDefaultImpl(fallback));
    UnknowingObject peer(IAudioRemoteConnectCallback::descriptor);
    auto proxy = proxyOn<IAudioRemoteConnectCallback>(peer);
    if (proxy == nullptr) return;
    OptResult result = kSentinel;
    // Declared before the table, which stores its address as the expected argument of both stream
    // buffer methods.
    InfoData data = makeInfo("caller's", 1, {}, {}, {});
    struct Case {
        const char* name;
        std::function<ndk::ScopedAStatus()> call;
        transaction_code_t code;
        FallbackCall expected;
    };
    const std::vector<Case> cases = {
            {"readStreamBuffer", [&] { return proxy->readStreamBuffer(&data, &result); }, 1,
             {"readStreamBuffer", 0, "", &data, &result}},
            {"writeStreamBuffer", [&] { return proxy->writeStreamBuffer(data, &result); }, 2,
             {"writeStreamBuffer", 0, "", &data, &result}},
            {"onMsgRecived", [&] { return proxy->onMsgRecived(-9, "news", &result); }, 3,
             {"onMsgRecived", -9, "news", nullptr, &result}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fallback->calls.clear();
        result = kSentinel;
        expectStatus(c.call(), {EX_SERVICE_SPECIFIC, STATUS_OK, 77, "fallback"});
        EXPECT_EQ(kFallbackResult, result);
        ASSERT_EQ(1u, fallback->calls.size());
        const FallbackCall& call = fallback->calls[0];
        EXPECT_EQ(c.expected.method, call.method);
        EXPECT_EQ(c.expected.msgType, call.msgType);
        EXPECT_EQ(c.expected.msg, call.msg);
        EXPECT_EQ(c.expected.argument, call.argument);
        EXPECT_EQ(c.expected.out, call.out);
        EXPECT_EQ(1, peer.transactions(c.code));
    }
    EXPECT_EQ("changed by default", data.tag);  // readStreamBuffer's own change
}

// The meta-methods fall back too, and what the default answers is never
// cached: the next call asks the remote object again.
template <class I, class RecordingDefault>
void expectMetaFallbackIsNotCached(Remotes& remotes, int32_t version, const std::string& hash) {
    // A failed assertion here leaves only this helper, so the calling test still goes on to its
    // next interface.
    ASSERT_TRUE(I::setDefaultImpl(ndk::SharedRefBase::make<RecordingDefault>()));
    UnknowingObject peer(I::descriptor);
    auto proxy = I::fromBinder(remotes.reach(peer.binder));
    ASSERT_EQ(remotes.marshalled(), proxy != nullptr);
    if (proxy == nullptr) return;
    // Two rounds are needed to see a cache. If the first answer were kept, the second round would
    // send nothing and the counts below would stay at 1 instead of reaching 2.
    for (int call = 0; call < 2; ++call) {
        int32_t gotVersion = 0;
        std::string gotHash;
        expectStatus(proxy->getInterfaceVersion(&gotVersion), okStatus());
        expectStatus(proxy->getInterfaceHash(&gotHash), okStatus());
        EXPECT_EQ(version, gotVersion);
        EXPECT_EQ(hash, gotHash);
    }
    EXPECT_EQ(2, peer.transactions(kVersionCode));
    EXPECT_EQ(2, peer.transactions(kHashCode));
}

TEST_P(FallbackOverRemotes, MetaMethodAnswersOfTheDefaultAreNotCached) {
    // Each call makes its own peer, so the transaction counts start from zero for both interfaces.
    expectMetaFallbackIsNotCached<IAudioRemoteConnect, RecordingServiceDefault>(
            remotes, 5, "hash of the default");
    expectMetaFallbackIsNotCached<IAudioRemoteConnectCallback, RecordingCallbackDefault>(
            remotes, 6, "hash of the callback default");
}

// A default class used as it is gives the caller the same answer as no
// default at all for the methods, and version 0 and no hash for the
// meta-methods.
TEST(Fallback, ThePlainDefaultClassAnswersUnknownTransaction) {
    // Replaces whatever an earlier test left in the slot, for example a recording default that
    // would answer with error 77.
    ASSERT_TRUE(IAudioRemoteConnect::setDefaultImpl(
            ndk::SharedRefBase::make<IAudioRemoteConnectDefault>()));
    ScriptedPeer peer(IAudioRemoteConnect::descriptor, unknownEverything);
    auto proxy = IAudioRemoteConnect::fromBinder(peer.binder);
    ASSERT_NE(nullptr, proxy);
    OptResult result = kSentinel;
    expectStatus(proxy->postMsg(7, "hello", &result), transportStatus(STATUS_UNKNOWN_TRANSACTION));
    EXPECT_EQ(kSentinel, result);
    int32_t version = -7;
    std::string hash = "stale";
    // The peer refuses this code as well, yet the call succeeds, because the default class answers
    // the meta-methods itself with an OK status.
    expectStatus(proxy->getInterfaceVersion(&version), okStatus());
    expectStatus(proxy->getInterfaceHash(&hash), okStatus());
    EXPECT_EQ(0, version);
    EXPECT_EQ("", hash);
}

// Only STATUS_UNKNOWN_TRANSACTION falls back; other failures, and answers of
// a remote object that knows the code, do not reach the default.
TEST(Fallback, OnlyUnknownTransactionsFallBack) {
    auto fallback = ndk::SharedRefBase::make<RecordingServiceDefault>();
    ASSERT_TRUE(IAudioRemoteConnect::setDefaultImpl(fallback));
    struct Case {
        const char* name;
        binder_host::TransactionHandler answer;
        ExpectedStatus expected;
    };
    // The middle case puts the number of STATUS_UNKNOWN_TRANSACTION into the reply header as a
    // service-specific code. That is an answer from an object that knows the call, so the proxy
    // has to decide by the status of the transaction and not by this number.
    const std::vector<Case> cases = {
            {"transport failure",
             [](transaction_code_t, const AParcel*, AParcel*) { return STATUS_FAILED_TRANSACTION; },
             transportStatus(STATUS_FAILED_TRANSACTION)},
            {"error header",
             [](transaction_code_t, const AParcel*, AParcel* out) {
                 return writeHeader(out, ndk::ScopedAStatus::fromServiceSpecificError(
                                                 STATUS_UNKNOWN_TRANSACTION));
             },
             {EX_SERVICE_SPECIFIC, STATUS_OK, STATUS_UNKNOWN_TRANSACTION, ""}},
            {"complete reply",
             [](transaction_code_t, const AParcel*, AParcel* out) {
                 return writeOkResult(out, {5, "remote"});
             },
             okStatus()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(IAudioRemoteConnect::descriptor, c.answer);
        auto proxy = IAudioRemoteConnect::fromBinder(peer.binder);
        ASSERT_NE(nullptr, proxy);
        OptResult result;
        expectStatus(proxy->postMsg(1, "x", &result), c.expected);
        // The list is not cleared between cases, so one unwanted fallback makes the later cases
        // fail too.
        EXPECT_TRUE(fallback->calls.empty());
    }
}

}  // namespace

namespace {

using namespace itest;

// A default object whose postMsg replaces the slot, so that the slot no longer
// refers to it, and then goes on using its own members. The call must keep
// the object alive until it returns.
class ReplacingDefault : public IAudioRemoteConnectDefault {
  public:
    explicit ReplacingDefault(std::shared_ptr<IAudioRemoteConnect> next) : mNext(std::move(next)) {}
    ndk::ScopedAStatus postMsg(int32_t msgType, const std::string& msg, OptResult* out) override {
        // From here on the slot no longer owns this object. In the test below, only a reference
        // held for the duration of the call keeps it alive, and without one the following lines
        // would touch freed memory.
        EXPECT_TRUE(IAudioRemoteConnect::setDefaultImpl(mNext));
        mNext.reset();
        mSeen = msg + " seen by the replaced default";  // its own members, after the swap
        *out = {msgType, mSeen};
        return ndk::ScopedAStatus::ok();
    }

  private:
    std::shared_ptr<IAudioRemoteConnect> mNext;
    std::string mSeen;
};

TEST(Fallback, ADefaultThatReplacesItselfLivesUntilItsCallReturns) {
    auto next = ndk::SharedRefBase::make<RecordingServiceDefault>();
    auto replacing = ndk::SharedRefBase::make<ReplacingDefault>(next);
    std::weak_ptr<ReplacingDefault> weak = replacing;
    ASSERT_TRUE(IAudioRemoteConnect::setDefaultImpl(replacing));
    replacing.reset();  // the slot holds the only reference now
    ScriptedPeer peer(IAudioRemoteConnect::descriptor, unknownEverything);
    auto proxy = IAudioRemoteConnect::fromBinder(peer.binder);
    ASSERT_NE(nullptr, proxy);

    OptResult result;
    // The replaced object answers this call itself: type 4 and "hello" become 4 and "hello seen by
    // the replaced default".
    expectStatus(proxy->postMsg(4, "hello", &result), okStatus());

    EXPECT_EQ((OptResult{4, "hello seen by the replaced default"}), result);
    EXPECT_TRUE(weak.expired());  // released once its call was over
    EXPECT_EQ(next.get(), IAudioRemoteConnect::getDefaultImpl().get());
    // The same proxy now reaches the new default, whose error 77 comes back. This shows that the
    // slot is read at each fallback and not remembered from the first one.
    expectStatus(proxy->postMsg(5, "again", &result), {EX_SERVICE_SPECIFIC, STATUS_OK, 77, "fallback"});
    EXPECT_EQ(1u, next->calls.size());
}

// A default object that counts its calls; thread-safe.
class CountingDefault : public IAudioRemoteConnectCallbackDefault {
  public:
    // Echoes the message type, so that each caller can tell its own answer from one meant for
    // another thread.
    ndk::ScopedAStatus onMsgRecived(int32_t msgType, const std::string&, OptResult* out) override {
        ++calls;
        *out = {msgType, "counted"};
        return ndk::ScopedAStatus::ok();
    }
    std::atomic<int> calls{0};
};

// Calls fall back while another thread keeps replacing the slot: every call
// reaches a live default object and gets its answer.
TEST(Fallback, TheSlotMayBeReplacedWhileCallsFallBack) {
    constexpr int kCallers = 4;
    constexpr int kCalls = 200;
    std::vector<std::shared_ptr<CountingDefault>> objects;
    for (int i = 0; i < 3; ++i) objects.push_back(ndk::SharedRefBase::make<CountingDefault>());
    // Filled before any thread starts. As null is never installed later, a falling-back call finds
    // an object at whatever moment it looks.
    ASSERT_TRUE(IAudioRemoteConnectCallback::setDefaultImpl(objects[0]));
    ScriptedPeer peer(IAudioRemoteConnectCallback::descriptor, unknownEverything);
    auto proxy = IAudioRemoteConnectCallback::fromBinder(peer.binder);
    // Has to come before the threads are started: returning from the test with a joinable
    // std::thread would end the program.
    ASSERT_NE(nullptr, proxy);

    std::atomic<bool> stop{false};
    std::thread replacer([&] {
        // Fresh objects too, so that replaced ones really go away.
        for (int i = 0; !stop.load(); ++i) {
            // Even rounds cycle through the three lasting objects: rounds 0, 2, 4 and 6 install
            // objects 0, 1, 2 and 0 again.
            if (i % 2 == 0) {
                IAudioRemoteConnectCallback::setDefaultImpl(objects[(i / 2) % objects.size()]);
            } else {
                // Only the slot owns this object, so the next round releases it, even while a call
                // may still be running in it. That is the case this test is about.
                IAudioRemoteConnectCallback::setDefaultImpl(
                        ndk::SharedRefBase::make<CountingDefault>());
            }
        }
    });
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run. The rest is captured by reference and outlives the threads, which are joined below.
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                OptResult result;
                // Gives each call a number of its own from 0 to 799; caller 2 in round 5 sends
                // 405. An answer that reached the wrong caller would not match.
                const int32_t type = t * kCalls + i;
                if (!proxy->onMsgRecived(type, "m", &result).isOk() ||
                    result != OptResult{type, "counted"}) {
                    ++wrong;
                }
            }
        });
    }
    // The callers are joined before the replacer is told to stop, so the slot can keep changing
    // until the last call is over.
    for (auto& caller : callers) caller.join();
    stop = true;
    replacer.join();

    EXPECT_EQ(0, wrong.load());
    // 4 callers with 200 calls each make 800 transactions: each call asks the remote object before
    // it falls back.
    EXPECT_EQ(kCallers * kCalls, peer.transactions());
}

}  // namespace
