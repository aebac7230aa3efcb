// A dump hook's output on its way to a caller in another process.
//
// The caller sends a descriptor for the dump, and it may never read it (or
// keep it open in a process that never reads it): a hook that wrote into it
// straight would then wait in write() for ever, holding the thread that
// serves it, even after the caller's connection is gone. So the hook writes
// into a pipe of the runtime's, and a relay thread copies what comes out of
// it to the caller's descriptor, waiting for room with poll() and writing at
// most PIPE_BUF bytes once there is room. The relay stops, and closes the
// pipe so that the hook's next write fails with EPIPE, when the caller's
// descriptor fails or when the caller's connection has ended. The dump
// answers once the relay has passed everything on (or stopped), so the
// caller finds the whole dump in its descriptor before the reply, as when
// the hook writes into it itself.
#pragma once

#include <android/binder_status.h>

#include <functional>

namespace binder_host {

// Runs `hook` with a descriptor to write the dump into and returns its
// result; the output reaches `callerFd` through the relay above while
// `callerConnected` holds (it is asked from the relay's thread). Without a
// pipe or a thread the hook writes into `callerFd` itself.
binder_status_t relayDump(int callerFd, const std::function<bool()>& callerConnected,
                          const std::function<binder_status_t(int fd)>& hook);

}  // namespace binder_host
