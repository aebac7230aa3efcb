#include "message_client.h"

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnectCallback.h>

namespace example {

using aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::InfoData;
using aidl::vendor::tavix::hardware::audioremote::OptResult;

// Records onMsgRecived; this example streams nothing, so the stream calls
// are answered with a refusal in their result.
class MessageClient::Callback : public BnAudioRemoteConnectCallback {
  public:
    explicit Callback(std::shared_ptr<Heard> heard) : mHeard(std::move(heard)) {}

    ndk::ScopedAStatus onMsgRecived(int32_t msgType, const std::string& msg,
                                    OptResult* out) override {
        {
            std::lock_guard<std::mutex> lock(mHeard->mutex);
            mHeard->lines.push_back(std::to_string(msgType) + ": " + msg);
        }
        out->code = 0;
        out->message = "heard";
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus readStreamBuffer(InfoData*, OptResult* out) override {
        out->code = 1;
        out->message = "no stream here";
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus writeStreamBuffer(const InfoData&, OptResult* out) override {
        out->code = 1;
        out->message = "no stream here";
        return ndk::ScopedAStatus::ok();
    }

  private:
    const std::shared_ptr<Heard> mHeard;
};

namespace {

// The outcome of a call whose result is an OptResult: a failed call gives the
// status's description, a refusal the result's code and message.
bool succeeded(const ndk::ScopedAStatus& status, const OptResult& result, std::string* error) {
    if (!status.isOk()) {
        *error = status.getDescription();
        return false;
    }
    if (result.code != 0) {
        *error = "refused with code " + std::to_string(result.code) + ": " + result.message;
        return false;
    }
    return true;
}

}  // namespace

MessageClient::MessageClient(std::shared_ptr<IAudioRemoteConnect> service)
    : mService(std::move(service)),
      mHeard(std::make_shared<Heard>()),
      mCallback(ndk::SharedRefBase::make<Callback>(mHeard)) {}

bool MessageClient::start(std::string* error) {
    OptResult result;
    const ndk::ScopedAStatus status = mService->registerSessionCallback(mCallback, &result);
    return succeeded(status, result, error);
}

bool MessageClient::send(int32_t type, const std::string& text, std::string* reply,
                         std::string* error) {
    OptResult result;
    const ndk::ScopedAStatus status = mService->postMsg(type, text, &result);
    if (!status.isOk()) {
        *error = status.getDescription();
        return false;
    }
    *reply = result.message;
    return true;
}

bool MessageClient::stop(std::string* error) {
    OptResult result;
    const ndk::ScopedAStatus status = mService->unRegisterSessionCallback(&result);
    return succeeded(status, result, error);
}

std::vector<std::string> MessageClient::heard() const {
    std::lock_guard<std::mutex> lock(mHeard->mutex);
    return mHeard->lines;
}

}  // namespace example
