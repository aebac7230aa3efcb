#include "transport/oneway_backlog.h"

#include <algorithm>

namespace binder_host {

void OnewayBacklog::added(size_t bytes, size_t fds) {
    {
        MutexLock lock(mMutex);
        mBytes += bytes;
        mFds += fds;
        ++mCalls;
    }
    if (mCounted) QueueBudget::instance().add(bytes, fds);
}

bool OnewayBacklog::overBudget(const std::weak_ptr<QueueBudgetWaiter>& waiter) {
    MutexLock lock(mMutex);
    if (withinOwnBound()) {
        // The process's bound holds back only connections with calls of
        // their own queued, so that it is theirs that drain first.
        if (mCalls == 0 || !mCounted || !QueueBudget::instance().waitIfOver(waiter)) return false;
        mParkedAll = true;
        return true;
    }
    mParked = true;
    return true;
}

bool OnewayBacklog::done(size_t bytes, size_t fds) {
    bool resume = false;
    {
        MutexLock lock(mMutex);
        mBytes -= std::min(bytes, mBytes);
        mFds -= std::min(fds, mFds);
        mCalls -= std::min<size_t>(1, mCalls);
        if (mParked && withinOwnBound()) {
            mParked = false;
            resume = true;
        }
        // With none of its own left it reads again whatever the process's
        // count.
        if (mParkedAll && mCalls == 0) {
            mParkedAll = false;
            resume = true;
        }
    }
    if (mCounted) QueueBudget::instance().remove(bytes, fds);
    return resume;
}

bool OnewayBacklog::budgetFreed() {
    MutexLock lock(mMutex);
    if (!mParkedAll) return false;
    mParkedAll = false;
    return true;
}

size_t OnewayBacklog::queuedCalls() const {
    MutexLock lock(mMutex);
    return mCalls;
}

}  // namespace binder_host
