// example-client: finds the example service, registers a callback, posts two
// messages and prints the replies and what the callback heard.
//
//   example-client [NAME]
//
// Exit status 0 when everything worked, 1 otherwise.
#include <cstdio>
#include <string>

#include <android/binder_manager.h>
#include <android/binder_process.h>

#include "example.h"
#include "message_client.h"

using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnect;

int main(int argc, char** argv) {
    const char* instance = argc > 1 ? argv[1] : example::kInstance;
    // Calls that the service makes from threads of its own need threads here.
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
    for (const char* text : {"hello", "goodbye"}) {
        std::string reply;
        if (!client.send(1, text, &reply, &error)) {
            std::fprintf(stderr, "example-client: postMsg failed: %s\n", error.c_str());
            return 1;
        }
        std::printf("example-client: postMsg(\"%s\") -> \"%s\"\n", text, reply.c_str());
    }
    for (const std::string& line : client.heard()) {
        std::printf("example-client: callback heard %s\n", line.c_str());
    }
    if (!client.stop(&error)) {
        std::fprintf(stderr, "example-client: cannot unregister: %s\n", error.c_str());
        return 1;
    }
    return client.heard().size() == 2 ? 0 : 1;
}
