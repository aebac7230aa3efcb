// MessageClient: the logic of the example client, kept apart from main() so
// that a unit test can run it against the runtime's test doubles
// (message_client_test.cpp) instead of a service process.
//
// It registers a callback with an IAudioRemoteConnect, posts messages, and
// keeps what the service tells the callback. It works the same on a proxy of
// a service in another process and on one made by binder_host/testing.h.
#pragma once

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

  private:
    class Callback;
    struct Heard {
        mutable std::mutex mutex;
        std::vector<std::string> lines;
    };

    std::shared_ptr<aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnect> mService;
    std::shared_ptr<Heard> mHeard;
    std::shared_ptr<Callback> mCallback;
};

}  // namespace example
