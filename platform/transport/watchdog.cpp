#include "transport/watchdog.h"

#include <exception>

namespace binder_host {

// Out of line so that the thread's closure type has no linkage: an inline
// constructor would give its std::thread state vague linkage, exported.
SessionWatchdog::SessionWatchdog(std::chrono::milliseconds limit,
                                 std::shared_ptr<Session> session) {
    try {
        mThread = std::thread([this, limit, session = std::move(session)] {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            MutexLock lock(mMutex);
            while (!mDone) {
                if (!mChanged.waitUntil(mMutex, deadline) && !mDone) {
                    mFired.store(true);
                    lock.unlock();
                    session->close();
                    return;
                }
            }
        });
    } catch (const std::exception&) {
    }
}

SessionWatchdog::~SessionWatchdog() {
    if (!mThread.joinable()) return;
    {
        MutexLock lock(mMutex);
        mDone = true;
    }
    mChanged.notifyAll();
    mThread.join();
}

}  // namespace binder_host
