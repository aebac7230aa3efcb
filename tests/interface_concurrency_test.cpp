// Both interfaces under concurrent use: many threads on one proxy, a hash
// fetch that is still in flight while others ask for it, hash calls nested on
// the calling thread, concurrent first fetches of the version, and
// concurrent asBinder on a new local object.
// Meant to run under ThreadSanitizer as well.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "interface_remotes.h"

namespace {

using namespace itest;

// Lets threads start together, so that their calls overlap.
class StartLine {
  public:
    explicit StartLine(int threads) : mWaiting(threads) {}
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mMutex);
        if (--mWaiting == 0) mCv.notify_all();
        mCv.wait(lock, [this] { return mWaiting == 0; });
    }

  private:
    std::mutex mMutex;
    std::condition_variable mCv;
    int mWaiting;
};

// A gate that a peer's handler waits at until the test opens it. The wait is
// bounded so that a fault shows as a failed test, not a hung one.
class Gate {
  public:
    // Called by the waiting side; false if the gate was never opened.
    bool arriveAndWait() {
        std::unique_lock<std::mutex> lock(mMutex);
        mArrived = true;
        mCv.notify_all();
        return mCv.wait_for(lock, std::chrono::seconds(30), [this] { return mOpen; });
    }
    bool waitForArrival() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, std::chrono::seconds(30), [this] { return mArrived; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mCv.notify_all();
    }
    bool isOpen() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mOpen;
    }

  private:
    std::mutex mMutex;
    std::condition_variable mCv;
    bool mArrived = false;
    bool mOpen = false;
};

// Answers from its arguments alone, and calls a registered callback back at
// once (a nested call through the remote). Counts its calls.
class EchoService : public BnAudioRemoteConnect {
  public:
    ndk::ScopedAStatus registerSessionCallback(
            const std::shared_ptr<IAudioRemoteConnectCallback>& callback,
            OptResult* out) override {
        ++calls;
        if (callback == nullptr) return ndk::ScopedAStatus::fromServiceSpecificError(1);
        OptResult heard;
        ndk::ScopedAStatus status = callback->onMsgRecived(41, "welcome", &heard);
        *out = heard;
        return status;
    }
    ndk::ScopedAStatus unRegisterSessionCallback(OptResult* out) override {
        ++calls;
        *out = {2, "bye"};
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus postMsg(int32_t msgType, const std::string& msg, OptResult* out) override {
        ++calls;
        *out = {msgType + 1, msg + "!"};
        return ndk::ScopedAStatus::ok();
    }
    std::atomic<int> calls{0};
};

class EchoCallback : public BnAudioRemoteConnectCallback {
  public:
    ndk::ScopedAStatus readStreamBuffer(InfoData*, OptResult*) override {
        return ndk::ScopedAStatus::fromServiceSpecificError(1);
    }
    ndk::ScopedAStatus writeStreamBuffer(const InfoData&, OptResult*) override {
        return ndk::ScopedAStatus::fromServiceSpecificError(1);
    }
    ndk::ScopedAStatus onMsgRecived(int32_t msgType, const std::string& msg,
                                    OptResult* out) override {
        ++calls;
        *out = {msgType, msg + " back"};
        return ndk::ScopedAStatus::ok();
    }
    std::atomic<int> calls{0};
};

// Over every remote (interface_remotes.h): many threads call one object, with
// callbacks called back from inside the call.
class ConcurrentCalls : public ::testing::TestWithParam<RemoteKind> {
  protected:
    Remotes remotes{GetParam()};
};
INSTANTIATE_OVER_REMOTES(ConcurrentCalls);

TEST_P(ConcurrentCalls, ManyThreadsCallOneProxy) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 200;
    auto service = ndk::SharedRefBase::make<EchoService>();
    auto proxy = IAudioRemoteConnect::fromBinder(remotes.reach(service->asBinder()));
    ASSERT_NE(nullptr, proxy);
    std::vector<std::shared_ptr<EchoCallback>> callbacks;
    for (int t = 0; t < kThreads; ++t) callbacks.push_back(ndk::SharedRefBase::make<EchoCallback>());

    StartLine start(kThreads);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arriveAndWait();
            for (int i = 0; i < kCalls; ++i) {
                const int32_t type = t * 1000 + i;
                const std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
                OptResult result;
                ndk::ScopedAStatus status = proxy->postMsg(type, text, &result);
                if (!status.isOk() || result != OptResult{type + 1, text + "!"}) ++wrong;
                if (i % 20 == 0) {
                    OptResult registered;
                    status = proxy->registerSessionCallback(callbacks[t], &registered);
                    if (!status.isOk() || registered != OptResult{41, "welcome back"}) ++wrong;
                    status = proxy->unRegisterSessionCallback(&registered);
                    if (!status.isOk() || registered != OptResult{2, "bye"}) ++wrong;
                    int32_t version = 0;
                    std::string hash;
                    if (!proxy->getInterfaceVersion(&version).isOk() || version != 1) ++wrong;
                    if (!proxy->getInterfaceHash(&hash).isOk() || hash != kHash) ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(0, wrong.load());
    constexpr int kRegistrations = kCalls / 20;
    EXPECT_EQ(kThreads * (kCalls + 2 * kRegistrations), service->calls.load());
    for (const auto& callback : callbacks) EXPECT_EQ(kRegistrations, callback->calls.load());
}

// getInterfaceHash holds no lock across its transaction: while the first
// fetch is held up in the peer, later callers fetch on their own and return,
// and so do calls of other methods. Every caller gets the same hash, and once
// one fetch has completed the cache answers.
TEST(Concurrency, HashCallsDoNotWaitForAFetchInFlight) {
    constexpr int kOthers = 7;
    Gate gate;
    std::atomic<bool> firstHashSeen{false};
    ScriptedPeer peer(IAudioRemoteConnect::descriptor,
                      [&](transaction_code_t code, const AParcel*, AParcel* out) -> binder_status_t {
                          if (code == kHashCode && !firstHashSeen.exchange(true) &&
                              !gate.arriveAndWait()) {
                              return STATUS_TIMED_OUT;
                          }
                          binder_status_t status = writeOkHeader(out);
                          if (status != STATUS_OK) return status;
                          if (code == kHashCode) return ndk::AParcel_writeString(out, std::string(kHash));
                          if (code == kVersionCode) return AParcel_writeInt32(out, 1);
                          return ndk::AParcel_writeData(out, OptResult{3, "posted"});
                      });
    auto proxy = IAudioRemoteConnect::fromBinder(peer.binder);
    ASSERT_NE(nullptr, proxy);

    std::string firstHash;
    bool firstOk = false;
    std::thread first([&] { firstOk = proxy->getInterfaceHash(&firstHash).isOk(); });
    ASSERT_TRUE(gate.waitForArrival());

    std::atomic<int> doneBeforeRelease{0};
    std::vector<std::thread> others;
    for (int o = 0; o < kOthers; ++o) {
        others.emplace_back([&] {
            std::string hash;
            int32_t version = 0;
            OptResult result;
            const bool ok = proxy->getInterfaceHash(&hash).isOk() && hash == kHash &&
                            proxy->getInterfaceVersion(&version).isOk() && version == 1 &&
                            proxy->postMsg(1, "x", &result).isOk() &&
                            result == OptResult{3, "posted"};
            if (ok && !gate.isOpen()) ++doneBeforeRelease;
        });
    }
    for (auto& thread : others) thread.join();
    const int fetchedWhileHeld = peer.transactions(kHashCode);
    gate.open();
    first.join();

    EXPECT_EQ(kOthers, doneBeforeRelease.load());
    EXPECT_TRUE(firstOk);
    EXPECT_EQ(kHash, firstHash);
    // Each later caller found the cache empty or filled by another: between
    // one and all of them fetched, the first one included.
    EXPECT_GE(fetchedWhileHeld, 2);
    EXPECT_LE(fetchedWhileHeld, kOthers + 1);
    std::string cached;
    EXPECT_TRUE(proxy->getInterfaceHash(&cached).isOk());
    EXPECT_EQ(kHash, cached);
    EXPECT_EQ(fetchedWhileHeld, peer.transactions(kHashCode));
}

// Runs `body` on a thread of its own and waits for it at most 30 s: a call
// that deadlocks fails the test instead of hanging it. On a timeout the
// thread is left behind, blocked, with its own references.
bool finishesInTime(std::function<void()> body) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread thread([done, body = std::move(body)] {
        body();
        done->set_value();
    });
    if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        thread.detach();
        return false;
    }
    thread.join();
    return true;
}

// A hash call that arrives nested on the thread of a hash call in flight, and
// asks the same proxy: from the remote object answering it, or from the
// default object that the call falls back to. Neither may wait for the outer
// call, which cannot finish before it.
TEST(Concurrency, AHashCallNestedOnTheSameThreadDoesNotDeadlock) {
    struct Nesting {
        std::weak_ptr<IAudioRemoteConnect> proxy;
        std::atomic<int> depth{0};
        std::atomic<bool> innerOk{false};
        void askAgain() {
            if (depth++ != 0) return;
            auto again = proxy.lock();
            std::string inner;
            innerOk = again != nullptr && again->getInterfaceHash(&inner).isOk() && inner == kHash;
        }
    };
    class AskingDefault : public IAudioRemoteConnectDefault {
      public:
        explicit AskingDefault(std::shared_ptr<Nesting> nesting) : mNesting(std::move(nesting)) {}
        ndk::ScopedAStatus getInterfaceHash(std::string* out) override {
            mNesting->askAgain();
            *out = kHash;
            return ndk::ScopedAStatus::ok();
        }

      private:
        std::shared_ptr<Nesting> mNesting;
    };
    for (bool fromTheDefault : {false, true}) {
        SCOPED_TRACE(fromTheDefault ? "nested in the default object" : "nested in the peer");
        auto nesting = std::make_shared<Nesting>();
        ASSERT_TRUE(IAudioRemoteConnect::setDefaultImpl(
                ndk::SharedRefBase::make<AskingDefault>(nesting)));
        ScriptedPeer peer(IAudioRemoteConnect::descriptor,
                          [nesting, fromTheDefault](transaction_code_t, const AParcel*,
                                                    AParcel* out) -> binder_status_t {
                              // The outer call falls back (unknown), the
                              // nested one gets the hash.
                              if (fromTheDefault && nesting->depth.load() == 0) {
                                  return STATUS_UNKNOWN_TRANSACTION;
                              }
                              if (!fromTheDefault) nesting->askAgain();
                              binder_status_t status = writeOkHeader(out);
                              if (status != STATUS_OK) return status;
                              return ndk::AParcel_writeString(out, std::string(kHash));
                          });
        std::shared_ptr<IAudioRemoteConnect> proxy = IAudioRemoteConnect::fromBinder(peer.binder);
        ASSERT_NE(nullptr, proxy);
        nesting->proxy = proxy;
        auto outerOk = std::make_shared<std::atomic<bool>>(false);

        ASSERT_TRUE(finishesInTime([proxy, outerOk] {
            std::string hash;
            *outerOk = proxy->getInterfaceHash(&hash).isOk() && hash == kHash;
        }));
        EXPECT_TRUE(*outerOk);
        EXPECT_TRUE(nesting->innerOk);
    }
}

// Concurrent first fetches of the version may each transact, but every
// caller gets the right value and the cache ends up filled.
TEST(Concurrency, ConcurrentFirstVersionFetchesAgree) {
    constexpr int kThreads = 8;
    ScriptedPeer peer(IAudioRemoteConnectCallback::descriptor,
                      [](transaction_code_t, const AParcel*, AParcel* out) {
                          binder_status_t status = writeOkHeader(out);
                          return status == STATUS_OK ? AParcel_writeInt32(out, 1) : status;
                      });
    auto proxy = IAudioRemoteConnectCallback::fromBinder(peer.binder);
    ASSERT_NE(nullptr, proxy);
    StartLine start(kThreads);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arriveAndWait();
            for (int i = 0; i < 50; ++i) {
                int32_t version = 0;
                if (!proxy->getInterfaceVersion(&version).isOk() || version != 1) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(0, wrong.load());
    const int fetched = peer.transactions(kVersionCode);
    EXPECT_GE(fetched, 1);
    EXPECT_LE(fetched, kThreads);
    int32_t version = 0;
    EXPECT_TRUE(proxy->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(fetched, peer.transactions(kVersionCode));
}

// While the first binder is held, every concurrent asBinder returns it.
TEST(Concurrency, ConcurrentAsBinderMakesOneBinder) {
    constexpr int kThreads = 8;
    auto service = ndk::SharedRefBase::make<EchoService>();
    StartLine start(kThreads);
    std::vector<ndk::SpAIBinder> binders(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arriveAndWait();
            binders[t] = service->asBinder();
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_NE(nullptr, binders[0].get());
    for (const auto& binder : binders) EXPECT_EQ(binders[0].get(), binder.get());
}

}  // namespace
