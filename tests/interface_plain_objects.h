// Plain implementations of both interfaces and a default object, for test
// programs that need objects but no recording (tests/exit, tests/load_order).
// Uses only the package's public headers.
#pragma once

#include <memory>
#include <string>

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnectCallback.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnectCallback.h>

namespace plain {

using namespace ::aidl::vendor::tavix::hardware::audioremote;

constexpr const char kHash[] = "7d04c9e15ab2f3608e4a1c7b92d5e0f3a6c81b47";

// postMsg answers {msgType, msg}; registerSessionCallback calls the callback
// back with onMsgRecived(9, "back") and answers what it got.
class Service : public BnAudioRemoteConnect {
  public:
    ndk::ScopedAStatus registerSessionCallback(
            const std::shared_ptr<IAudioRemoteConnectCallback>& callback, OptResult* out) override {
        if (callback == nullptr) return ndk::ScopedAStatus::fromServiceSpecificError(1);
        return callback->onMsgRecived(9, "back", out);
    }
    ndk::ScopedAStatus unRegisterSessionCallback(OptResult*) override {
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus postMsg(int32_t msgType, const std::string& msg, OptResult* out) override {
        *out = {msgType, msg};
        return ndk::ScopedAStatus::ok();
    }
};

// onMsgRecived answers {msgType, msg + " heard"}; the stream methods OK.
class Callback : public BnAudioRemoteConnectCallback {
  public:
    ndk::ScopedAStatus readStreamBuffer(InfoData*, OptResult*) override {
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus writeStreamBuffer(const InfoData&, OptResult*) override {
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus onMsgRecived(int32_t msgType, const std::string& msg,
                                    OptResult* out) override {
        *out = {msgType, msg + " heard"};
        return ndk::ScopedAStatus::ok();
    }
};

// postMsg answers {msgType, "from the default"}.
class Fallback : public IAudioRemoteConnectDefault {
  public:
    ndk::ScopedAStatus postMsg(int32_t msgType, const std::string&, OptResult* out) override {
        *out = {msgType, "from the default"};
        return ndk::ScopedAStatus::ok();
    }
};

}  // namespace plain
