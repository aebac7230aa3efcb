// example-client: finds the example service, registers a callback, posts two
// messages, answers the service's stream, and prints the replies, what the
// callback heard and the stream.
//
//   example-client [NAME]
//
// Exit status 0 when everything arrived within 30 s, 1 otherwise.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <android/binder_manager.h>
#include <android/binder_process.h>

#include "example.h"
#include "message_client.h"

using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnect;

namespace {

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

int main(int argc, char** argv) {
    const char* instance = argc > 1 ? argv[1] : example::kInstance;
    // The service calls the callback from threads of its own: they need
    // threads here to run on.
    ABinderProcess_startThreadPool();
    // getService waits a short while for the service to start.
    ndk::SpAIBinder binder(AServiceManager_getService(instance));
    std::shared_ptr<IAudioRemoteConnect> service = IAudioRemoteConnect::fromBinder(binder);
    if (service == nullptr) {
        std::fprintf(stderr, "example-client: no IAudioRemoteConnect service %s\n", instance);
        return 1;
    }

    example::MessageClient client(service);
    std::string error;
    if (!client.start(&error)) {
        std::fprintf(stderr, "example-client: cannot register: %s\n", error.c_str());
        return 1;
    }
    const std::vector<std::string> texts = {"hello", "goodbye"};
    for (const std::string& text : texts) {
        std::string reply;
        if (!client.send(1, text, &reply, &error)) {
            std::fprintf(stderr, "example-client: postMsg failed: %s\n", error.c_str());
            return 1;
        }
        std::printf("example-client: postMsg(\"%s\") -> \"%s\"\n", text.c_str(), reply.c_str());
    }
    // The service answers at once and calls back later: wait for the echoes
    // and the end of the stream.
    const std::string done = std::to_string(example::kStreamDone) + ": stream finished";
    const bool complete = client.waitFor(
            [&](const std::vector<std::string>& heard, const std::vector<std::string>&) {
                return has(heard, done) && has(heard, "1: heard hello") &&
                       has(heard, "1: heard goodbye");
            },
            std::chrono::seconds(30));
    for (const std::string& line : client.heard()) {
        std::printf("example-client: callback heard %s\n", line.c_str());
    }
    for (const std::string& line : client.streamed()) {
        std::printf("example-client: stream %s\n", line.c_str());
    }
    if (!client.stop(&error)) {
        std::fprintf(stderr, "example-client: cannot unregister: %s\n", error.c_str());
        return 1;
    }
    if (!complete) {
        std::fprintf(stderr, "example-client: the service's calls did not all arrive\n");
        return 1;
    }
    return 0;
}
