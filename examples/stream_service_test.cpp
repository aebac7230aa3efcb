// Unit tests of StreamService with the runtime's test doubles
// (binder_host/testing.h): the service is reached through an in-process
// remote, as a client process reaches it, and its clients' callbacks reach it
// the same way, so every record, descriptor included, is marshalled.
//
//   - a session is greeted, streamed to and from (shared memory both ways),
//     and told what its client posted; the example's own MessageClient
//     answers;
//   - no handler waits on a client: a callback that blocks every call does
//     not hold up registerSessionCallback or postMsg;
//   - a stream stops once its session is replaced, unregistered or its
//     client dies: no call after the one in progress, and its worker ends;
//   - workers are bounded: registrations beyond them are refused in the
//     result while silent clients hold them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnectCallback.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnect.h>
#include <binder_host/testing.h>

#include "message_client.h"
#include "stream_service.h"

namespace {

using namespace std::chrono_literals;
using aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::InfoData;
using aidl::vendor::tavix::hardware::audioremote::OptResult;

// Polls `condition` for up to 30 s: the calls come from the service's worker.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A callback that holds every call (or only writeStreamBuffer) until the
// test opens it, recording each call's name as it enters. A call held for
// 20 s is let go and counted as `heldTooLong`, so that a service that waits
// on it inside a handler fails the test instead of hanging it.
class HeldCallback : public BnAudioRemoteConnectCallback {
  public:
    explicit HeldCallback(bool holdOnlyStream) : mHoldOnlyStream(holdOnlyStream) {}

    ndk::ScopedAStatus onMsgRecived(int32_t, const std::string&, OptResult* out) override {
        enter("onMsgRecived", !mHoldOnlyStream);
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus writeStreamBuffer(const InfoData&, OptResult* out) override {
        enter("writeStreamBuffer", true);
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus readStreamBuffer(InfoData*, OptResult* out) override {
        enter("readStreamBuffer", true);
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }

    void open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    bool inside(const std::string& call) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mInside == call;
    }
    bool heldTooLong() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mHeldTooLong;
    }

  private:
    void enter(const char* call, bool hold) {
        std::unique_lock<std::mutex> lock(mMutex);
        mCalls.push_back(call);
        if (!hold) return;
        mInside = call;
        if (!mChanged.wait_for(lock, 20s, [this] { return mOpen; })) mHeldTooLong = true;
        mInside.clear();
    }

    const bool mHoldOnlyStream;
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    bool mOpen = false;
    bool mHeldTooLong = false;
    std::string mInside;
    std::vector<std::string> mCalls;
};

class StreamServiceTest : public ::testing::Test {
  public:  // for the cases' lambdas
    std::shared_ptr<example::StreamService> mService =
            ndk::SharedRefBase::make<example::StreamService>(2);
    // The service as a client process sees it.
    std::shared_ptr<IAudioRemoteConnect> mProxy =
            IAudioRemoteConnect::fromBinder(binder_host::makeInProcessRemote(mService->asBinder()));

    OptResult registerCallback(const std::shared_ptr<IAudioRemoteConnectCallback>& callback) {
        OptResult result;
        const ndk::ScopedAStatus status = mProxy->registerSessionCallback(callback, &result);
        EXPECT_TRUE(status.isOk()) << status.getDescription();
        return result;
    }
};

TEST_F(StreamServiceTest, StreamsBothWaysThroughSharedMemoryAndEchoesWhatTheClientPosts) {
    ASSERT_NE(nullptr, mProxy);
    ASSERT_TRUE(mProxy->isRemote());
    example::MessageClient client(mProxy);
    std::string error, reply;
    ASSERT_TRUE(client.start(&error)) << error;
    ASSERT_TRUE(client.send(1, "hello", &reply, &error)) << error;
    EXPECT_EQ("echo: hello", reply);

    const std::string done = std::to_string(example::kStreamDone) + ": stream finished";
    ASSERT_TRUE(client.waitFor(
            [&](const std::vector<std::string>& heard, const std::vector<std::string>&) {
                return has(heard, done) && has(heard, "1: heard hello");
            },
            30s))
            << ::testing::PrintToString(client.heard());
    const std::vector<std::string> heard = client.heard();
    ASSERT_FALSE(heard.empty());
    const std::string greeting = std::to_string(example::kGreeting) + ": welcome, session ";
    EXPECT_EQ(0u, heard[0].rfind(greeting, 0)) << heard[0];
    const std::string session = "session " + heard[0].substr(greeting.size());
    // Each frame arrived whole through its descriptor; each filled buffer
    // went back through the in-out record.
    EXPECT_EQ((std::vector<std::string>{"played 1: frame 1 of " + session,
                                        "captured 1: 25 bytes",
                                        "played 2: frame 2 of " + session,
                                        "captured 2: 25 bytes"}),
              client.streamed());
    EXPECT_TRUE(client.stop(&error)) << error;
    EXPECT_TRUE(eventually([&] { return mService->workerCount() == 0; }));
    EXPECT_EQ(0u, mService->sessionCount());
}

TEST_F(StreamServiceTest, NoHandlerWaitsOnAClient) {
    auto held = ndk::SharedRefBase::make<HeldCallback>(false);
    // Every call to the client is held; the handlers still return.
    EXPECT_EQ(0, registerCallback(held).code);
    OptResult posted;
    ASSERT_TRUE(mProxy->postMsg(1, "while held", &posted).isOk());
    EXPECT_EQ("echo: while held", posted.message);
    ASSERT_TRUE(eventually([&] { return held->inside("onMsgRecived"); }));
    held->open();
    EXPECT_TRUE(eventually([&] {
        const std::vector<std::string> calls = held->calls();
        return std::count(calls.begin(), calls.end(), "onMsgRecived") == 3;  // greeting, echo, end
    })) << ::testing::PrintToString(held->calls());
    EXPECT_FALSE(held->heldTooLong()) << "a handler waited on the client";
}

TEST_F(StreamServiceTest, AStreamStopsWhenItsSessionEnds) {
    struct Case {
        const char* how;
        std::function<void(StreamServiceTest&, const std::shared_ptr<HeldCallback>&)> end;
        size_t sessionsAfter;
    };
    const Case cases[] = {
            {"replaced",
             [](StreamServiceTest& t, const std::shared_ptr<HeldCallback>&) {
                 auto next = ndk::SharedRefBase::make<HeldCallback>(true);
                 next->open();
                 EXPECT_EQ(0, t.registerCallback(next).code);
             },
             1},
            {"unregistered",
             [](StreamServiceTest& t, const std::shared_ptr<HeldCallback>&) {
                 OptResult result;
                 ASSERT_TRUE(t.mProxy->unRegisterSessionCallback(&result).isOk());
                 EXPECT_EQ(0, result.code) << result.message;
             },
             0},
            {"its client died",
             [](StreamServiceTest&, const std::shared_ptr<HeldCallback>& callback) {
                 // The remote that the service holds for the callback.
                 ndk::SpAIBinder remote = binder_host::makeInProcessRemote(callback->asBinder());
                 EXPECT_EQ(STATUS_OK, binder_host::killRemoteForTesting(remote.get()));
             },
             0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        auto first = ndk::SharedRefBase::make<HeldCallback>(true);
        ASSERT_EQ(0, registerCallback(first).code);
        // The stream's first call is in progress when the session ends.
        ASSERT_TRUE(eventually([&] { return first->inside("writeStreamBuffer"); }));
        c.end(*this, first);
        EXPECT_TRUE(eventually([&] { return mService->sessionCount() == c.sessionsAfter; }));
        first->open();
        EXPECT_TRUE(eventually([&] { return mService->workerCount() == c.sessionsAfter; }));
        // Nothing after the call in progress: no capture, no end of stream.
        EXPECT_EQ((std::vector<std::string>{"onMsgRecived", "writeStreamBuffer"}), first->calls());
        OptResult result;
        mProxy->unRegisterSessionCallback(&result);
        EXPECT_TRUE(eventually([&] { return mService->workerCount() == 0; }));
    }
}

TEST_F(StreamServiceTest, SilentClientsHoldAtMostTheBoundedWorkers) {
    std::vector<std::shared_ptr<HeldCallback>> silent;
    for (size_t i = 0; i < example::StreamService::kMaxWorkers; ++i) {
        silent.push_back(ndk::SharedRefBase::make<HeldCallback>(true));
        ASSERT_EQ(0, registerCallback(silent.back()).code);
        ASSERT_TRUE(eventually([&] { return silent.back()->inside("writeStreamBuffer"); }));
    }
    // Each registration replaced the one before; the replaced ones' workers
    // still wait in a call to their client.
    EXPECT_EQ(1u, mService->sessionCount());
    EXPECT_EQ(example::StreamService::kMaxWorkers, mService->workerCount());
    auto oneMore = ndk::SharedRefBase::make<HeldCallback>(true);
    const OptResult refused = registerCallback(oneMore);
    EXPECT_EQ(2, refused.code);
    EXPECT_NE(std::string::npos, refused.message.find("busy")) << refused.message;
    EXPECT_TRUE(oneMore->calls().empty());
    // The service still answers.
    OptResult posted;
    ASSERT_TRUE(mProxy->postMsg(1, "still here", &posted).isOk());
    EXPECT_EQ("echo: still here", posted.message);

    for (const auto& callback : silent) callback->open();
    OptResult result;
    mProxy->unRegisterSessionCallback(&result);
    EXPECT_TRUE(eventually([&] { return mService->workerCount() == 0; }));
}

}  // namespace
