// The process's binder threads.
//
// Incoming transactions that are not part of a call chain of a waiting thread
// are served by the process's thread pool. A call that a peer makes back into
// this process while one of its threads waits for that peer's reply runs on
// the waiting thread, with or without a pool.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sets the number of pool threads that serve transactions. Only before the
// pool starts; false afterwards.
BINDER_HOST_EXPORT bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads);
// Starts the pool threads. Later calls do nothing.
BINDER_HOST_EXPORT void ABinderProcess_startThreadPool(void);
// The calling thread serves transactions too; does not return.
BINDER_HOST_EXPORT void ABinderProcess_joinThreadPool(void);
// For a process that serves from its own event loop: *fd becomes a descriptor
// that turns readable when transactions wait; the caller polls it and then
// calls ABinderProcess_handlePolledCommands.
BINDER_HOST_EXPORT binder_status_t ABinderProcess_setupPolling(int* fd);
BINDER_HOST_EXPORT binder_status_t ABinderProcess_handlePolledCommands(void);

#ifdef __cplusplus
}  // extern "C"
#endif
