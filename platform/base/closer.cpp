#include "base/closer.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "base/mutex.h"

namespace binder_host {
namespace {

thread_local int tDeferDepth = 0;

// How long the closer thread sleeps between batches while closes keep
// coming, and how many queued closes wake it at once. A serving thread thus
// makes no system call to hand over a close in the steady state.
constexpr auto kBatchInterval = std::chrono::milliseconds(10);
constexpr size_t kWakeAt = 64;
// Batches without work after which the closer sleeps until woken.
constexpr int kIdleBatches = 100;

class Closer {
  public:
    // False when the closer thread cannot run: the caller closes itself.
    bool defer(int fd) EXCLUDES(mMutex) {
        MutexLock lock(mMutex);
        if (!mStarted && !start()) return false;
        mQueue.push_back(fd);
        ++mQueued;
        if (mSleeping || mQueue.size() >= kWakeAt) mWake.notifyOne();
        return true;
    }

    void waitForAll() EXCLUDES(mMutex) {
        MutexLock lock(mMutex);
        if (!mStarted) return;
        const uint64_t target = mQueued;
        mWake.notifyOne();
        while (mClosed < target) mDone.wait(mMutex);
    }

  private:
    bool start() REQUIRES(mMutex) {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) return false;
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        const int rc = pthread_create(
                &thread, &attr, [](void* self) -> void* {
                    static_cast<Closer*>(self)->run();
                    return nullptr;
                },
                this);
        pthread_attr_destroy(&attr);
        if (rc != 0) return false;
        mStarted = true;
        return true;
    }

    void run() EXCLUDES(mMutex) {
        pthread_setname_np(pthread_self(), "binder:closer");
        std::vector<int> batch;
        int idle = 0;
        for (;;) {
            {
                MutexLock lock(mMutex);
                while (mQueue.empty()) {
                    if (idle >= kIdleBatches) {
                        mSleeping = true;
                        mWake.wait(mMutex);
                        mSleeping = false;
                        idle = 0;
                    } else {
                        mWake.waitUntil(mMutex, std::chrono::steady_clock::now() + kBatchInterval);
                        if (mQueue.empty()) ++idle;
                    }
                }
                batch.swap(mQueue);
            }
            idle = 0;
            for (int fd : batch) {
                const int saved = errno;
                ::close(fd);
                errno = saved;
            }
            {
                MutexLock lock(mMutex);
                mClosed += batch.size();
            }
            mDone.notifyAll();
            batch.clear();
        }
    }

    Mutex mMutex;
    CondVar mWake;
    CondVar mDone;
    std::vector<int> mQueue GUARDED_BY(mMutex);
    uint64_t mQueued GUARDED_BY(mMutex) = 0;
    uint64_t mClosed GUARDED_BY(mMutex) = 0;
    bool mStarted GUARDED_BY(mMutex) = false;
    bool mSleeping GUARDED_BY(mMutex) = false;
};

Closer& closer() {
    static auto* instance = new Closer;  // never destroyed: its thread outlives exit
    return *instance;
}

}  // namespace

void closeOwnedDescriptor(int fd) {
    if (fd < 0) return;
    if (tDeferDepth > 0 && closer().defer(fd)) return;
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

void deferClosesOnThisThread() { ++tDeferDepth; }

ScopedDeferredCloses::ScopedDeferredCloses() { ++tDeferDepth; }
ScopedDeferredCloses::~ScopedDeferredCloses() { --tDeferDepth; }

void waitForDeferredCloses() { closer().waitForAll(); }

}  // namespace binder_host
