// The process's binder threads: the process pool (process_pool.h) serves
// incoming calls on every connection of the process. A service's
// connections are served as soon as it publishes; the connections a
// process makes to services are served once it starts its pool here.
#include <android/binder_process.h>

#include "transport/connection.h"
#include "transport/process_pool.h"

bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads) {
    return binder_host::ProcessPool::instance().setMaxThreads(numThreads);
}

void ABinderProcess_startThreadPool() { binder_host::startServingAllConnections(); }

void ABinderProcess_joinThreadPool() {
    binder_host::startServingAllConnections();
    binder_host::ProcessPool::instance().join();
}

// Serving from the caller's own event loop is not offered on this host: the
// pool has its own threads.
binder_status_t ABinderProcess_setupPolling(int* fd) {
    if (fd != nullptr) *fd = -1;
    return STATUS_INVALID_OPERATION;
}

binder_status_t ABinderProcess_handlePolledCommands() { return STATUS_INVALID_OPERATION; }
