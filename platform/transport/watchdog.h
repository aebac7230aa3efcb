// A bound on a wait for a peer: a thread that ends a session once its time
// is up, which makes every call waiting on it return at once
// (STATUS_DEAD_OBJECT), whatever the peer does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "transport/session.h"

namespace binder_host {

class SessionWatchdog {
  public:
    // Starts watching; started() is false when no thread could be had.
    SessionWatchdog(std::chrono::milliseconds limit, std::shared_ptr<Session> session) {
        try {
            mThread = std::thread([this, limit, session = std::move(session)] {
                std::unique_lock<std::mutex> lock(mMutex);
                if (!mChanged.wait_for(lock, limit, [this] { return mDone; })) {
                    mFired.store(true);
                    lock.unlock();
                    session->close();
                }
            });
        } catch (const std::exception&) {
        }
    }
    // Stops watching, unless the time is already up.
    ~SessionWatchdog() {
        if (!mThread.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mDone = true;
        }
        mChanged.notify_all();
        mThread.join();
    }
    SessionWatchdog(const SessionWatchdog&) = delete;
    SessionWatchdog& operator=(const SessionWatchdog&) = delete;

    bool started() const { return mThread.joinable(); }
    // The time ran out and the session was closed.
    bool fired() const { return mFired.load(); }

  private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mDone = false;  // guarded by mMutex
    std::atomic<bool> mFired{false};
    std::thread mThread;
};

}  // namespace binder_host
