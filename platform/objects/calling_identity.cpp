// The calling identity of the transaction that the current thread serves.

#include <unistd.h>

#include "objects/binder_impl.h"

namespace {

// Per thread: a transport thread serves one transaction at a time, and a
// nested dispatch (a call back into this process) stacks its own identity.
thread_local binder_host::ScopedCallingIdentity::Frame tFrame;

}  // namespace

namespace binder_host {

ScopedCallingIdentity::ScopedCallingIdentity(CallingIdentity identity, int64_t handle,
                                             uint32_t callId)
    : mPrevious(tFrame) {
    tFrame = {true, true, identity, handle, callId};
}

ScopedCallingIdentity::~ScopedCallingIdentity() { tFrame = mPrevious; }

bool takeDelivery(CallingIdentity* caller, int64_t* handle, uint32_t* callId) {
    if (!tFrame.delivering) return false;
    tFrame.delivering = false;
    *caller = tFrame.identity;
    *handle = tFrame.handle;
    *callId = tFrame.callId;
    return true;
}

}  // namespace binder_host

uid_t AIBinder_getCallingUid(void) { return tFrame.set ? tFrame.identity.uid : getuid(); }

pid_t AIBinder_getCallingPid(void) { return tFrame.set ? tFrame.identity.pid : getpid(); }
