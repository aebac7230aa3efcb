// The process's binder threads.
//
// One thread pool serves the incoming transactions of every connection of
// the process: at most the number set here (15 unless set, or the
// BINDER_MAX_THREADS setting), plus each thread that joins. Threads are
// started as calls need them; an idle connection costs none, and calls
// beyond the pool wait for a free thread. A service's connections are served
// as soon as it publishes; the connections a process makes are served once
// it starts its pool. A call that a peer makes back into this process while
// one of its threads waits for that peer's reply runs on the waiting thread,
// with or without a pool.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sets the most threads the pool starts. Only before the pool starts (and not
// 0); false otherwise.
BINDER_HOST_EXPORT bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads);
// Starts the pool: from now on the connections this process made are served
// too. Later calls do nothing.
BINDER_HOST_EXPORT void ABinderProcess_startThreadPool(void);
// Starts the pool, and the calling thread serves transactions too, beyond the
// pool's number; does not return.
BINDER_HOST_EXPORT void ABinderProcess_joinThreadPool(void);
// Serving from a process's own event loop. Not provided on this host: both
// return STATUS_INVALID_OPERATION, and setupPolling sets *fd (when not null)
// to -1; connections are served by the process's thread pool and by waiting
// callers' threads instead.
BINDER_HOST_EXPORT binder_status_t ABinderProcess_setupPolling(int* fd);
BINDER_HOST_EXPORT binder_status_t ABinderProcess_handlePolledCommands(void);

#ifdef __cplusplus
}  // extern "C"
#endif
