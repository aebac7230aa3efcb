#include "transport/process_pool.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "base/closer.h"
#include "base/sigpipe.h"
#include "parcel/parcel_impl.h"
#include "transport/limits.h"
#include "transport/log.h"
#include "transport/scheduling.h"

namespace binder_host {
namespace {

// The eventfd's epoll entry carries this token; socket tokens are
// (slot + 1) << 32 | generation, never this.
constexpr ProcessPool::Token kWakeToken = 1;

// How long a pool thread without work keeps the parcels it holds for reuse.
constexpr int kIdleTrimMs = 2000;

ProcessPool::Token makeToken(uint32_t slot, uint32_t generation) {
    return (static_cast<uint64_t>(slot) + 1) << 32 | generation;
}
bool splitToken(ProcessPool::Token token, uint32_t* slot, uint32_t* generation) {
    if ((token >> 32) == 0) return false;
    *slot = static_cast<uint32_t>((token >> 32) - 1);
    *generation = static_cast<uint32_t>(token);
    return true;
}

bool armFd(int epoll, int op, int fd, ProcessPool::Token token) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = token;
    return ::epoll_ctl(epoll, op, fd, &ev) == 0;
}

}  // namespace

ProcessPool& ProcessPool::instance() {
    static auto* pool = new ProcessPool;  // never destroyed: its threads outlive exit
    return *pool;
}

ProcessPool::ProcessPool() = default;

bool ProcessPool::ensureEpollLocked() {
    if (mEpoll.valid()) return true;
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll.valid() || !wake.valid()) {
        logLimited(LogKind::kThreads,
                   std::string("cannot set up the thread pool: ") + std::strerror(errno));
        return false;
    }
    // The work queue's wake-up is one-shot too: the thread that takes it
    // rearms it when more work is left, so one thread wakes per item.
    if (!armFd(epoll.get(), EPOLL_CTL_ADD, wake.get(), kWakeToken)) return false;
    mEpoll = std::move(epoll);
    mWake = std::move(wake);
    mEpollFd.store(mEpoll.get(), std::memory_order_release);
    return true;
}

bool ProcessPool::watch(std::weak_ptr<PoolClient> client, uint32_t socket, int fd, Token* token) {
    MutexLock lock(mMutex);
    *token = 0;
    if (!ensureEpollLocked()) return false;
    uint32_t index;
    if (!mFreeSlots.empty()) {
        index = mFreeSlots.back();
        mFreeSlots.pop_back();
    } else {
        index = static_cast<uint32_t>(mSlots.size());
        mSlots.emplace_back();
    }
    Slot& slot = mSlots[index];
    slot.client = std::move(client);
    slot.socket = socket;
    slot.live = true;
    slot.hasDeadline = false;
    slot.fd = fd;
    // Stored before the socket is armed: its serving thread takes this
    // mutex after epoll_wait, so it sees the token.
    *token = makeToken(index, slot.generation);
    if (!armFd(mEpoll.get(), EPOLL_CTL_ADD, fd, *token)) {
        *token = 0;
        slot = Slot{std::weak_ptr<PoolClient>(), 0, slot.generation + 1};
        mFreeSlots.push_back(index);
        return false;
    }
    slot.inEpoll = true;
    spareThreadLocked();
    return true;
}

void ProcessPool::rearm(Token token, int fd) {
    uint32_t index, generation;
    if (!splitToken(token, &index, &generation)) return;
    MutexLock lock(mMutex);
    if (index >= mSlots.size() || mSlots[index].generation != generation) return;
    Slot& slot = mSlots[index];
    if (slot.hasDeadline) {
        slot.hasDeadline = false;
        --mDeadlines;
    }
    if (!slot.inEpoll) slot.inEpoll = armFd(mEpoll.get(), EPOLL_CTL_ADD, fd, token);
}

void ProcessPool::unwatch(Token token, int fd) {
    uint32_t index, generation;
    if (!splitToken(token, &index, &generation)) return;
    MutexLock lock(mMutex);
    if (index >= mSlots.size() || mSlots[index].generation != generation) return;
    Slot& slot = mSlots[index];
    if (slot.inEpoll) ::epoll_ctl(mEpoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    if (slot.hasDeadline) --mDeadlines;
    slot = Slot{std::weak_ptr<PoolClient>(), 0, generation + 1};
    mFreeSlots.push_back(index);
}

void ProcessPool::setDeadline(Token token, std::chrono::steady_clock::time_point when) {
    uint32_t index, generation;
    if (!splitToken(token, &index, &generation)) return;
    MutexLock lock(mMutex);
    if (index >= mSlots.size() || mSlots[index].generation != generation) return;
    Slot& slot = mSlots[index];
    if (!slot.hasDeadline) ++mDeadlines;
    slot.hasDeadline = true;
    slot.deadline = when;
    // A thread waiting without a timeout wakes to take the new deadline
    // into its own.
    wakeForWorkLocked();
}

void ProcessPool::wakeForWorkLocked() {
    const uint64_t one = 1;
    if (mWake.valid()) (void)!::write(mWake.get(), &one, sizeof one);
}

void ProcessPool::post(PoolWork* work) {
    MutexLock lock(mMutex);
    if (!ensureEpollLocked()) {
        lock.unlock();
        work->run();  // no pool can be had: run it here rather than lose it
        return;
    }
    work->mNext = nullptr;
    if (mWorkTail != nullptr) {
        mWorkTail->mNext = work;
    } else {
        mWorkHead = work;
    }
    mWorkTail = work;
    wakeForWorkLocked();
    spareThreadLocked();
}

bool ProcessPool::setMaxThreads(uint32_t threads) {
    MutexLock lock(mMutex);
    if (mStarted || threads == 0) return false;
    return setMaxPoolThreads(threads);
}

bool ProcessPool::start() {
    MutexLock lock(mMutex);
    if (mStarted) return false;
    mStarted = true;
    if (ensureEpollLocked()) spareThreadLocked();
    return true;
}

bool ProcessPool::started() const {
    MutexLock lock(mMutex);
    return mStarted;
}

ProcessPool::Stats ProcessPool::stats() const {
    MutexLock lock(mMutex);
    return {mThreads + mJoined, mIdle, maxPoolThreads(), mStarted};
}

uint32_t ProcessPool::capacity() const {
    return maxPoolThreads() + mJoinedNow.load(std::memory_order_relaxed);
}

bool ProcessPool::othersWaiting() const {
    if (mIdleNow.load(std::memory_order_relaxed) > 0) return false;
    const int epoll = mEpollFd.load(std::memory_order_acquire);
    if (epoll < 0) return false;
    // An epoll set polls readable while any of its entries is ready.
    pollfd p{epoll, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void ProcessPool::setIdleLocked(uint32_t idle) {
    mIdle = idle;
    mIdleNow.store(idle, std::memory_order_relaxed);
}

void ProcessPool::spareThreadLocked() {
    if (mIdle > 0 || mThreads >= maxPoolThreads()) return;
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        rc = pthread_create(
                &thread, &attr,
                [](void* pool) -> void* {
                    static_cast<ProcessPool*>(pool)->threadMain(false);
                    return nullptr;
                },
                this);
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        // The work stays where it is (an armed socket, the queue) until a
        // thread of the pool is free to take it.
        logLimited(LogKind::kThreads, std::string("cannot start a thread of the pool: ") +
                                              std::strerror(rc) + "; calls wait for a free one");
        return;
    }
    ++mThreads;
    // Counted as waiting from now on, so that a burst of events starts one
    // thread, not one per event.
    setIdleLocked(mIdle + 1);
}

int ProcessPool::nextTimeoutLocked() const {
    if (mDeadlines == 0) return -1;
    const auto now = std::chrono::steady_clock::now();
    auto earliest = std::chrono::steady_clock::time_point::max();
    for (const Slot& slot : mSlots) {
        if (slot.live && slot.hasDeadline) earliest = std::min(earliest, slot.deadline);
    }
    if (earliest <= now) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(earliest - now).count() + 1;
    return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

void ProcessPool::runDeadlines() {
    struct Due {
        std::shared_ptr<PoolClient> client;
        uint32_t socket;
    };
    std::vector<Due> due;
    {
        MutexLock lock(mMutex);
        const auto now = std::chrono::steady_clock::now();
        for (Slot& slot : mSlots) {
            if (!slot.live || !slot.hasDeadline || slot.deadline > now) continue;
            slot.hasDeadline = false;
            --mDeadlines;
            if (auto client = slot.client.lock()) due.push_back({std::move(client), slot.socket});
        }
    }
    for (Due& d : due) d.client->onDeadline(d.socket);
}

void ProcessPool::threadMain(bool joined) {
    pthread_setname_np(pthread_self(), "binder:pool");
    // A close on a thread that serves calls must never stall it.
    deferClosesOnThisThread();
    markPoolThread(!joined);
    // A write to a closed pipe or socket fails with EPIPE here, for as long
    // as the thread serves (the pool's own threads: for life).
    ScopedSigpipeBlock sigpipe;
    MutexLock lock(mMutex);
    if (joined) {
        ++mJoined;
        mJoinedNow.store(mJoined, std::memory_order_relaxed);
        setIdleLocked(mIdle + 1);
    }
    int epoll = mEpoll.get();
    for (;;) {
        const int timeout = nextTimeoutLocked();
        lock.unlock();
        epoll_event event{};
        const int n = waitIdle(epoll, timeout, &event);
        lock.lock();
        setIdleLocked(mIdle - 1);
        // Whatever this thread takes may keep it for long: another one
        // waits in its place.
        spareThreadLocked();
        if (n <= 0) {
            lock.unlock();
            runDeadlines();
            lock.lock();
        } else if (event.data.u64 == kWakeToken) {
            uint64_t value;
            (void)!::read(mWake.get(), &value, sizeof value);
            PoolWork* work = mWorkHead;
            if (work != nullptr) {
                mWorkHead = work->mNext;
                if (mWorkHead == nullptr) mWorkTail = nullptr;
            }
            // More work: the next thread takes it.
            if (mWorkHead != nullptr) wakeForWorkLocked();
            armFd(epoll, EPOLL_CTL_MOD, mWake.get(), kWakeToken);
            lock.unlock();
            if (work != nullptr) work->run();
            runDeadlines();
            lock.lock();
        } else {
            uint32_t index, generation;
            std::shared_ptr<PoolClient> client;
            uint32_t socket = 0;
            if (splitToken(event.data.u64, &index, &generation) && index < mSlots.size() &&
                mSlots[index].generation == generation && mSlots[index].live) {
                Slot& slot = mSlots[index];
                client = slot.client.lock();
                socket = slot.socket;
                // Out of the epoll set while a thread serves it: a socket in
                // an epoll set makes every send and receive on it wake the
                // set's callback, which a thread reading it does not need.
                if (slot.inEpoll && ::epoll_ctl(epoll, EPOLL_CTL_DEL, slot.fd, nullptr) == 0) {
                    slot.inEpoll = false;
                }
            }
            lock.unlock();
            if (client != nullptr) client->onReadable(socket);
            client.reset();
            lock.lock();
        }
        setIdleLocked(mIdle + 1);
    }
}

int ProcessPool::waitIdle(int epoll, int timeout, epoll_event* event) {
    // An idle thread keeps its parcels through short pauses (a periodic
    // caller's next call reuses them without an allocation) and lets them
    // go after kIdleTrimMs without work.
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto end = start + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
    const auto trimAt = start + std::chrono::milliseconds(kIdleTrimMs);
    const auto msUntil = [](Clock::time_point t) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
        return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
    };
    bool keeps = threadKeepsParcels();
    for (;;) {
        int wait = timeout < 0 ? -1 : msUntil(end);
        if (keeps && (wait < 0 || wait > msUntil(trimAt))) wait = msUntil(trimAt);
        const int n = ::epoll_wait(epoll, event, 1, wait);
        if (n < 0 && errno == EINTR) continue;
        if (n != 0) return n;
        if (keeps && Clock::now() >= trimAt) {
            trimParcelCache();
            keeps = false;
        }
        if (timeout >= 0 && Clock::now() >= end) return 0;
    }
}

void ProcessPool::join() {
    {
        MutexLock lock(mMutex);
        mStarted = true;
        if (!ensureEpollLocked()) {
            // Nothing can be served; the caller still does not return.
            lock.unlock();
            for (;;) ::pause();
        }
    }
    threadMain(true);
    for (;;) ::pause();  // not reached
}

}  // namespace binder_host
