// Finding services by name.
//
// A process publishes a local object under an instance name; other processes
// get a reference to it by that name. On a Linux host each instance is one
// Unix domain socket in the directory named by BINDER_SOCKET_DIR (default
// $XDG_RUNTIME_DIR/binder, else /tmp/binder-<uid>); docs/services.md has the
// directory's rules, how names map to file names, and the settings.
// Thread-safe.
//
// A name cannot be used when it is empty or too long for a socket path in
// that directory; every byte of a usable name is allowed ('/' and ".." too:
// they never leave the directory).
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

// Publishes `binder`, a local object, under `instance` for the rest of the
// process's life (the runtime keeps a strong reference). Clients are served
// at once, without a thread pool. EX_NONE on success; EX_ILLEGAL_ARGUMENT
// for a null or remote binder or a name that cannot be used;
// EX_ILLEGAL_STATE when a live process already publishes the name, or the
// socket directory is unsafe or the socket cannot be made (one log line says
// why). A socket left by a process that died is replaced.
BINDER_HOST_EXPORT binder_exception_t AServiceManager_addService(AIBinder* binder,
                                                                 const char* instance);
// A new strong reference to the named service, or null at once when there is
// none (or the name cannot be used). While a returned proxy is alive every
// call gives the same binder; in the publishing process it is the local
// object itself.
BINDER_HOST_EXPORT AIBinder* AServiceManager_checkService(const char* instance);
// Like checkService, waiting up to 5 seconds for the service to start.
BINDER_HOST_EXPORT AIBinder* AServiceManager_getService(const char* instance);
// Waits until the service exists, then returns a new strong reference to it.
// The thread sleeps meanwhile (the directory is watched, not polled); the
// socket directory is created first if missing. Null only for a name that
// cannot be used or a socket directory that is unsafe or cannot be made.
BINDER_HOST_EXPORT AIBinder* AServiceManager_waitForService(const char* instance);
// True when a service of that name is published now and accepts clients.
BINDER_HOST_EXPORT bool AServiceManager_isDeclared(const char* instance);

#ifdef __cplusplus
}  // extern "C"
#endif
