#include "transport/call_socket_pool.h"

#include <utility>

#include "base/fast_tls.h"

namespace binder_host {

namespace {

// The call socket each thread used last, for a few pools, so that a thread
// that calls again finds its socket idle with one atomic exchange.
struct Affinity {
    uint64_t serial = 0;
    uint32_t index = 0;
};
constexpr size_t kAffinities = 4;
BINDER_FAST_TLS thread_local Affinity tAffinity[kAffinities];
BINDER_FAST_TLS thread_local size_t tAffinityNext = 0;

std::atomic<uint64_t> gNextSerial{1};

void remember(uint64_t serial, uint32_t index) {
    tAffinity[tAffinityNext] = {serial, index};
    tAffinityNext = (tAffinityNext + 1) % kAffinities;
}

}  // namespace

CallSocketPool::CallSocketPool(uint32_t limit, const std::atomic<bool>& ended, Factory factory)
    : mLimit(limit),
      mFactory(std::move(factory)),
      mSerial(gNextSerial.fetch_add(1, std::memory_order_relaxed)),
      mSockets(new std::atomic<SessionSocket*>[limit]),
      mEnded(ended) {
    for (uint32_t i = 0; i < mLimit; ++i) mSockets[i].store(nullptr);
}

CallSocketPool::~CallSocketPool() {
    for (uint32_t i = 0; i < mCount.load(); ++i) delete mSockets[i].load();
}

SessionSocket* CallSocketPool::tryIdle() {
    for (Affinity& a : tAffinity) {
        if (a.serial != mSerial) continue;
        SessionSocket* s = mSockets[a.index].load(std::memory_order_acquire);
        bool idle = false;
        if (s != nullptr && s->busy.compare_exchange_strong(idle, true)) return s;
        break;
    }
    const uint32_t count = mCount.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count; ++i) {
        SessionSocket* s = mSockets[i].load(std::memory_order_acquire);
        bool idle = false;
        if (s != nullptr && s->busy.compare_exchange_strong(idle, true)) {
            bool found = false;
            for (Affinity& a : tAffinity) {
                if (a.serial == mSerial) {
                    a.index = i;
                    found = true;
                }
            }
            if (!found) remember(mSerial, i);
            return s;
        }
    }
    return nullptr;
}

SessionSocket* CallSocketPool::acquire(binder_status_t* status) {
    *status = STATUS_OK;
    if (SessionSocket* s = tryIdle()) return s;
    if (SessionSocket* s = grow(status)) return s;
    // A factory that failed for good (the session is ending) fails the call
    // at once; one that could not make a socket now leaves the ones there.
    if (*status != STATUS_OK && (*status == STATUS_DEAD_OBJECT || mCount.load() == 0)) {
        return nullptr;
    }
    // Every socket is busy and no more can be made: wait for one.
    MutexLock lock(mWaitMutex);
    mWaiters.fetch_add(1);
    SessionSocket* found = nullptr;
    while (!mEnded.load()) {
        found = tryIdle();
        if (found != nullptr) break;
        mFreed.wait(mWaitMutex);
    }
    mWaiters.fetch_sub(1);
    *status = found != nullptr ? STATUS_OK : STATUS_DEAD_OBJECT;
    return found;
}

void CallSocketPool::release(SessionSocket* socket) {
    socket->busy.store(false);
    if (mWaiters.load() > 0) {
        MutexLock lock(mWaitMutex);
        mFreed.notifyOne();
    }
}

SessionSocket* CallSocketPool::grow(binder_status_t* status) {
    MutexLock lock(mGrowMutex);
    // Another thread may have made one meanwhile.
    if (SessionSocket* s = tryIdle()) return s;
    const uint32_t index = mCount.load();
    if (index >= mLimit || mEnded.load()) return nullptr;
    SessionSocket* socket = mFactory(index, status);
    if (socket == nullptr) return nullptr;
    socket->busy.store(true);
    mSockets[index].store(socket, std::memory_order_release);
    // Sequentially consistent with the owner's setting of `ended` before
    // close(): either close() counts this socket and shuts it, or the end is
    // seen here. A pool that ended while the socket was being made leaves no
    // call waiting on a socket nobody shuts.
    mCount.store(index + 1);
    if (mEnded.load()) socket->channel.shutdown();
    remember(mSerial, index);
    return socket;
}

bool CallSocketPool::add(const std::function<SessionSocket*(uint32_t index)>& make) {
    MutexLock lock(mGrowMutex);
    const uint32_t index = mCount.load();
    if (index >= mLimit) return false;
    SessionSocket* socket = make(index);
    if (socket == nullptr) return false;
    mSockets[index].store(socket, std::memory_order_release);
    mCount.store(index + 1);
    return true;
}

void CallSocketPool::close() {
    {
        MutexLock lock(mWaitMutex);
        mFreed.notifyAll();
    }
    for (uint32_t i = 0; i < mCount.load(); ++i) {
        if (SessionSocket* s = mSockets[i].load()) s->channel.shutdown();
    }
}

}  // namespace binder_host
