/*
 * Keeps process-wide totals of queued bytes and descriptors; a caller that finds either at its
 * limit leaves a weak waiter, called back once remove brings both below.
 */
#include "transport/queue_budget.h"

#include <algorithm>

#include "transport/limits.h"

namespace binder_host {

QueueBudget& QueueBudget::instance() {
    static auto* budget = new QueueBudget;  // never destroyed: pool threads outlive exit
    return *budget;
}

bool QueueBudget::overLocked() const {
    const TransportLimits& limits = transportLimits();
    return mBytes >= limits.maxQueuedBytesAll || mFds >= limits.maxQueuedFdsAll;
}

void QueueBudget::add(size_t bytes, size_t fds) {
    MutexLock lock(mMutex);
    mBytes += bytes;
    mFds += fds;
}

void QueueBudget::remove(size_t bytes, size_t fds) {
    std::vector<std::weak_ptr<QueueBudgetWaiter>> woken;
    {
        MutexLock lock(mMutex);
        // Clamped, so removing more than is counted gives 0 instead of wrapping.
        mBytes -= std::min(bytes, mBytes);
        mFds -= std::min(fds, mFds);
        if (mWaiters.empty() || overLocked()) return;
        woken.swap(mWaiters);
    }
    // Runs without mMutex, so a callback may call add or waitIfOver again.
    for (auto& weak : woken) {
        if (auto waiter = weak.lock()) waiter->onQueueBudget();
    }
}

bool QueueBudget::waitIfOver(std::weak_ptr<QueueBudgetWaiter> waiter) {
    MutexLock lock(mMutex);
    // Checked and queued under one lock, or a remove in between would leave the waiter unwoken.
    if (!overLocked()) return false;
    mWaiters.push_back(std::move(waiter));
    return true;
}

}  // namespace binder_host
