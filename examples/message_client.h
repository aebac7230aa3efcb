// MessageClient: the logic of the example client, kept apart from main() so
// that a unit test can run it against the runtime's test doubles
// (message_client_test.cpp) instead of a service process.
//
// It registers a callback with an IAudioRemoteConnect, posts messages, and
// keeps what the service tells the callback. The callback answers the
// service's stream: writeStreamBuffer hands it a frame in shared memory (the
// record's first descriptor, `value` bytes), which it reads; readStreamBuffer
// hands it an empty shared-memory buffer (`value` bytes of room), which it
// fills, setting `value` to the bytes written (the record is in-out: that
// change goes back to the service). A received descriptor shares its file
// offset with the sender's, so both sides use pread/pwrite (or mmap), never
// read/write.
//
// It works the same on a proxy of a service in another process and on one
// made by binder_host/testing.h. The service calls the callback from threads
// of its own, so a program using it starts its thread pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnect.h>

namespace example {

class MessageClient {
  public:
    explicit MessageClient(std::shared_ptr<aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnect> service);

    // Registers this client's callback. False with *error set when the call
    // failed or the service refused (its result code not 0).
    bool start(std::string* error);
    // Posts `text` as message `type`; on success *reply is the service's
    // answer. False with *error set when the call failed.
    bool send(int32_t type, const std::string& text, std::string* reply, std::string* error);
    // Unregisters the callback; false with *error set when that failed.
    bool stop(std::string* error);

    // What the service told the callback so far, one "type: text" each, in
    // order.
    std::vector<std::string> heard() const;
    // The stream so far, in order: "played N: TEXT" for each frame the
    // service wrote (TEXT: the frame's bytes up to the first NUL), "captured
    // N: K bytes" for each buffer the callback filled.
    std::vector<std::string> streamed() const;
    // Waits until `done` holds for (heard(), streamed()) or `limit` passes;
    // whether it held.
    bool waitFor(const std::function<bool(const std::vector<std::string>& heard,
                                          const std::vector<std::string>& streamed)>& done,
                 std::chrono::milliseconds limit) const;

    // The callback object, as registered (for tests that call it directly).
    std::shared_ptr<aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnectCallback> callback() const;

  private:
    class Callback;
    struct Log {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> heard;
        std::vector<std::string> streamed;
    };

    std::shared_ptr<aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnect> mService;
    std::shared_ptr<Log> mLog;
    std::shared_ptr<Callback> mCallback;
};

}  // namespace example
