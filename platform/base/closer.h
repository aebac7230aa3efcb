// Closing descriptors off the threads that serve calls.
//
// The last close of some descriptors waits: a socket with a long linger
// time, a terminal with output to drain, a file on a slow file system. A
// peer can send such a descriptor, and the runtime closes the descriptors of
// every parcel it deletes, so on a thread that serves calls such a close
// would stall everything that thread serves. Those threads therefore hand
// their closes to a closer thread, which closes them within about 10 ms (at
// once when many are queued). The queue is bounded: when it is full a
// second closer starts, up to four (a close that stalls holds one), and
// beyond that the serving thread closes itself. Each closer takes one
// descriptor at a time, so a close that stalls holds up only itself and the
// queue drains at the rate of all closers: the descriptors waiting are at
// most the queue's bound (512) plus one per closer. Every other thread
// closes at once.
//
// A close never fails visibly: on Linux a descriptor is released whatever
// close() returns, so it is not retried.
#pragma once

namespace binder_host {

// Closes `fd` (ignored when negative): deferred on a thread that defers its
// closes, at once otherwise (and when no closer thread can be started).
void closeOwnedDescriptor(int fd);

// Closes `fd` on the closer thread whatever the calling thread (at once when
// the closer cannot take it): for the descriptors of the transport's own
// copies, which no one waits to see closed.
void closeDescriptorLater(int fd);

// The calling thread defers its closes from now on, for the rest of its
// life: for the process pool's threads.
void deferClosesOnThisThread();

// Defers the calling thread's closes for the guard's scope (nests): for a
// thread that runs a call a peer made, outside the pool.
class ScopedDeferredCloses {
  public:
    ScopedDeferredCloses();
    ~ScopedDeferredCloses();
    ScopedDeferredCloses(const ScopedDeferredCloses&) = delete;
    ScopedDeferredCloses& operator=(const ScopedDeferredCloses&) = delete;
};

// Returns once every close deferred before the call has run. For tests
// that count descriptors.
void waitForDeferredCloses();

}  // namespace binder_host
