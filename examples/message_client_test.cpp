// Unit tests of MessageClient with the runtime's test doubles
// (binder_host/testing.h, in libbinder_host_testing): no service process is
// needed.
//
//   makeInProcessRemote   a fake service as a client process sees it: every
//                         call is marshalled, dispatched and answered
//   makeScriptedRemote    a peer that answers whatever the test writes
//   killRemoteForTesting  the peer's process "dies"
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnect.h>
#include <binder_host/testing.h>

#include "message_client.h"

namespace {

using aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::OptResult;

// A service that answers every message and tells the callback about it.
class FakeService : public BnAudioRemoteConnect {
  public:
    ndk::ScopedAStatus registerSessionCallback(
            const std::shared_ptr<IAudioRemoteConnectCallback>& callback,
            OptResult* out) override {
        mCallback = callback;
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus unRegisterSessionCallback(OptResult* out) override {
        out->code = mCallback != nullptr ? 0 : 1;
        mCallback.reset();
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus postMsg(int32_t msgType, const std::string& msg, OptResult* out) override {
        if (mCallback != nullptr) {
            OptResult ignored;
            mCallback->onMsgRecived(msgType, "got " + msg, &ignored);
        }
        out->code = 0;
        out->message = "reply to " + msg;
        return ndk::ScopedAStatus::ok();
    }

  private:
    std::shared_ptr<IAudioRemoteConnectCallback> mCallback;
};

TEST(MessageClientTest, TalksToAServiceThroughARemoteBinder) {
    auto fake = ndk::SharedRefBase::make<FakeService>();
    ndk::SpAIBinder remote = binder_host::makeInProcessRemote(fake->asBinder());
    std::shared_ptr<IAudioRemoteConnect> proxy = IAudioRemoteConnect::fromBinder(remote);
    ASSERT_NE(nullptr, proxy);
    ASSERT_TRUE(proxy->isRemote());  // a proxy, as in a client process

    example::MessageClient client(proxy);
    std::string reply, error;
    ASSERT_TRUE(client.start(&error)) << error;
    ASSERT_TRUE(client.send(7, "hello", &reply, &error)) << error;
    EXPECT_EQ("reply to hello", reply);
    EXPECT_EQ(std::vector<std::string>{"7: got hello"}, client.heard());
    EXPECT_TRUE(client.stop(&error)) << error;
}

TEST(MessageClientTest, ReportsAServiceSpecificError) {
    ndk::SpAIBinder busy = binder_host::makeScriptedRemote(
            IAudioRemoteConnect::descriptor,
            [](transaction_code_t, const AParcel*, AParcel* reply) {
                ndk::ScopedAStatus error =
                        ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(42, "busy");
                return AParcel_writeStatusHeader(reply, error.get());
            });
    example::MessageClient client(IAudioRemoteConnect::fromBinder(busy));
    std::string reply = "untouched", error;
    EXPECT_FALSE(client.send(1, "hello", &reply, &error));
    EXPECT_NE(std::string::npos, error.find("EX_SERVICE_SPECIFIC")) << error;
    EXPECT_NE(std::string::npos, error.find("busy")) << error;
    EXPECT_EQ("untouched", reply);
}

TEST(MessageClientTest, ReportsADeadService) {
    auto fake = ndk::SharedRefBase::make<FakeService>();
    ndk::SpAIBinder remote = binder_host::makeInProcessRemote(fake->asBinder());
    example::MessageClient client(IAudioRemoteConnect::fromBinder(remote));
    ASSERT_EQ(STATUS_OK, binder_host::killRemoteForTesting(remote.get()));

    std::string reply, error;
    EXPECT_FALSE(client.send(1, "hello", &reply, &error));
    EXPECT_NE(std::string::npos, error.find("STATUS_DEAD_OBJECT")) << error;
}

}  // namespace
