// example-service: publishes an IAudioRemoteConnect that answers postMsg
// with "echo: <text>" and, from inside that call, tells the registered
// callback "heard <text>". Serves until it is killed.
//
//   example-service [NAME]
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnect.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include "example.h"

namespace {

using aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::OptResult;

class EchoService : public BnAudioRemoteConnect {
  public:
    ndk::ScopedAStatus registerSessionCallback(
            const std::shared_ptr<IAudioRemoteConnectCallback>& callback,
            OptResult* out) override {
        if (callback == nullptr) {
            return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT,
                                                                    "the callback is null");
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mCallback = callback;
        out->code = 0;
        out->message = "registered";
        return ndk::ScopedAStatus::ok();
    }

    ndk::ScopedAStatus unRegisterSessionCallback(OptResult* out) override {
        std::lock_guard<std::mutex> lock(mMutex);
        out->code = mCallback != nullptr ? 0 : 1;
        out->message = mCallback != nullptr ? "unregistered" : "no callback registered";
        mCallback.reset();
        return ndk::ScopedAStatus::ok();
    }

    ndk::ScopedAStatus postMsg(int32_t msgType, const std::string& msg, OptResult* out) override {
        std::shared_ptr<IAudioRemoteConnectCallback> callback;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            callback = mCallback;
        }
        // A call back into the client while its postMsg waits: it runs on
        // the client's waiting thread.
        if (callback != nullptr) {
            OptResult ignored;
            callback->onMsgRecived(msgType, "heard " + msg, &ignored);
        }
        out->code = 0;
        out->message = "echo: " + msg;
        return ndk::ScopedAStatus::ok();
    }

  private:
    std::mutex mMutex;
    std::shared_ptr<IAudioRemoteConnectCallback> mCallback;
};

}  // namespace

int main(int argc, char** argv) {
    const char* instance = argc > 1 ? argv[1] : example::kInstance;
    auto service = ndk::SharedRefBase::make<EchoService>();
    const binder_exception_t published = AServiceManager_addService(service->asBinder().get(), instance);
    if (published != EX_NONE) {
        const ndk::ScopedAStatus why = ndk::ScopedAStatus::fromExceptionCode(published);
        std::fprintf(stderr, "example-service: cannot publish %s: %s\n", instance,
                     why.getDescription().c_str());
        return 1;
    }
    std::printf("example-service: serving %s\n", instance);
    std::fflush(stdout);
    ABinderProcess_joinThreadPool();  // does not return
    return 1;
}
