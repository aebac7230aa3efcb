// The calling identity of the transaction that the current thread serves.

#include <unistd.h>

#include "objects/binder_impl.h"

namespace {

// Per thread: a transport thread serves one transaction at a time, and a
// nested dispatch (a call back into this process) stacks its own identity.
thread_local bool tHasIdentity = false;
thread_local binder_host::CallingIdentity tIdentity{};

}  // namespace

namespace binder_host {

ScopedCallingIdentity::ScopedCallingIdentity(CallingIdentity identity)
    : mHadPrevious(tHasIdentity), mPrevious(tIdentity) {
    tHasIdentity = true;
    tIdentity = identity;
}

ScopedCallingIdentity::~ScopedCallingIdentity() {
    tHasIdentity = mHadPrevious;
    tIdentity = mPrevious;
}

}  // namespace binder_host

uid_t AIBinder_getCallingUid(void) { return tHasIdentity ? tIdentity.uid : getuid(); }

pid_t AIBinder_getCallingPid(void) { return tHasIdentity ? tIdentity.pid : getpid(); }
