#include "message_client.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnectCallback.h>

namespace example {

using aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::InfoData;
using aidl::vendor::tavix::hardware::audioremote::OptResult;

namespace {

// The most a frame may claim: a larger `value` is refused, not allocated.
constexpr size_t kMaxFrameBytes = 1 << 20;

// The first descriptor of a stream record and the bytes it claims, or a
// refusal in *out.
bool frameOf(const InfoData& data, size_t* bytes, OptResult* out) {
    if (data.handle.fds.empty() || data.handle.fds[0].get() < 0) {
        out->code = 1;
        out->message = "no shared memory in the record";
        return false;
    }
    if (data.value < 0 || static_cast<size_t>(data.value) > kMaxFrameBytes) {
        out->code = 1;
        out->message = "a frame of " + std::to_string(data.value) + " bytes is refused";
        return false;
    }
    *bytes = static_cast<size_t>(data.value);
    return true;
}

}  // namespace

// Keeps what the service says and answers its stream.
class MessageClient::Callback : public BnAudioRemoteConnectCallback {
  public:
    explicit Callback(std::shared_ptr<Log> log) : mLog(std::move(log)) {}

    ndk::ScopedAStatus onMsgRecived(int32_t msgType, const std::string& msg,
                                    OptResult* out) override {
        add(&Log::heard, std::to_string(msgType) + ": " + msg);
        out->code = 0;
        out->message = "heard";
        return ndk::ScopedAStatus::ok();
    }

    // A frame to play: read from offset 0 with pread, whatever the offset of
    // the descriptor the service (or anyone) has moved.
    ndk::ScopedAStatus writeStreamBuffer(const InfoData& data, OptResult* out) override {
        size_t bytes = 0;
        if (!frameOf(data, &bytes, out)) return ndk::ScopedAStatus::ok();
        std::string frame(bytes, '\0');
        const ssize_t got = pread(data.handle.fds[0].get(), frame.data(), bytes, 0);
        if (got != static_cast<ssize_t>(bytes)) {
            out->code = 1;
            out->message = "cannot read the frame: " +
                           std::string(got < 0 ? std::strerror(errno) : "it is shorter than claimed");
            return ndk::ScopedAStatus::ok();
        }
        const size_t played = ++mPlayed;
        add(&Log::streamed, "played " + std::to_string(played) + ": " + frame.c_str());
        out->code = 0;
        out->message = "played " + std::to_string(bytes) + " bytes";
        return ndk::ScopedAStatus::ok();
    }

    // A buffer to fill: pwrite at offset 0, then say in the in-out record
    // how much was written.
    ndk::ScopedAStatus readStreamBuffer(InfoData* data, OptResult* out) override {
        size_t room = 0;
        if (!frameOf(*data, &room, out)) return ndk::ScopedAStatus::ok();
        const size_t captured = ++mCaptured;
        const std::string frame = "capture " + std::to_string(captured) + " from the client";
        const size_t length = std::min(room, frame.size());
        if (pwrite(data->handle.fds[0].get(), frame.data(), length, 0) !=
            static_cast<ssize_t>(length)) {
            out->code = 1;
            out->message = std::string("cannot write the buffer: ") + std::strerror(errno);
            return ndk::ScopedAStatus::ok();
        }
        data->value = static_cast<int32_t>(length);
        data->tag = "captured";
        add(&Log::streamed, "captured " + std::to_string(captured) + ": " + std::to_string(length) +
                                    " bytes");
        out->code = 0;
        out->message = "filled " + std::to_string(length) + " bytes";
        return ndk::ScopedAStatus::ok();
    }

  private:
    void add(std::vector<std::string> Log::*list, std::string line) {
        std::lock_guard<std::mutex> lock(mLog->mutex);
        ((*mLog).*list).push_back(std::move(line));
        mLog->changed.notify_all();
    }

    const std::shared_ptr<Log> mLog;
    // The service calls one session's callback one call at a time; atomics
    // keep the counts right for a service that does not.
    std::atomic<size_t> mPlayed{0};
    std::atomic<size_t> mCaptured{0};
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
      mLog(std::make_shared<Log>()),
      mCallback(ndk::SharedRefBase::make<Callback>(mLog)) {}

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
    std::lock_guard<std::mutex> lock(mLog->mutex);
    return mLog->heard;
}

std::vector<std::string> MessageClient::streamed() const {
    std::lock_guard<std::mutex> lock(mLog->mutex);
    return mLog->streamed;
}

bool MessageClient::waitFor(const std::function<bool(const std::vector<std::string>&,
                                                     const std::vector<std::string>&)>& done,
                            std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mLog->mutex);
    return mLog->changed.wait_for(lock, limit, [&] { return done(mLog->heard, mLog->streamed); });
}

std::shared_ptr<IAudioRemoteConnectCallback> MessageClient::callback() const { return mCallback; }

}  // namespace example
