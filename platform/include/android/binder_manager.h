// Finding services by name.
//
// A process publishes a local object under an instance name; other processes
// get a reference to it by that name. On a Linux host each instance is one
// Unix domain socket in the directory named by BINDER_SOCKET_DIR (default
// $XDG_RUNTIME_DIR/binder, else /tmp/binder-<uid>). Thread-safe.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

// Publishes `binder`, a local object, under `instance`. EX_NONE on success;
// EX_ILLEGAL_ARGUMENT for a null binder or a name that cannot be used;
// EX_ILLEGAL_STATE when a live service already holds the name or the socket
// cannot be made.
BINDER_HOST_EXPORT binder_exception_t AServiceManager_addService(AIBinder* binder,
                                                                 const char* instance);
// A new strong reference to the named service, or null at once when there is
// none.
BINDER_HOST_EXPORT AIBinder* AServiceManager_checkService(const char* instance);
// Like checkService, waiting a short while (a few seconds) for the service to
// start.
BINDER_HOST_EXPORT AIBinder* AServiceManager_getService(const char* instance);
// Waits until the service exists, then returns a new strong reference to it.
// Null only for a name that cannot be used.
BINDER_HOST_EXPORT AIBinder* AServiceManager_waitForService(const char* instance);
// True when a service of that name is published now.
BINDER_HOST_EXPORT bool AServiceManager_isDeclared(const char* instance);

#ifdef __cplusplus
}  // extern "C"
#endif
