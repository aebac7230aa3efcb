// Each peer's share of the process pool's threads.
//
// A pool thread that serves a socket of a session holds a thread for that
// session's peer process (and its user) until it gives the socket back,
// including the time it waits inside a call for the peer's answer to a
// callback nested in it. So a peer whose calls, or whose callbacks, never
// answer holds threads; without a bound it would hold them all and shut
// every other client out.
//
// The bound (share = BINDER_PEER_THREADS, by default half the pool or the
// pool less four threads, whichever is more):
// - a process that holds no thread always gets one (when one is free);
// - a process that holds some gets another only while it holds fewer than
//   the share, its user (every process of that uid) fewer than the share,
//   and all holders together leave a quarter of the pool (at least one
//   thread) free for processes that hold none.
// A socket refused its thread is not read: it waits, in the order it was
// refused, until a thread of its peer or its user comes free, and is then
// served by the pool (nothing is dropped; the sender waits). So one process,
// or a few of one user, never take the whole pool, whatever they send.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "objects/binder_impl.h"
#include "transport/process_pool.h"

namespace binder_host {

class PeerShares {
  public:
    static PeerShares& instance();

    // Takes a thread for `peer` when its share allows; otherwise the
    // socket `socket` of `client` waits and false is returned: it is handed
    // to the pool again (onReadable) once the peer's share allows.
    bool take(CallingIdentity peer, const std::weak_ptr<PoolClient>& client, uint32_t socket)
            EXCLUDES(mMutex);
    // Gives back a thread that take() gave.
    void give(CallingIdentity peer) EXCLUDES(mMutex);

    // The share of one process and of one user, in threads (at least 1).
    static uint32_t share();

    // Whether a socket waits for its peer's share: a thread that serves a
    // socket then gives it back at the end of its turn rather than linger
    // on it, so that its peer's sockets take turns.
    bool anyWaiting() const { return mAnyWaiting.load(std::memory_order_relaxed); }

  private:
    struct Holder {
        uid_t uid;
        pid_t pid;
        uint32_t threads;
    };
    struct Waiting {
        CallingIdentity peer;
        std::weak_ptr<PoolClient> client;
        uint32_t socket;
    };

    bool allowsLocked(CallingIdentity peer) const REQUIRES(mMutex);
    uint32_t heldByPidLocked(pid_t pid) const REQUIRES(mMutex);
    uint32_t heldByUidLocked(uid_t uid) const REQUIRES(mMutex);

    mutable Mutex mMutex;
    std::vector<Holder> mHolders GUARDED_BY(mMutex);  // processes holding threads now
    std::vector<Waiting> mWaiting GUARDED_BY(mMutex);  // oldest first
    uint32_t mHeld GUARDED_BY(mMutex) = 0;
    std::atomic<bool> mAnyWaiting{false};  // !mWaiting.empty()
};

}  // namespace binder_host
