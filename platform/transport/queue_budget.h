// The process-wide bound on one-way calls read and not yet run, across all
// connections: BINDER_MAX_QUEUED_BYTES_ALL (default 32 MiB) and
// BINDER_MAX_QUEUED_FDS_ALL (default 1024 descriptors). Each connection has
// its own bound too (BINDER_MAX_QUEUED_BYTES and its kin); this one keeps
// many connections from adding up to more than the process can hold.
//
// Beyond it, a connection that has one-way calls of its own queued stops
// reading its control socket until the process is below the bound again (or
// its own calls have run): back-pressure on its sender, nothing dropped. A
// connection with none queued still reads, so one peer's backlog never stops
// another's control messages; the bound is therefore passed by at most one
// message per such connection and per reading thread.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "base/mutex.h"

namespace binder_host {

// Told when the process is below the bound again.
class QueueBudgetWaiter {
  public:
    virtual void onQueueBudget() = 0;

  protected:
    ~QueueBudgetWaiter() = default;
};

class QueueBudget {
  public:
    static QueueBudget& instance();

    void add(size_t bytes, size_t fds) EXCLUDES(mMutex);
    // Counts out what add() counted in; wakes the waiters once below the
    // bound.
    void remove(size_t bytes, size_t fds) EXCLUDES(mMutex);
    // True when the process is at its bound: `waiter` is then told once it
    // is below it again. False (nothing kept) otherwise.
    bool waitIfOver(std::weak_ptr<QueueBudgetWaiter> waiter) EXCLUDES(mMutex);

  private:
    bool overLocked() const REQUIRES(mMutex);

    Mutex mMutex;
    size_t mBytes GUARDED_BY(mMutex) = 0;
    size_t mFds GUARDED_BY(mMutex) = 0;
    std::vector<std::weak_ptr<QueueBudgetWaiter>> mWaiters GUARDED_BY(mMutex);
};

}  // namespace binder_host
