// This side's call sockets of one session: the sockets its threads call on
// (session.h, "A call").
//
// A calling thread holds one socket for its whole call (acquire ... release).
// acquire() takes, in this order: the socket the thread used last on this
// pool when it is idle (one atomic exchange, the call path's case); any idle
// one; a new one while there are fewer than the limit, made by the factory
// one at a time; else it waits until a holder releases one or the pool
// closes. Nothing is allocated, and no lock is taken, unless a socket is
// made or a thread waits.
//
// Sockets are never removed: [0, count()) stay valid until the pool is
// destroyed, which deletes them. Once the owner's `ended` flag is set (the
// session died) nothing waits or grows any more; close(), called after
// setting it, wakes every waiter and shuts every socket, so that a thread
// blocked on one wakes (an idle socket is still handed out: shut, its call
// fails at once).
//
// Lock order: the growth lock, then whatever the factory takes (it makes no
// call into the pool), then the waiters' lock, a leaf.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <android/binder_status.h>

#include "base/mutex.h"
#include "transport/session_socket.h"

namespace binder_host {

class CallSocketPool {
  public:
    // Makes the socket at `index` with its other end given to the peer, or
    // returns null with *status set (the pool then makes no other this time).
    using Factory = std::function<SessionSocket*(uint32_t index, binder_status_t* status)>;

    // `ended` is the owner's, and outlives the pool.
    CallSocketPool(uint32_t limit, const std::atomic<bool>& ended, Factory factory);
    ~CallSocketPool();
    CallSocketPool(const CallSocketPool&) = delete;
    CallSocketPool& operator=(const CallSocketPool&) = delete;

    // A socket held by the caller, or null with *status: the factory's
    // STATUS_DEAD_OBJECT, or its other failures while no socket exists, or
    // STATUS_DEAD_OBJECT once closed.
    SessionSocket* acquire(binder_status_t* status) EXCLUDES(mGrowMutex, mWaitMutex);
    void release(SessionSocket* socket) EXCLUDES(mWaitMutex);

    // Adds a socket made by `make` for the next index, without the factory
    // (a test's own socketpair). False at the limit.
    bool add(const std::function<SessionSocket*(uint32_t index)>& make) EXCLUDES(mGrowMutex);

    // After `ended` was set: wakes every waiter and shuts every socket.
    void close() EXCLUDES(mWaitMutex);

    uint32_t count() const { return mCount.load(std::memory_order_acquire); }
    SessionSocket* at(uint32_t index) const {
        return mSockets[index].load(std::memory_order_acquire);
    }

  private:
    SessionSocket* tryIdle();
    SessionSocket* grow(binder_status_t* status) EXCLUDES(mGrowMutex);

    const uint32_t mLimit;
    const Factory mFactory;
    const uint64_t mSerial;  // tells pools apart in the threads' affinity
    std::unique_ptr<std::atomic<SessionSocket*>[]> mSockets;
    std::atomic<uint32_t> mCount{0};
    const std::atomic<bool>& mEnded;
    Mutex mGrowMutex;  // one new socket at a time
    Mutex mWaitMutex ACQUIRED_AFTER(mGrowMutex);
    CondVar mFreed;
    std::atomic<uint32_t> mWaiters{0};
};

}  // namespace binder_host
