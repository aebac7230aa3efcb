// A mutex, its scoped lock and a condition variable, annotated for Clang's
// thread-safety analysis (base/thread_annotations.h). They are thin wrappers
// of the standard ones and cost nothing more.
//
//   Mutex mMutex;
//   bool mReady GUARDED_BY(mMutex) = false;
//   CondVar mChanged;
//
//   MutexLock lock(mMutex);
//   while (!mReady) mChanged.wait(mMutex);
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace binder_host {

class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mMutex.lock(); }
    void unlock() RELEASE() { mMutex.unlock(); }
    bool tryLock() TRY_ACQUIRE(true) { return mMutex.try_lock(); }

  private:
    friend class CondVar;
    std::mutex mMutex;
};

// Holds a Mutex for its scope; unlock() and lock() let a scope give it up
// for a while (around a call that must run without it).
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mMutex(mutex) { mMutex.lock(); }
    ~MutexLock() RELEASE() {
        if (mLocked) mMutex.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() RELEASE() {
        mMutex.unlock();
        mLocked = false;
    }
    void lock() ACQUIRE() {
        mMutex.lock();
        mLocked = true;
    }

  private:
    Mutex& mMutex;
    bool mLocked = true;
};

// Waits on a Mutex that the caller holds; the mutex is held again when a
// wait returns, whether it was notified, timed out or woke spuriously.
class CondVar {
  public:
    void wait(Mutex& mutex) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.mMutex, std::adopt_lock);
        mCv.wait(lock);
        lock.release();
    }
    // False when `deadline` passed.
    template <class Clock, class Duration>
    bool waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
            REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.mMutex, std::adopt_lock);
        const bool notified = mCv.wait_until(lock, deadline) == std::cv_status::no_timeout;
        lock.release();
        return notified;
    }
    void notifyOne() { mCv.notify_one(); }
    void notifyAll() { mCv.notify_all(); }

  private:
    std::condition_variable mCv;
};

}  // namespace binder_host
