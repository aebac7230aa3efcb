// Smoke test of the interface library: one end-to-end pass through each
// interface across an in-process remote, and the default-implementation
// fallback. The thorough tests are the interface_*_test programs.

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnectCallback.h>
#include <aidl/vendor/tavix/hardware/audioremote/BpAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnectCallback.h>

#include <memory>
#include <string>

#include <binder_host/testing.h>
#include <gtest/gtest.h>

namespace {

using namespace aidl::vendor::tavix::hardware::audioremote;

// Service calls only readStreamBuffer on it. Each override writes something its caller can
// recognise, so a value seen in the test can be traced back to the method that set it.
class Callback : public BnAudioRemoteConnectCallback {
  public:
    ndk::ScopedAStatus readStreamBuffer(InfoData* data, OptResult* out) override {
        // The data is both input and output. Appending to the tag, not replacing it, shows that
        // both directions work: "buf" has to arrive here for "buf+read" to come back.
        data->tag += "+read";
        data->buffer.push_back(9);
        out->code = 11;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus writeStreamBuffer(const InfoData& data, OptResult* out) override {
        out->message = data.tag;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus onMsgRecived(int32_t msgType, const std::string& msg,
                                    OptResult* out) override {
        out->code = msgType;
        out->message = msg;
        return ndk::ScopedAStatus::ok();
    }
};

// Calls the registered callback from inside registerSessionCallback, so the
// callback's proxy path runs too.
class Service : public BnAudioRemoteConnect {
  public:
    ndk::ScopedAStatus registerSessionCallback(
            const std::shared_ptr<IAudioRemoteConnectCallback>& callback, OptResult* out) override {
        // Answered before anything is called or written, so a null callback shows up at the client
        // as this code and not as a crash.
        if (callback == nullptr) return ndk::ScopedAStatus::fromServiceSpecificError(5);
        InfoData data;
        data.tag = "buf";
        OptResult result;
        ndk::ScopedAStatus status = callback->readStreamBuffer(&data, &result);
        // A failed callback ends the registration with the callback's own status, and out stays as
        // it was.
        if (!status.isOk()) return status;
        // Packs both outputs of the nested call into one result: the code from its out-parameter
        // and the tag from its in-out data.
        out->code = result.code;
        out->message = data.tag;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus unRegisterSessionCallback(OptResult* out) override {
        out->code = 2;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus postMsg(int32_t msgType, const std::string& msg, OptResult* out) override {
        out->code = msgType;
        out->message = msg;
        return ndk::ScopedAStatus::ok();
    }
};

TEST(InterfaceSmoke, CallsCrossAnInProcessRemote) {
    auto service = ndk::SharedRefBase::make<Service>();
    // For a local binder fromBinder gives back the very same object, hence the pointer comparison.
    // Only the wrapped binder below yields a proxy.
    EXPECT_EQ(IAudioRemoteConnect::fromBinder(service->asBinder()), service);

    std::shared_ptr<IAudioRemoteConnect> proxy =
            IAudioRemoteConnect::fromBinder(binder_host::makeInProcessRemote(service->asBinder()));
    ASSERT_NE(proxy, nullptr);
    EXPECT_TRUE(proxy->isRemote());

    OptResult result;
    ASSERT_TRUE(proxy->postMsg(7, "hello", &result).isOk());
    EXPECT_EQ(result.code, 7);
    EXPECT_EQ(result.message, "hello");

    auto callback = ndk::SharedRefBase::make<Callback>();
    ASSERT_TRUE(proxy->registerSessionCallback(callback, &result).isOk());
    // 11 is set by Callback, not by Service, so it has crossed two replies: callback to service,
    // then service to client.
    EXPECT_EQ(result.code, 11);
    EXPECT_EQ(result.message, "buf+read");

    ndk::ScopedAStatus empty = proxy->registerSessionCallback(nullptr, &result);
    EXPECT_EQ(empty.getExceptionCode(), EX_SERVICE_SPECIFIC);
    EXPECT_EQ(empty.getServiceSpecificError(), 5);

    int32_t version = 0;
    std::string hash;
    ASSERT_TRUE(proxy->getInterfaceVersion(&version).isOk());
    ASSERT_TRUE(proxy->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(version, 1);
    EXPECT_EQ(hash, IAudioRemoteConnect::hash);
    // The cast relies on the proxy being remote, as checked above; a local object is no
    // BpAudioRemoteConnect. The two queries must come first, since they fill the caches read here.
    auto* bp = static_cast<BpAudioRemoteConnect*>(proxy.get());
    EXPECT_EQ(bp->cachedVersion.load(), 1);
    EXPECT_EQ(bp->cachedHash, IAudioRemoteConnect::hash);
}

TEST(InterfaceSmoke, UnknownTransactionFallsBackToTheDefault) {
    std::shared_ptr<IAudioRemoteConnect> proxy = IAudioRemoteConnect::fromBinder(
            binder_host::makeScriptedRemote(IAudioRemoteConnect::descriptor,
                                            [](transaction_code_t, const AParcel*, AParcel*) {
                                                return STATUS_UNKNOWN_TRANSACTION;
                                            }));
    ASSERT_NE(proxy, nullptr);

    OptResult result;
    // Must run before setDefaultImpl: with no default in place, the transport error reaches the
    // caller unchanged.
    EXPECT_EQ(proxy->postMsg(1, "x", &result).getStatus(), STATUS_UNKNOWN_TRANSACTION);

    // Overrides postMsg alone, so the version query further down gets the inherited default
    // answer.
    class Fallback : public IAudioRemoteConnectDefault {
      public:
        ndk::ScopedAStatus postMsg(int32_t, const std::string&, OptResult* out) override {
            out->code = 42;
            return ndk::ScopedAStatus::fromServiceSpecificError(3);
        }
    };
    // The default belongs to the interface, not to this proxy, so it also serves proxies that
    // already exist and stays set after this test.
    ASSERT_TRUE(IAudioRemoteConnect::setDefaultImpl(ndk::SharedRefBase::make<Fallback>()));
    ndk::ScopedAStatus status = proxy->postMsg(1, "x", &result);
    EXPECT_EQ(status.getServiceSpecificError(), 3);
    // The default is called directly, with no reply parcel between, so its out value arrives even
    // though its status is an error.
    EXPECT_EQ(result.code, 42);

    // Starts at -5 so that the 0 expected below can only have been written by the call.
    int32_t version = -5;
    EXPECT_TRUE(proxy->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(version, 0);
    // Still -1, the "not known yet" value: an answer from the default is not cached as if the
    // remote had given it.
    EXPECT_EQ(static_cast<BpAudioRemoteConnect*>(proxy.get())->cachedVersion.load(), -1);
}

}  // namespace
