// The registry of a process's live sessions: Session's lookups by side,
// peer, object and gate, and the peers' shares of connections and sockets.
#include <sys/resource.h>

#include <algorithm>

#include "transport/session.h"

namespace binder_host {

namespace {

// Keeps one process-wide list of sessions behind one mutex; each lookup and count walks it in full
// under that lock. The list holds strong references, so an enrolled session stays in memory until
// it is withdrawn. A session that is no longer alive can still be listed, which is why the lookups
// by root and gate test alive(), while the counts include such sessions until withdrawal.
struct Registry {
    Mutex mutex;
    std::vector<std::shared_ptr<Session>> live GUARDED_BY(mutex);
};
Registry& registry() {
    static auto* instance = new Registry;  // never destroyed: pool threads outlive exit
    return *instance;
}

}  // namespace

void Session::enroll(std::shared_ptr<Session> session) {
    Registry& reg = registry();
    MutexLock lock(reg.mutex);
    reg.live.push_back(std::move(session));
}

void Session::withdraw(const std::shared_ptr<Session>& session) {
    Registry& reg = registry();
    MutexLock lock(reg.mutex);
    auto it = std::find(reg.live.begin(), reg.live.end(), session);
    // Withdrawing an unlisted session does nothing. The caller's pointer outlasts the erase, so no
    // session is destroyed under the mutex.
    if (it != reg.live.end()) reg.live.erase(it);
}

// Returns a copy, so callers walk it without the lock, and each entry keeps its session in memory
// meanwhile.
std::vector<std::shared_ptr<Session>> Session::all() {
    Registry& reg = registry();
    MutexLock lock(reg.mutex);
    return reg.live;
}

std::vector<CallingIdentity> Session::peersServing(const AIBinder* root) {
    std::vector<CallingIdentity> peers;
    Registry& reg = registry();
    MutexLock lock(reg.mutex);
    for (const auto& s : reg.live) {
        if (s->mSide == Side::kAccepted && s->mRoot == root && s->alive()) peers.push_back(s->mPeer);
    }
    return peers;
}

std::vector<std::shared_ptr<Session>> Session::acceptedThrough(const void* gate) {
    std::vector<std::shared_ptr<Session>> sessions;
    Registry& reg = registry();
    MutexLock lock(reg.mutex);
    for (const auto& s : reg.live) {
        // The gate is compared by address and never dereferenced.
        if (s->mOptions.admittedBy == gate && s->alive()) sessions.push_back(s);
    }
    return sessions;
}

size_t Session::acceptedCount() {
    Registry& reg = registry();
    MutexLock lock(reg.mutex);
    size_t n = 0;
    for (const auto& s : reg.live) n += s->mSide == Side::kAccepted ? 1 : 0;
    return n;
}

size_t Session::acceptedCountOf(uid_t uid) {
    Registry& reg = registry();
    MutexLock lock(reg.mutex);
    size_t n = 0;
    for (const auto& s : reg.live) n += s->mSide == Side::kAccepted && s->mPeer.uid == uid ? 1 : 0;
    return n;
}

uint32_t Session::connectionShare() {
    const TransportLimits& limits = transportLimits();
    if (limits.connectionsPerUid != 0) return limits.connectionsPerUid;
    // A quarter, but at least one: 100 gives 25, 3 gives 1.
    return std::max<uint32_t>(1, limits.maxConnections / 4);
}

// adoptServedSocket calls this with mMutex held, so code under the registry's mutex must not take
// a session's mMutex.
bool Session::uidMayAddSocket() const {
    if (!mOptions.socketsPerUid) return true;
    uint64_t share = mLimits.socketsPerUid;
    // Zero means a quarter of the soft descriptor limit: 1024 gives 256.
    if (share == 0) {
        rlimit limit{};
        share = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                        ? std::max<uint64_t>(1, limit.rlim_cur / 4)
                        : UINT32_MAX;
    }
    Registry& reg = registry();
    MutexLock lock(reg.mutex);
    uint64_t held = 0;
    for (const auto& s : reg.live) {
        // Reads other sessions' atomic counts without their mMutex.
        if (s->mOptions.socketsPerUid && s->mPeer.uid == mPeer.uid) held += s->mSocketCount.load();
    }
    return held < share;
}

}  // namespace binder_host
