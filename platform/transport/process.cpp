// The process's binder threads. Serving threads belong to connections (see
// connection.h); the pool calls here decide when connections that this
// process opened start serving calls that are not part of a waiting thread's
// call chain, and how many threads each connection may use.
#include <android/binder_process.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "transport/connection.h"
#include "transport/limits.h"

namespace {
std::atomic<bool> gPoolStarted{false};
}  // namespace

bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads) {
    if (gPoolStarted.load() || numThreads == 0) return false;
    return binder_host::setMaxThreadsPerConnection(numThreads);
}

void ABinderProcess_startThreadPool() {
    if (gPoolStarted.exchange(true)) return;
    binder_host::startServingAllConnections();
}

void ABinderProcess_joinThreadPool() {
    ABinderProcess_startThreadPool();
    // The connections' threads serve; this thread only has to stay.
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) never.wait(lock);
}

// Serving from the caller's own event loop is not offered on this host: the
// connections have their own threads.
binder_status_t ABinderProcess_setupPolling(int* fd) {
    if (fd != nullptr) *fd = -1;
    return STATUS_INVALID_OPERATION;
}

binder_status_t ABinderProcess_handlePolledCommands() { return STATUS_INVALID_OPERATION; }
