// Keeping SIGPIPE from killing the process because of the runtime.
//
// A write to a pipe or socket whose reader is gone raises SIGPIPE in the
// writing thread, and its default action ends the process. The runtime never
// changes the process-wide disposition (that is the application's), so it
// keeps the signal blocked instead, in the mask of each thread while that
// thread works for the runtime: such a write then fails with EPIPE and the
// signal stays pending on the thread, where the runtime takes it back with
// sigtimedwait before the thread's mask is restored.
//
// - The runtime's own threads (the process pool, the closers, the accepting
//   threads) block it for their whole life.
// - A thread the runtime does not own blocks it for the time it runs a call
//   a peer made (a call nested in one of its own, a dump hook, a shell
//   command, on a thread that joined the pool) and for the runtime's own
//   writes to descriptors it did not make (log and trace lines).
// Sends on sockets use MSG_NOSIGNAL as well.
#pragma once

namespace binder_host {

// Blocks SIGPIPE in the calling thread for the rest of its life: for
// threads that the runtime starts.
void blockSigpipeOnThisThread();

// Blocks SIGPIPE in the calling thread for the guard's scope (nests, and
// costs nothing on a thread that blocks it for life). On leaving, a SIGPIPE
// raised meanwhile is taken back and the thread's mask is restored as it was.
class ScopedSigpipeBlock {
  public:
    ScopedSigpipeBlock();
    ~ScopedSigpipeBlock();
    ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
    ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

  private:
    bool mBlocked = false;  // this guard blocked it, so it restores the mask
};

}  // namespace binder_host
