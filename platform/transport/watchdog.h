// A bound on a wait for a peer: a thread that ends a session once its time
// is up, which makes every call waiting on it return at once
// (STATUS_DEAD_OBJECT), whatever the peer does.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>

#include "base/mutex.h"
#include "transport/session.h"

namespace binder_host {

class SessionWatchdog {
  public:
    // Starts watching; started() is false when no thread could be had.
    SessionWatchdog(std::chrono::milliseconds limit, std::shared_ptr<Session> session) {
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
    // Stops watching, unless the time is already up.
    ~SessionWatchdog() {
        if (!mThread.joinable()) return;
        {
            MutexLock lock(mMutex);
            mDone = true;
        }
        mChanged.notifyAll();
        mThread.join();
    }
    SessionWatchdog(const SessionWatchdog&) = delete;
    SessionWatchdog& operator=(const SessionWatchdog&) = delete;

    bool started() const { return mThread.joinable(); }
    // The time ran out and the session was closed.
    bool fired() const { return mFired.load(); }

  private:
    Mutex mMutex;
    CondVar mChanged;
    bool mDone GUARDED_BY(mMutex) = false;
    std::atomic<bool> mFired{false};
    std::thread mThread;
};

}  // namespace binder_host
