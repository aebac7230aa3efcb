#include "transport/peer_shares.h"

#include <algorithm>

#include "transport/limits.h"

namespace binder_host {
namespace {

uint32_t poolSize() { return std::max<uint32_t>(1, ProcessPool::instance().capacity()); }

// Threads kept for processes that hold none.
uint32_t reserve() { return std::max<uint32_t>(1, poolSize() / 4); }

// Hands a waiting socket back to the pool.
class Resume final : public PoolWork {
  public:
    Resume(std::shared_ptr<PoolClient> client, uint32_t socket)
        : mClient(std::move(client)), mSocket(socket) {}
    void run() override {
        mClient->onReadable(mSocket);
        delete this;
    }

  private:
    const std::shared_ptr<PoolClient> mClient;
    const uint32_t mSocket;
};

}  // namespace

PeerShares& PeerShares::instance() {
    static auto* shares = new PeerShares;  // never destroyed: pool threads outlive exit
    return *shares;
}

uint32_t PeerShares::share() {
    const uint32_t set = transportLimits().peerThreads;
    if (set != 0) return set;
    // Large enough for a client that calls from many threads at once, small
    // enough that one process and three more of its user, each holding
    // threads, still leave one for a process that holds none.
    const uint32_t pool = poolSize();
    return std::max<uint32_t>({1, pool / 2, pool > 4 ? pool - 4 : 0});
}

uint32_t PeerShares::heldByPidLocked(pid_t pid) const {
    for (const Holder& h : mHolders) {
        if (h.pid == pid) return h.threads;
    }
    return 0;
}

uint32_t PeerShares::heldByUidLocked(uid_t uid) const {
    uint32_t n = 0;
    for (const Holder& h : mHolders) n += h.uid == uid ? h.threads : 0;
    return n;
}

bool PeerShares::allowsLocked(CallingIdentity peer) const {
    const uint32_t own = heldByPidLocked(peer.pid);
    if (own == 0) return true;
    const uint32_t limit = share();
    return own < limit && heldByUidLocked(peer.uid) < limit && mHeld + reserve() < poolSize();
}

bool PeerShares::take(CallingIdentity peer, const std::weak_ptr<PoolClient>& client,
                      uint32_t socket) {
    MutexLock lock(mMutex);
    if (!allowsLocked(peer)) {
        mWaiting.push_back({peer, client, socket});
        mAnyWaiting.store(true, std::memory_order_relaxed);
        return false;
    }
    ++mHeld;
    for (Holder& h : mHolders) {
        if (h.pid == peer.pid) {
            ++h.threads;
            return true;
        }
    }
    mHolders.push_back({peer.uid, peer.pid, 1});
    return true;
}

void PeerShares::give(CallingIdentity peer) {
    std::vector<Waiting> ready;
    {
        MutexLock lock(mMutex);
        --mHeld;
        for (auto it = mHolders.begin(); it != mHolders.end(); ++it) {
            if (it->pid != peer.pid) continue;
            if (--it->threads == 0) {
                *it = mHolders.back();
                mHolders.pop_back();
            }
            break;
        }
        // Every waiting socket whose peer is now allowed goes back to the
        // pool, oldest first; each takes its thread when it is served, so
        // one that lost the race waits again. Sockets of sessions that
        // ended are dropped.
        for (auto it = mWaiting.begin(); it != mWaiting.end();) {
            if (it->client.expired()) {
                it = mWaiting.erase(it);
            } else if (allowsLocked(it->peer)) {
                ready.push_back(std::move(*it));
                it = mWaiting.erase(it);
                break;  // one thread came free: one socket goes
            } else {
                ++it;
            }
        }
        mAnyWaiting.store(!mWaiting.empty(), std::memory_order_relaxed);
    }
    for (Waiting& w : ready) {
        if (auto client = w.client.lock()) {
            auto* work = new (std::nothrow) Resume(std::move(client), w.socket);
            if (work != nullptr) {
                ProcessPool::instance().post(work);
            } else {
                MutexLock lock(mMutex);
                mWaiting.insert(mWaiting.begin(), std::move(w));
                mAnyWaiting.store(true, std::memory_order_relaxed);
            }
        }
    }
}

}  // namespace binder_host
