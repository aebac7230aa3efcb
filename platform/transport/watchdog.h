// A bound on a wait for a peer: a thread that ends a session once its time
// is up, which makes every call waiting on it return at once
// (STATUS_DEAD_OBJECT), whatever the peer does.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/mutex.h"
#include "transport/session.h"

namespace binder_host {

class SessionWatchdog {
  public:
    // Starts watching; started() is false when no thread could be had.
    SessionWatchdog(std::chrono::milliseconds limit, std::shared_ptr<Session> session);
    // Stops watching, unless the time is already up.
    ~SessionWatchdog();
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
