// The process's thread pool: the threads that serve incoming calls on every
// connection of the process, at most maxPoolThreads() of them (15 unless
// set; ABinderProcess_setThreadPoolMaxThreadCount), plus each thread that
// joins with ABinderProcess_joinThreadPool.
//
// Idle sockets cost no thread: the pool watches them in one epoll set,
// one-shot, so that one thread wakes per socket that turns readable and
// owns it until it gives it back (rearm) or drops it (unwatch). While a
// thread owns it the socket is out of the set, so that the set costs the
// calls on it nothing. The thread
// that serves a socket keeps reading it while calls keep coming (the
// session's receive timeout), so back-to-back calls cost no epoll wait.
// Work that is not a socket (one-way calls to run, see oneway.h) is posted
// and run by the next free thread.
//
// Threads are made on demand: whenever a thread takes a socket or a work
// item and no other thread is left waiting, one more is started, up to the
// limit. Calls beyond the pool wait in their sockets. A thread that cannot
// be started is logged (rate-limited) and the work waits for a free thread;
// nothing aborts.
//
// Deadlines: a watched socket may have one, after which its client's
// onDeadline runs (the session closes a connection whose partial message
// was not completed in time).
#pragma once

#include <sys/epoll.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "transport/unique_fd.h"

namespace binder_host {

// What a watched socket belongs to (a session). The pool holds it weakly:
// once the client is gone its events are dropped.
class PoolClient {
  public:
    // `socket` turned readable (or hung up). The calling pool thread owns it
    // until it calls rearm() or unwatch() for its token.
    virtual void onReadable(uint32_t socket) = 0;
    // The deadline set for `socket` passed.
    virtual void onDeadline(uint32_t socket) = 0;

  protected:
    ~PoolClient() = default;
};

// A piece of work for a pool thread; each object is queued at most once at
// a time, and its owner keeps it alive until it ran.
class PoolWork {
  public:
    virtual void run() = 0;

  protected:
    ~PoolWork() = default;

  private:
    friend class ProcessPool;
    PoolWork* mNext = nullptr;
};

class ProcessPool {
  public:
    using Token = uint64_t;  // 0 is no token

    static ProcessPool& instance();

    // Starts watching `fd` for input: once it turns readable, a pool thread
    // calls client->onReadable(socket). The socket's token is stored in
    // *token before the socket is armed, so the thread that serves it (which
    // may run before watch returns) finds it there to rearm or unwatch it;
    // false, and *token 0, when the socket cannot be watched.
    bool watch(std::weak_ptr<PoolClient> client, uint32_t socket, int fd, Token* token)
            EXCLUDES(mMutex);
    // Watches again a socket that onReadable had (and clears its deadline).
    void rearm(Token token, int fd) EXCLUDES(mMutex);
    // Stops watching; an event already taken for it is dropped. `fd` must
    // still be open.
    void unwatch(Token token, int fd) EXCLUDES(mMutex);
    // Calls client->onDeadline(socket) at `when` unless the socket is
    // rearmed or unwatched first.
    void setDeadline(Token token, std::chrono::steady_clock::time_point when) EXCLUDES(mMutex);

    // Runs work->run() on a pool thread.
    void post(PoolWork* work) EXCLUDES(mMutex);

    // ABinderProcess_setThreadPoolMaxThreadCount: false once the pool was
    // started, or for 0.
    bool setMaxThreads(uint32_t threads) EXCLUDES(mMutex);
    // ABinderProcess_startThreadPool: from now on the process serves the
    // connections it made too (session.h). Idempotent; true the first time.
    bool start() EXCLUDES(mMutex);
    bool started() const EXCLUDES(mMutex);
    // ABinderProcess_joinThreadPool: the caller serves until the process
    // ends.
    [[noreturn]] void join();

    // The pool as the calls query reports it.
    struct Stats {
        uint32_t threads = 0;  // started by the pool, and joined
        uint32_t idle = 0;     // waiting for work
        uint32_t limit = 0;    // the most the pool starts
        bool started = false;
    };
    Stats stats() const EXCLUDES(mMutex);

    // Threads the pool may have: its limit plus those that joined.
    uint32_t capacity() const;

    // Whether work waits for a thread: no thread of the pool waits for
    // events and a socket or a work item is ready. A thread that serves a
    // socket then gives it back at the end of its turn (a few calls, see
    // session.cpp) instead of reading on, so that the pool serves ready
    // sockets in the order they turned ready.
    bool othersWaiting() const;

  private:
    struct Slot {
        std::weak_ptr<PoolClient> client;
        uint32_t socket = 0;
        uint32_t generation = 0;
        bool live = false;
        int fd = -1;
        bool inEpoll = false;  // a thread that serves it took it out
        bool hasDeadline = false;
        std::chrono::steady_clock::time_point deadline{};
    };

    ProcessPool();
    bool ensureEpollLocked() REQUIRES(mMutex);
    // Starts one more thread when none is left waiting (below the limit).
    void spareThreadLocked() REQUIRES(mMutex);
    void threadMain(bool joined) EXCLUDES(mMutex);
    // epoll_wait for one event with `timeout` (ms, -1: none), trimming the
    // thread's parcels on the way once it has been idle for long; returns
    // what epoll_wait returned (0 when `timeout` passed).
    static int waitIdle(int epoll, int timeout, epoll_event* event);
    int nextTimeoutLocked() const REQUIRES(mMutex);
    void runDeadlines() EXCLUDES(mMutex);
    void wakeForWorkLocked() REQUIRES(mMutex);
    void setIdleLocked(uint32_t idle) REQUIRES(mMutex);

    mutable Mutex mMutex;
    UniqueFd mEpoll GUARDED_BY(mMutex);
    UniqueFd mWake GUARDED_BY(mMutex);  // eventfd: work is queued
    std::vector<Slot> mSlots GUARDED_BY(mMutex);
    std::vector<uint32_t> mFreeSlots GUARDED_BY(mMutex);
    PoolWork* mWorkHead GUARDED_BY(mMutex) = nullptr;
    PoolWork* mWorkTail GUARDED_BY(mMutex) = nullptr;
    uint32_t mThreads GUARDED_BY(mMutex) = 0;  // started by the pool
    uint32_t mJoined GUARDED_BY(mMutex) = 0;   // joined by their callers
    uint32_t mIdle GUARDED_BY(mMutex) = 0;     // waiting in epoll_wait
    // Copies for othersWaiting() and capacity(), read without the mutex.
    std::atomic<uint32_t> mIdleNow{0};
    std::atomic<uint32_t> mJoinedNow{0};
    std::atomic<int> mEpollFd{-1};
    uint32_t mDeadlines GUARDED_BY(mMutex) = 0;
    bool mStarted GUARDED_BY(mMutex) = false;
};

}  // namespace binder_host
