// The smallest IAudioRemoteConnect: it answers every call at once, postMsg
// with its type as the code and "ok", so that a benchmark times the
// transport and not the service.
#pragma once

#include <memory>
#include <string>

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnect.h>

namespace bench {

class MinimalService : public aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnect {
  public:
    using OptResult = aidl::vendor::tavix::hardware::audioremote::OptResult;
    ndk::ScopedAStatus registerSessionCallback(
            const std::shared_ptr<aidl::vendor::tavix::hardware::audioremote::
                                          IAudioRemoteConnectCallback>&,
            OptResult* out) override {
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus unRegisterSessionCallback(OptResult* out) override {
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus postMsg(int32_t msgType, const std::string&, OptResult* out) override {
        out->code = msgType;
        out->message = "ok";
        return ndk::ScopedAStatus::ok();
    }
};

}  // namespace bench
