// example-service: publishes a StreamService (stream_service.h): one session
// per client, greeted, streamed to and from through shared memory, and told
// what it posted, every call to a client on that session's own worker.
// Serves until it is killed.
//
//   example-service [NAME [ROUNDS]]      ROUNDS stream rounds per session (default 2)
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <android/binder_manager.h>
#include <android/binder_process.h>

#include "example.h"
#include "stream_service.h"

int main(int argc, char** argv) {
    const char* instance = argc > 1 ? argv[1] : example::kInstance;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
    auto service = ndk::SharedRefBase::make<example::StreamService>(rounds);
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
