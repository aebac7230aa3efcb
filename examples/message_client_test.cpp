// Unit tests of MessageClient with the runtime's test doubles
// (binder_host/testing.h, in libbinder_host_testing): no service process is
// needed.
//
//   makeInProcessRemote   a fake service as a client process sees it: every
//                         call is marshalled, dispatched and answered; also
//                         the client's callback as the service sees it
//   makeScriptedRemote    a peer that answers whatever the test writes
//   killRemoteForTesting  the peer's process "dies"
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnect.h>
#include <android/binder_parcel_utils.h>  // ndk::AParcel_writeData, for scripted replies
#include <binder_host/testing.h>

#include "message_client.h"

namespace {

using aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::InfoData;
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

TEST(MessageClientTest, ReadsTheResultOfAScriptedOkReply) {
    ndk::SpAIBinder scripted = binder_host::makeScriptedRemote(
            IAudioRemoteConnect::descriptor,
            [](transaction_code_t code, const AParcel*, AParcel* reply) -> binder_status_t {
                if (code != IAudioRemoteConnect::TRANSACTION_postMsg) return STATUS_UNKNOWN_TRANSACTION;
                // An OK status header, then the result as the method's reply
                // carries it: the marker 1 and the record's frame.
                OptResult result;
                result.code = 0;
                result.message = "scripted";
                const binder_status_t header =
                        AParcel_writeStatusHeader(reply, ndk::ScopedAStatus::ok().get());
                return header != STATUS_OK ? header : ndk::AParcel_writeData(reply, result);
            });
    example::MessageClient client(IAudioRemoteConnect::fromBinder(scripted));
    std::string reply, error;
    ASSERT_TRUE(client.send(1, "hello", &reply, &error)) << error;
    EXPECT_EQ("scripted", reply);
}

// Shared memory of `size` bytes holding `text`, its file offset left at the
// end of what was written: a reader that relied on the offset would miss it.
ndk::ScopedFileDescriptor memoryHolding(const std::string& text, size_t size) {
    ndk::ScopedFileDescriptor fd(memfd_create("test", MFD_CLOEXEC));
    EXPECT_GE(fd.get(), 0);
    EXPECT_EQ(0, ftruncate(fd.get(), static_cast<off_t>(size)));
    EXPECT_EQ(static_cast<ssize_t>(text.size()), write(fd.get(), text.data(), text.size()));
    return fd;
}

InfoData record(ndk::ScopedFileDescriptor fd, int32_t value) {
    InfoData data;
    data.value = value;
    if (fd.get() >= 0) data.handle.fds.push_back(std::move(fd));
    return data;
}

// The service's side of the stream: the client's callback as a service
// process sees it, its records and descriptors marshalled.
std::shared_ptr<IAudioRemoteConnectCallback> asTheServiceSeesIt(const example::MessageClient& client) {
    return IAudioRemoteConnectCallback::fromBinder(
            binder_host::makeInProcessRemote(client.callback()->asBinder()));
}

TEST(MessageClientTest, PlaysAFrameFromSharedMemoryAndFillsABuffer) {
    example::MessageClient client(nullptr);
    std::shared_ptr<IAudioRemoteConnectCallback> callback = asTheServiceSeesIt(client);
    ASSERT_TRUE(callback->isRemote());

    ndk::ScopedFileDescriptor frame = memoryHolding("frame 1 of the test", 4096);
    OptResult played;
    ASSERT_TRUE(callback->writeStreamBuffer(record(frame.dup(), 4096), &played).isOk());
    EXPECT_EQ(0, played.code) << played.message;
    EXPECT_EQ("played 4096 bytes", played.message);

    ndk::ScopedFileDescriptor buffer = memoryHolding("", 4096);
    ASSERT_EQ(1000, lseek(buffer.get(), 1000, SEEK_SET));  // the offset must not matter
    InfoData capture = record(buffer.dup(), 4096);
    capture.tag = "capture";
    OptResult captured;
    ASSERT_TRUE(callback->readStreamBuffer(&capture, &captured).isOk());
    EXPECT_EQ(0, captured.code) << captured.message;
    // The in-out record came back changed; the bytes are in the memory.
    const std::string expected = "capture 1 from the client";
    EXPECT_EQ(static_cast<int32_t>(expected.size()), capture.value);
    EXPECT_EQ("captured", capture.tag);
    std::string bytes(expected.size(), '\0');
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), pread(buffer.get(), bytes.data(), bytes.size(), 0));
    EXPECT_EQ(expected, bytes);

    EXPECT_EQ((std::vector<std::string>{"played 1: frame 1 of the test", "captured 1: 25 bytes"}),
              client.streamed());
}

TEST(MessageClientTest, RefusesAStreamRecordItCannotUse) {
    example::MessageClient client(nullptr);
    std::shared_ptr<IAudioRemoteConnectCallback> callback = asTheServiceSeesIt(client);
    struct Case {
        const char* what;
        bool withMemory;
        int32_t value;
        const char* says;
        bool bufferRefusedToo;  // filling checks the claim, not the memory
    };
    const Case cases[] = {
            {"no descriptor", false, 16, "no shared memory in the record", true},
            {"a negative size", true, -1, "a frame of -1 bytes is refused", true},
            {"more than a frame may hold", true, (1 << 20) + 1, "a frame of 1048577 bytes is refused",
             true},
            {"more than the memory holds", true, 8192,
             "cannot read the frame: it is shorter than claimed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto make = [&] {
            return record(c.withMemory ? memoryHolding("x", 4096) : ndk::ScopedFileDescriptor(),
                          c.value);
        };
        OptResult played;
        ASSERT_TRUE(callback->writeStreamBuffer(make(), &played).isOk());
        EXPECT_EQ(1, played.code);
        EXPECT_EQ(c.says, played.message);
        if (c.bufferRefusedToo) {
            InfoData capture = make();
            OptResult captured;
            ASSERT_TRUE(callback->readStreamBuffer(&capture, &captured).isOk());
            EXPECT_EQ(1, captured.code);
            EXPECT_EQ(c.value, capture.value);  // the record goes back unchanged
        }
    }
    EXPECT_TRUE(client.streamed().empty());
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
