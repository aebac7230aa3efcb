// The one-way calls a session read from its primary and has not run yet, and
// the back-pressure they put on reading it (session.h, oneway.h,
// queue_budget.h).
//
// Beyond the session's own bound (BINDER_MAX_QUEUED_BYTES, _FDS, _ONEWAY)
// the primary is not read until its calls drain below it. At the process's
// bound (queue_budget.h) a session with calls of its own queued is not read
// either, until the process is below it again or its own calls have all run;
// one with none queued still reads. The session is told when to read again;
// nothing is dropped.
#pragma once

#include <cstddef>
#include <memory>

#include "base/mutex.h"
#include "transport/limits.h"
#include "transport/queue_budget.h"

namespace binder_host {

class OnewayBacklog {
  public:
    // `counted`: the calls count against the process's bound too (a pooled
    // session).
    OnewayBacklog(const TransportLimits& limits, bool counted)
        : mLimits(limits), mCounted(counted) {}
    OnewayBacklog(const OnewayBacklog&) = delete;
    OnewayBacklog& operator=(const OnewayBacklog&) = delete;

    // A call of `bytes` and `fds` was read.
    void added(size_t bytes, size_t fds) EXCLUDES(mMutex);
    // Whether the primary must not be read now; `waiter` is then told by the
    // process's bound (onQueueBudget) when that bound held it back.
    bool overBudget(const std::weak_ptr<QueueBudgetWaiter>& waiter) EXCLUDES(mMutex);
    // A call read by added() has run. True when the primary, held back,
    // may be read again.
    bool done(size_t bytes, size_t fds) EXCLUDES(mMutex);
    // The process went below its bound. True when the primary, held back
    // by it, may be read again.
    bool budgetFreed() EXCLUDES(mMutex);

    size_t queuedCalls() const EXCLUDES(mMutex);

  private:
    bool withinOwnBound() const REQUIRES(mMutex) {
        return mBytes < mLimits.maxQueuedBytes && mFds < mLimits.maxQueuedFds &&
               mCalls < mLimits.maxQueuedOneway;
    }

    const TransportLimits& mLimits;
    const bool mCounted;
    mutable Mutex mMutex;
    size_t mBytes GUARDED_BY(mMutex) = 0;
    size_t mFds GUARDED_BY(mMutex) = 0;
    size_t mCalls GUARDED_BY(mMutex) = 0;
    bool mParked GUARDED_BY(mMutex) = false;     // held back by its own bound
    bool mParkedAll GUARDED_BY(mMutex) = false;  // held back by the process's
};

}  // namespace binder_host
