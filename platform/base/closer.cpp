#include "base/closer.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <vector>

#include "base/mutex.h"
#include "base/sigpipe.h"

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
// Closes queued at most; with more, a second closer thread starts (up to
// kMaxThreads: a close that stalls holds up one of them), and beyond that
// the thread closes itself. Descriptors waiting to be closed stay bounded,
// and so does the closers' share of work when closes come faster than one
// thread can make them.
constexpr size_t kMaxQueued = 256;
constexpr int kMaxThreads = 4;

class Closer {
  public:
    // False when the closer cannot take it: the caller closes itself.
    bool defer(int fd) EXCLUDES(mMutex) {
        MutexLock lock(mMutex);
        if (mThreads == 0 || (queuedLocked() >= kMaxQueued && mWaiting == 0 &&
                              mThreads < kMaxThreads)) {
            if (!start() && mThreads == 0) return false;
        }
        if (queuedLocked() >= 2 * kMaxQueued) return false;
        mQueue.push_back(fd);
        ++mQueued;
        if (mSleeping > 0 || queuedLocked() >= kWakeAt) mWake.notifyOne();
        return true;
    }

    void waitForAll() EXCLUDES(mMutex) {
        MutexLock lock(mMutex);
        if (mThreads == 0) return;
        const uint64_t target = mQueued;
        mWake.notifyAll();
        ++mWaitingForAll;
        while (mClosed < target) mDone.wait(mMutex);
        --mWaitingForAll;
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
        ++mThreads;
        ++mWaiting;
        return true;
    }

    void run() EXCLUDES(mMutex) {
        pthread_setname_np(pthread_self(), "binder:closer");
        blockSigpipeOnThisThread();
        int fd = -1;
        int idle = 0;
        for (;;) {
            {
                MutexLock lock(mMutex);
                // The close made last is counted in the same hold of the
                // lock that takes the next one.
                if (fd >= 0) {
                    ++mClosed;
                    ++mWaiting;
                    fd = -1;
                    if (mWaitingForAll > 0) mDone.notifyAll();
                }
                while (queuedLocked() == 0) {
                    if (idle >= kIdleBatches) {
                        ++mSleeping;
                        mWake.wait(mMutex);
                        --mSleeping;
                        idle = 0;
                    } else {
                        mWake.waitUntil(mMutex, std::chrono::steady_clock::now() + kBatchInterval);
                        if (queuedLocked() == 0) ++idle;
                    }
                }
                fd = takeOneLocked();
                --mWaiting;
            }
            idle = 0;
            const int saved = errno;
            ::close(fd);
            errno = saved;
        }
    }

    // One close at a time, from the front: a close that stalls holds only
    // its own descriptor, and the other closers take the rest, so the queue
    // drains at the rate of all closer threads and what waits is the queue
    // (bounded) plus one descriptor per closer.
    int takeOneLocked() REQUIRES(mMutex) {
        const int fd = mQueue[mHead++];
        if (mHead == mQueue.size()) {
            mQueue.clear();
            mHead = 0;
        } else if (mHead >= kMaxQueued) {
            mQueue.erase(mQueue.begin(), mQueue.begin() + static_cast<std::ptrdiff_t>(mHead));
            mHead = 0;
        }
        if (mQueue.size() > mHead && mSleeping > 0) mWake.notifyOne();
        return fd;
    }
    size_t queuedLocked() const REQUIRES(mMutex) { return mQueue.size() - mHead; }

    Mutex mMutex;
    CondVar mWake;
    CondVar mDone;
    std::vector<int> mQueue GUARDED_BY(mMutex);  // [mHead, end) waits
    size_t mHead GUARDED_BY(mMutex) = 0;
    uint64_t mQueued GUARDED_BY(mMutex) = 0;
    uint64_t mClosed GUARDED_BY(mMutex) = 0;
    int mThreads GUARDED_BY(mMutex) = 0;
    int mWaiting GUARDED_BY(mMutex) = 0;   // closer threads not closing now
    int mSleeping GUARDED_BY(mMutex) = 0;  // of those, waiting until woken
    int mWaitingForAll GUARDED_BY(mMutex) = 0;  // callers of waitForAll()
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

void closeDescriptorLater(int fd) {
    if (fd < 0) return;
    if (closer().defer(fd)) return;
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

void deferClosesOnThisThread() { ++tDeferDepth; }

ScopedDeferredCloses::ScopedDeferredCloses() { ++tDeferDepth; }
ScopedDeferredCloses::~ScopedDeferredCloses() { --tDeferDepth; }

void waitForDeferredCloses() { closer().waitForAll(); }

}  // namespace binder_host
