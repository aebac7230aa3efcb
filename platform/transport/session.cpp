#include "transport/session.h"

#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/closer.h"
#include "base/fast_tls.h"
#include "base/sigpipe.h"
#include "objects/in_flight.h"
#include "parcel/parcel_impl.h"
#include "transport/calls_report.h"
#include "transport/log.h"
#include "transport/peer_shares.h"
#include "transport/scheduling.h"

namespace binder_host {

// One socket of a session. The channel is read by one thread at a time (a
// caller, or the thread that serves it) and written by one thread at a time
// (its holder; the primary's writer under mPrimaryWrite). `out` belongs to
// the holder, `in` and `replyPins` to the reader.
struct Session::Socket {
    Socket(uint32_t socketId, UniqueFd fd, const TransportLimits& limits)
        : id(socketId), channel(std::move(fd), limits) {}

    const uint32_t id;
    Channel channel;
    // Held by a caller (a call socket) or a serving thread (a served one);
    // whoever holds it may touch the fields below the next comment.
    std::atomic<bool> busy{false};
    ProcessPool::Token token = 0;   // watched by the pool (primary, served)
    // When the socket was given back to the pool with part of a message
    // read (steady clock, nanoseconds; 0: none).
    std::atomic<int64_t> parkedPartialSince{0};

    // A served socket: its receive timeout now (how long its thread
    // lingers after a call), and when its last reply left (steady clock,
    // nanoseconds; 0: none yet). Its serving thread's alone.
    int lingerMs = 0;
    int64_t lastReplyNs = 0;
    // The spin before a blocking read (BINDER_SPIN_US): misses in a row,
    // and the waits left without spinning after too many. Its reader's.
    uint32_t spinMisses = 0;
    uint32_t spinSkips = 0;
    uint32_t spinBackoff = 0;  // the skips of the next round of misses (0: the first)

    // The ids of the peer's transactions on the socket that this side runs
    // now, outermost first: a new one must differ from each.
    std::vector<uint32_t> openIncoming;
    IncomingMessage in;
    WriteScratch out;  // unused on the primary: its writer has mPrimaryScratch
    // Proxies named in this side's last reply on the socket, kept until the
    // peer's next message on it shows that the reply was read.
    std::vector<StrongBinder> replyPins;
};

namespace {

// The incoming transactions this thread runs, as a list from the innermost
// outwards of (session, socket) frames on the stacks of serveIncoming: a
// call the thread makes to the same session goes on that socket, nested in
// the call. tDepth is their number, the thread's nesting depth.
struct Frame {
    const void* session;
    void* socket;
    const Frame* outer;
};
BINDER_FAST_TLS thread_local const Frame* tInnermost = nullptr;
BINDER_FAST_TLS thread_local uint32_t tDepth = 0;

// The call socket each thread used last, for a few sessions, so that a
// thread that calls again finds its socket idle with one atomic exchange.
struct Affinity {
    uint64_t serial = 0;
    uint32_t index = 0;
};
constexpr size_t kAffinities = 4;
BINDER_FAST_TLS thread_local Affinity tAffinity[kAffinities];
BINDER_FAST_TLS thread_local size_t tAffinityNext = 0;

std::atomic<uint64_t> gNextSerial{1};

// How long a thread that serves a socket keeps reading it after the last
// call, before it gives it back to the pool: long enough that back-to-back
// calls never wait in epoll, short enough that a quiet socket soon frees
// its thread. A caller that calls again and again after a pause (an audio
// period) raises it to cover that pause, up to kMaxServeLingerMs, so that
// its calls cost no epoll wait and no re-arm either; a linger that passes
// without a call halves it again. The kernel counts the timeout in its
// ticks (rounded up), which only lengthens it.
constexpr int kServeLingerMs = 5;
constexpr int kMaxServeLingerMs = 50;

// A thread that takes a socket serves it for a turn before it looks for
// other work waiting: up to kTurnCalls calls, or until kTurnNs have passed
// since the first, whichever comes first. Giving a busy socket back costs
// the pool's lock and epoll set a round each time; when every socket is
// busy, a round per call makes that lock the one place every thread passes
// through between two calls, and a thread preempted while it holds it
// stalls every call of the process. A turn of a few calls cuts those
// rounds to a fraction and adds a socket that waits for a thread at most
// the rest of a turn.
constexpr uint32_t kTurnCalls = 4;
constexpr int64_t kTurnNs = 250 * 1000;

// A served socket keeps a receive buffer up to this size while it is
// quiet: its next call needs it again.
constexpr size_t kKeptReceiveBuffer = 64 * 1024;

// The spin gives up on a socket after kSpinMissLimit misses in a row and
// blocks at once for its next kSpinSkips waits, then tries again; each
// further round of misses without a hit between doubles the skips, up to
// kMaxSpinSkips, so that a socket where spinning never pays (a peer on the
// same CPU) spends ever less on trying.
constexpr uint32_t kSpinMissLimit = 4;
constexpr uint32_t kSpinSkips = 256;
constexpr uint32_t kMaxSpinSkips = 16384;
// The calling thread's context switches so far, both kinds.
long threadSwitches() {
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) != 0) return -1;
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

void setLinger(int fd, int ms) {
    const timeval linger{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &linger, sizeof linger);
}

struct Registry {
    Mutex mutex;
    std::vector<std::shared_ptr<Session>> live GUARDED_BY(mutex);
};
Registry& registry() {
    static auto* instance = new Registry;  // never destroyed: pool threads outlive exit
    return *instance;
}

int64_t steadyNanos(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void appendRelease(std::vector<uint8_t>* out, uint32_t handle, uint32_t count) {
    MessageHeader h;
    h.type = MessageType::kRelease;
    h.handle = handle;
    h.code = count;
    const size_t at = out->size();
    out->resize(at + kHeaderSize);
    encodeHeader(h, out->data() + at);
}

// A resumption of a primary socket that stopped being read at its one-way
// bound, once the calls drained.
class ResumePrimary final : public PoolWork {
  public:
    explicit ResumePrimary(std::shared_ptr<PoolClient> session) : mSession(std::move(session)) {}
    void run() override {
        mSession->onReadable(1);
        delete this;
    }

  private:
    const std::shared_ptr<PoolClient> mSession;
};

}  // namespace

// --- lifetime -----------------------------------------------------------------------------

Session::Session(UniqueFd primary, AIBinder* root, Side side, Options options)
    : mLimits(transportLimits()),
      mSide(side),
      mOptions(options),
      mSerial(gNextSerial.fetch_add(1, std::memory_order_relaxed)),
      mRoot(root),
      mTable(root),
      mCalls(new std::atomic<Socket*>[transportLimits().maxSocketsPerSession]) {
    for (uint32_t i = 0; i < mLimits.maxSocketsPerSession; ++i) mCalls[i].store(nullptr);
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(primary.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        mPeer = {cred.uid, cred.pid};
    } else {
        mPeer = {static_cast<uid_t>(-1), -1};
    }
    mPrimary = std::make_unique<Socket>(kPrimaryId, std::move(primary), mLimits);
}

std::shared_ptr<Session> Session::create(UniqueFd primary, AIBinder* root, Side side,
                                         Options options) {
    std::shared_ptr<Session> session(new (std::nothrow) Session(std::move(primary), root, side, options));
    if (session == nullptr) return nullptr;
    if (side == Side::kAccepted) setPeersServing(&Session::peersServing);
    setCallsReportWriter(&writeTransportReport);
    setCallerConnection(&Session::callerConnectionOfThisThread);
    {
        Registry& reg = registry();
        MutexLock lock(reg.mutex);
        reg.live.push_back(session);
    }
    if (options.pooled && (side == Side::kAccepted || ProcessPool::instance().started())) {
        session->startServing();
    }
    return session;
}

Session::~Session() {
    // Reached once the session ended (the registry let go) and no proxy is
    // left; no thread uses a socket any more.
    for (uint32_t i = 0; i < mCallCount.load(); ++i) delete mCalls[i].load();
}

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

std::function<bool()> Session::callerConnectionOfThisThread() {
    if (tInnermost == nullptr) return nullptr;
    const auto* session = static_cast<const Session*>(tInnermost->session);
    const auto* socket = static_cast<const Socket*>(tInnermost->socket);
    std::weak_ptr<const Session> weak = session->weak_from_this();
    const int fd = socket->channel.fd();
    return [weak, fd] {
        const std::shared_ptr<const Session> s = weak.lock();
        if (s == nullptr || !s->alive()) return false;
        // A session's sockets stay open while it exists, so `fd` is still
        // the call's socket. Its peer's end closes when the caller dies,
        // which shows here even when no thread is free to read the session.
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
    };
}

std::vector<std::shared_ptr<Session>> Session::acceptedThrough(const void* gate) {
    std::vector<std::shared_ptr<Session>> sessions;
    Registry& reg = registry();
    MutexLock lock(reg.mutex);
    for (const auto& s : reg.live) {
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

Session::Summary Session::summary() const {
    Summary s;
    s.peer = mPeer;
    s.accepted = mSide == Side::kAccepted;
    s.peerServes = mSide == Side::kConnected || mPeerReadsPrimary.load();
    s.serving = mServing.load();
    s.callSockets = mCallCount.load();
    MutexLock lock(mMutex);
    s.servedSockets = static_cast<uint32_t>(mServed.size());
    s.queuedOneway = mQueuedCalls;
    return s;
}

std::string Session::waitNote(bool nested) const {
    if (!alive()) return "the connection is closed";
    // A client that does not serve reads only the sockets of its own
    // calls: anything else waits until it starts its pool.
    if (!nested && mSide == Side::kAccepted && !mPeerReadsPrimary.load()) {
        return "pid " + std::to_string(mPeer.pid) +
               " has not started its thread pool (ABinderProcess_startThreadPool), so the call "
               "waits until it does or exits";
    }
    return {};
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
    return std::max<uint32_t>(1, limits.maxConnections / 4);
}

bool Session::uidMayAddSocket() const {
    if (!mOptions.socketsPerUid) return true;
    uint64_t share = mLimits.socketsPerUid;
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
        if (s->mOptions.socketsPerUid && s->mPeer.uid == mPeer.uid) held += s->mSocketCount.load();
    }
    return held < share;
}

AIBinder* Session::rootProxy() {
    if (!alive()) return nullptr;
    return mTable.importHandle(ObjectTable::kRootHandle, Stability::kVintf, *this).release();
}

AIBinder* Session::makeProxy(uint32_t handle, Stability stability) {
    auto* target = new (std::nothrow) SessionTarget(shared_from_this(), handle);
    if (target == nullptr) return nullptr;
    AIBinder* proxy = newRemoteBinder(std::unique_ptr<RemoteTarget>(target), stability);
    if (proxy != nullptr) target->mAttached = true;
    return proxy;
}

void Session::startServing() {
    if (!mOptions.pooled || !alive() || mServing.exchange(true)) return;
    if (mSide == Side::kConnected) {
        // The peer may send releases to the primary from now on.
        MessageHeader serving;
        serving.type = MessageType::kServing;
        MutexLock write(mPrimaryWrite);
        if (!mPrimary->channel.send(serving)) {
            write.unlock();
            die("write failed", false);
            return;
        }
    }
    MutexLock lock(mMutex);
    if (!alive()) return;
    mPrimary->token = ProcessPool::instance().watch(weak_from_this(), kPrimaryId,
                                                    mPrimary->channel.fd());
    if (mPrimary->token == 0) {
        lock.unlock();
        die("cannot watch the connection", false);
    }
}

// --- calls out -----------------------------------------------------------------------------

SessionTarget::SessionTarget(std::shared_ptr<Session> session, uint32_t handle)
    : ImportedTarget(&session->mTable, handle), mSession(std::move(session)) {}

SessionTarget::~SessionTarget() {
    if (mAttached) mSession->dropImport(this);
}

TracePeer SessionTarget::tracePeer() const { return {mSession->peer(), handle(), nullptr}; }

std::string SessionTarget::waitNote(bool nested) const { return mSession->waitNote(nested); }

binder_status_t SessionTarget::transact(transaction_code_t code, AParcel* request,
                                        AParcel** reply, binder_flags_t flags) {
    return mSession->transact(handle(), code, request, reply, flags);
}

bool Session::withinLimits(const AParcel* parcel) const {
    size_t fds = 0;
    for (const ParcelObject& o : parcel->objects) fds += o.kind == ParcelObject::Kind::kFd ? 1 : 0;
    const uint64_t payload =
            parcel->data.size() + static_cast<uint64_t>(parcel->objects.size()) * kWireObjectSize;
    return payload <= mLimits.maxTransactionBytes && fds <= mLimits.maxFdsPerTransaction;
}

binder_status_t Session::transact(uint32_t handle, transaction_code_t code, AParcel* request,
                                  AParcel** reply, binder_flags_t flags) {
    *reply = nullptr;
    if (!alive()) return STATUS_DEAD_OBJECT;
    if (!withinLimits(request)) return STATUS_FAILED_TRANSACTION;
    if ((flags & FLAG_ONEWAY) != 0) return sendOneway(handle, code, request, flags);
    if (Socket* nested = nestedSocket()) return callOn(*nested, handle, code, request, reply, flags);
    binder_status_t status = STATUS_OK;
    Socket* socket = acquireCallSocket(&status);
    if (socket == nullptr) return status;
    status = callOn(*socket, handle, code, request, reply, flags);
    releaseCallSocket(socket);
    return status;
}

Session::Socket* Session::nestedSocket() const {
    for (const Frame* f = tInnermost; f != nullptr; f = f->outer) {
        if (f->session == this) return static_cast<Socket*>(f->socket);
    }
    return nullptr;
}

Session::Socket* Session::tryIdleCallSocket() {
    for (Affinity& a : tAffinity) {
        if (a.serial != mSerial) continue;
        Socket* s = mCalls[a.index].load(std::memory_order_acquire);
        bool idle = false;
        if (s != nullptr && s->busy.compare_exchange_strong(idle, true)) return s;
        break;
    }
    const uint32_t count = mCallCount.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count; ++i) {
        Socket* s = mCalls[i].load(std::memory_order_acquire);
        bool idle = false;
        if (s != nullptr && s->busy.compare_exchange_strong(idle, true)) {
            bool found = false;
            for (Affinity& a : tAffinity) {
                if (a.serial == mSerial) {
                    a.index = i;
                    found = true;
                }
            }
            if (!found) {
                tAffinity[tAffinityNext] = {mSerial, i};
                tAffinityNext = (tAffinityNext + 1) % kAffinities;
            }
            return s;
        }
    }
    return nullptr;
}

Session::Socket* Session::acquireCallSocket(binder_status_t* status) {
    *status = STATUS_OK;
    if (Socket* s = tryIdleCallSocket()) return s;
    if (Socket* s = createCallSocket(status)) return s;
    if (*status != STATUS_OK && mCallCount.load() == 0) return nullptr;
    // Every socket is busy and no more can be made: wait for one.
    MutexLock lock(mMutex);
    mSocketWaiters.fetch_add(1);
    Socket* found = nullptr;
    while (alive()) {
        found = tryIdleCallSocket();
        if (found != nullptr) break;
        mSocketFreed.wait(mMutex);
    }
    mSocketWaiters.fetch_sub(1);
    *status = found != nullptr ? STATUS_OK : STATUS_DEAD_OBJECT;
    return found;
}

void Session::releaseCallSocket(Socket* socket) {
    // The pins hold proxies, which hold the session: a dead one lets go.
    if (!alive()) socket->replyPins.clear();
    socket->busy.store(false);
    if (mSocketWaiters.load() > 0) {
        MutexLock lock(mMutex);
        mSocketFreed.notifyOne();
    }
}

Session::Socket* Session::createCallSocket(binder_status_t* status) {
    MutexLock grow(mGrowMutex);
    // Another thread may have made one meanwhile.
    if (Socket* s = tryIdleCallSocket()) return s;
    const uint32_t index = mCallCount.load();
    if (index >= mLimits.maxSocketsPerSession || !alive()) return nullptr;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        logLimited(LogKind::kConnection, std::string("cannot make a call socket: ") +
                                                 std::strerror(errno) +
                                                 (index > 0 ? "; calls wait for a busy one" : ""));
        *status = STATUS_FAILED_TRANSACTION;
        return nullptr;
    }
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    {
        MessageHeader offer;
        offer.type = MessageType::kSocket;
        MutexLock write(mPrimaryWrite);
        WriteScratch& out = mPrimaryScratch;
        out.prefix.clear();
        takeReleases(&out.prefix, true);
        out.table.clear();
        out.fds.assign(1, theirs.get());
        const bool sent = mPrimary->channel.send(out.prefix, offer, nullptr, 0, out.table, out.fds);
        out.fds.clear();
        if (!sent) {
            write.unlock();
            grow.unlock();
            die("write failed", false);
            *status = STATUS_DEAD_OBJECT;
            return nullptr;
        }
    }
    auto* socket = new (std::nothrow) Socket(callSocketId(index), std::move(ours), mLimits);
    if (socket == nullptr) {
        *status = STATUS_NO_MEMORY;
        return nullptr;
    }
    socket->busy.store(true);
    mSocketCount.fetch_add(1);
    mCalls[index].store(socket, std::memory_order_release);
    // Sequentially consistent with die()'s exchange of mDead: either die()
    // counts this socket and shuts it, or it is seen dead here. A session that
    // ended while the socket was being offered (the peer can end it on the
    // primary meanwhile) leaves no call waiting on a socket nobody shuts.
    mCallCount.store(index + 1);
    if (mDead.load()) socket->channel.shutdown();
    tAffinity[tAffinityNext] = {mSerial, index};
    tAffinityNext = (tAffinityNext + 1) % kAffinities;
    return socket;
}

bool Session::addCallSocketForTesting(UniqueFd fd) {
    MutexLock grow(mGrowMutex);
    const uint32_t index = mCallCount.load();
    if (index >= mLimits.maxSocketsPerSession) return false;
    mCalls[index].store(new Socket(callSocketId(index), std::move(fd), mLimits));
    mCallCount.store(index + 1);
    return true;
}

binder_status_t Session::sendOneway(uint32_t handle, transaction_code_t code, AParcel* request,
                                    binder_flags_t flags) {
    MessageHeader header;
    header.type = MessageType::kTransaction;
    header.id = currentOutgoingCallId();
    header.handle = handle;
    header.code = code;
    header.flags = flags;
    MutexLock write(mPrimaryWrite);
    Socket& p = *mPrimary;
    encodeObjects(request, mPrimaryScratch, nullptr, true);
    if (!sendOn(p, mPrimaryScratch, header, request)) {
        write.unlock();
        die("write failed", false);
        return STATUS_DEAD_OBJECT;
    }
    letRequestDescriptorsGo(request);
    return STATUS_OK;
}

binder_status_t Session::callOn(Socket& socket, uint32_t handle, transaction_code_t code,
                                AParcel* request, AParcel** reply, binder_flags_t flags) {
    MessageHeader header;
    header.type = MessageType::kTransaction;
    // The process-wide id of the call: the receiver names it so too.
    header.id = currentOutgoingCallId();
    header.handle = handle;
    header.code = code;
    header.flags = flags;
    header.callerThread = static_cast<uint32_t>(currentThreadId());
    encodeObjects(request, socket.out, nullptr, false);
    if (!sendOn(socket, socket.out, header, request)) {
        die("write failed", false);
        return STATUS_DEAD_OBJECT;
    }
    letRequestDescriptorsGo(request);
    return awaitReply(socket, header.id, reply);
}

Channel::Status Session::receiveWaiting(Socket& socket, std::string* error) {
    const uint32_t budget = spinMicros();
    if (budget == 0) return socket.channel.receive(Channel::kBlock, &socket.in, error);
    if (socket.spinSkips > 0) {
        --socket.spinSkips;
        return socket.channel.receive(Channel::kBlock, &socket.in, error);
    }
    // A message there at the first read says nothing of whether spinning
    // pays (on a CPU shared with the peer, the peer ran while this thread
    // sent): it counts for nothing.
    Channel::Status status = socket.channel.receive(Channel::kNoWait, &socket.in, error);
    if (status != Channel::Status::kNoMessage) return status;
    const long switchesBefore = threadSwitches();
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(budget);
    // Where the peer shares this thread's CPU, it runs now instead of after
    // the whole budget; alone on its CPU the thread goes on at once.
    ::sched_yield();
    for (;;) {
        status = socket.channel.receive(Channel::kNoWait, &socket.in, error);
        if (status != Channel::Status::kNoMessage) {
            // A hit only if the thread never left its CPU: a message that
            // came while it was off came because it stopped, not because it
            // spun. So where the peer shares the CPU no wait hits, and the
            // misses in a row turn the spin off.
            if (switchesBefore >= 0 && threadSwitches() == switchesBefore) {
                socket.spinMisses = 0;
                socket.spinBackoff = kSpinSkips;
            } else {
                spinMissed(socket);
            }
            return status;
        }
        if (std::chrono::steady_clock::now() >= end) break;
    }
    spinMissed(socket);
    return socket.channel.receive(Channel::kBlock, &socket.in, error);
}

void Session::spinMissed(Socket& socket) {
    if (++socket.spinMisses >= kSpinMissLimit) {
        socket.spinMisses = 0;
        socket.spinSkips = std::max(socket.spinBackoff, kSpinSkips);
        socket.spinBackoff = std::min(socket.spinSkips * 2, kMaxSpinSkips);
    }
}

binder_status_t Session::awaitReply(Socket& socket, uint32_t id, AParcel** reply) {
    std::string error;
    for (;;) {
        switch (receiveWaiting(socket, &error)) {
            case Channel::Status::kNoMessage:
                // A served socket's receive timeout: the wait goes on.
                if (!alive()) return STATUS_DEAD_OBJECT;
                continue;
            case Channel::Status::kClosed:
                die(error, false);
                return STATUS_DEAD_OBJECT;
            case Channel::Status::kBadInput:
                die(error, true);
                return STATUS_DEAD_OBJECT;
            case Channel::Status::kMessage:
                break;
        }
        socket.replyPins.clear();
        const MessageHeader& h = socket.in.header;
        switch (h.type) {
            case MessageType::kRelease:
                if (!handleRelease(h)) return STATUS_DEAD_OBJECT;
                continue;
            case MessageType::kReply: {
                if (h.id != id) {
                    die("reply to unknown transaction " + std::to_string(h.id), true);
                    return STATUS_DEAD_OBJECT;
                }
                if (h.status != STATUS_OK) {
                    socket.in.fds.clear();  // a failed call has no reply
                    return h.status;
                }
                AParcel* parcel = AParcel_create();
                if (parcel == nullptr) return STATUS_NO_MEMORY;
                if (!buildParcel(socket.in, parcel, &error)) {
                    AParcel_delete(parcel);
                    die(error, true);
                    return STATUS_DEAD_OBJECT;
                }
                *reply = parcel;
                return STATUS_OK;
            }
            case MessageType::kTransaction:
                if ((h.flags & FLAG_ONEWAY) != 0) {
                    die("one-way call on a call socket", true);
                    return STATUS_DEAD_OBJECT;
                }
                // A call nested in ours: run it here and answer it.
                if (!serveIncoming(socket)) return STATUS_DEAD_OBJECT;
                continue;
            default:
                die("control message on a call socket", true);
                return STATUS_DEAD_OBJECT;
        }
    }
}

// --- writing -------------------------------------------------------------------------------

void Session::letRequestDescriptorsGo(AParcel* request) {
    // Sent: the peer has its own. The request is the runtime's from here on
    // (AIBinder_transact took it over), so its copies close on the closer
    // thread, off the caller's way.
    for (ParcelObject& o : request->objects) {
        if (o.kind == ParcelObject::Kind::kFd) o.closeLater = true;
    }
}

void Session::encodeObjects(const AParcel* parcel, WriteScratch& out,
                            std::vector<StrongBinder>* replyPins, bool primary) {
    out.table.resize(parcel->objects.size() * kWireObjectSize);
    out.fds.clear();
    for (size_t i = 0; i < parcel->objects.size(); ++i) {
        const ParcelObject& o = parcel->objects[i];
        WireObject w;
        w.offset = o.offset;
        if (o.kind == ParcelObject::Kind::kBinder) {
            const ObjectTable::WireRef ref = mTable.exportBinder(o.binder);
            w.kind = ref.kind;
            w.handle = ref.handle;
            w.stability = static_cast<uint8_t>(stabilityOf(o.binder));
            if (ref.kind == WireKind::kReceiverBinder) {
                if (replyPins != nullptr) replyPins->push_back(StrongBinder::retain(o.binder));
                if (primary) {
                    static_cast<SessionTarget*>(remoteTargetOf(o.binder))
                            ->mentionedOnPrimary.store(true);
                }
            }
        } else {
            w.kind = WireKind::kFd;
            out.fds.push_back(o.fd);
        }
        encodeObject(w, &out.table[i * kWireObjectSize]);
    }
}

bool Session::sendOn(Socket& socket, WriteScratch& out, const MessageHeader& header,
                     const AParcel* parcel) {
    out.prefix.clear();
    if (mHaveReleases.load(std::memory_order_acquire) ||
        (&socket == mPrimary.get() && mHavePrimaryReleases.load(std::memory_order_acquire))) {
        takeReleases(&out.prefix, &socket == mPrimary.get());
    }
    const uint8_t* data = parcel != nullptr ? parcel->data.data() : nullptr;
    const size_t size = parcel != nullptr ? parcel->data.size() : 0;
    if (parcel == nullptr) {
        out.table.clear();
        out.fds.clear();
    }
    const bool sent = socket.channel.send(out.prefix, header, data, size, out.table, out.fds);
    out.fds.clear();  // the parcel still owns them
    return sent;
}

void Session::sendReply(Socket& socket, uint32_t id, binder_status_t status, const AParcel* reply) {
    MessageHeader header;
    header.type = MessageType::kReply;
    header.id = id;
    const AParcel* body = nullptr;
    if (status == STATUS_OK && reply != nullptr) {
        if (withinLimits(reply)) {
            body = reply;
            encodeObjects(reply, socket.out, &socket.replyPins, false);
        } else {
            status = STATUS_FAILED_TRANSACTION;
        }
    }
    header.status = status;
    if (!sendOn(socket, socket.out, header, body)) die("write failed", false);
}

// --- reading -------------------------------------------------------------------------------

bool Session::buildParcel(IncomingMessage& message, AParcel* parcel, std::string* error) {
    const MessageHeader& h = message.header;
    parcel->objects.clear();
    if (!parcel->data.assign(message.data, message.data + h.dataSize)) {
        *error = "out of memory for a message";
        return false;
    }
    size_t nextFd = 0;
    for (const WireObject& w : message.objects) {
        ParcelObject o;
        o.offset = w.offset;
        switch (w.kind) {
            case WireKind::kSenderBinder:
                o.kind = ParcelObject::Kind::kBinder;
                o.binder = mTable.importHandle(w.handle, static_cast<Stability>(w.stability), *this)
                                   .release();
                if (o.binder == nullptr) {
                    *error = "out of memory for a proxy";
                    parcel->clear();
                    return false;
                }
                break;
            case WireKind::kReceiverBinder:
                o.kind = ParcelObject::Kind::kBinder;
                o.binder = mTable.lookupExport(w.handle).release();
                if (o.binder == nullptr) {
                    *error = "reference to handle " + std::to_string(w.handle) +
                             " that was never given";
                    // The entries so far own what they took; clear() lets go.
                    parcel->clear();
                    return false;
                }
                break;
            case WireKind::kFd:
                o.kind = ParcelObject::Kind::kFd;
                o.fd = message.fds[nextFd++].release();
                o.closeLater = true;  // a reader has its own duplicate
                break;
        }
        parcel->objects.push_back(o);
    }
    if (parcel->checkReceived() != STATUS_OK) {
        *error = "object table does not match the data";
        return false;
    }
    return true;
}

bool Session::serveIncoming(Socket& socket) {
    const MessageHeader h = socket.in.header;
    std::string error;
    if (!acceptTransactionId(socket, h.id, &error)) {
        die(error, true);
        return false;
    }
    AParcel* request = AParcel_create();
    if (request == nullptr) {
        sendReply(socket, h.id, STATUS_NO_MEMORY, nullptr);
        return alive();
    }
    if (!buildParcel(socket.in, request, &error)) {
        AParcel_delete(request);
        die(error, true);
        return false;
    }
    binder_status_t status;
    AParcel* out = nullptr;
    // Held until the reply is sent: the reply leaves at the caller's
    // scheduling, and the way back costs the caller no wait.
    ScopedServingScheduling scheduling;
    if (tDepth >= mLimits.maxNesting) {
        // Far below what a stack holds: the call fails, the thread lives.
        logLimited(LogKind::kLimit, "refused a call from pid " + std::to_string(mPeer.pid) +
                                            " nested " + std::to_string(tDepth + 1) +
                                            " deep (BINDER_MAX_NESTING is " +
                                            std::to_string(mLimits.maxNesting) + ")");
        AParcel_delete(request);
        status = STATUS_FAILED_TRANSACTION;
    } else {
        StrongBinder target = mTable.lookupExport(h.handle);
        if (!target) {
            // Only objects given to the peer can be called; a forged or
            // stale handle reaches nothing.
            AParcel_delete(request);
            status = STATUS_BAD_VALUE;
        } else {
            request->target = StrongBinder::retain(target.get()).release();
            const Frame frame{this, &socket, tInnermost};
            tInnermost = &frame;
            ++tDepth;
            socket.openIncoming.push_back(h.id);
            {
                ScopedCallingIdentity identity(mPeer, h.handle, h.id);
                ScopedDeferredCloses closes;
                ScopedSigpipeBlock sigpipe;  // the peer's code on a thread of the application
                scheduling.begin(mPeer.pid, static_cast<pid_t>(h.callerThread), target.get(),
                                 socket.id >= servedSocketId(0));
                status = AIBinder_transact(target.get(), h.code, &request, &out, h.flags);
            }
            socket.openIncoming.pop_back();
            --tDepth;
            tInnermost = frame.outer;
        }
    }
    sendReply(socket, h.id, status, out);
    AParcel_delete(out);
    return alive();
}

bool Session::acceptTransactionId(const Socket& socket, uint32_t id, std::string* error) const {
    // A reply names its transaction by id alone: a second open one with the
    // same id could take the other's reply.
    if (id == 0) {
        *error = "a transaction with id 0";
        return false;
    }
    if (std::find(socket.openIncoming.begin(), socket.openIncoming.end(), id) !=
        socket.openIncoming.end()) {
        *error = "a transaction with the id " + std::to_string(id) + " of one still open";
        return false;
    }
    return true;
}

bool Session::handleRelease(const MessageHeader& header) {
    StrongBinder dropped;
    if (!mTable.releaseExport(header.handle, header.code, &dropped)) {
        die("release of handle " + std::to_string(header.handle) + " beyond what was sent", true);
        return false;
    }
    dropped.reset();
    checkFinished();
    return true;
}

bool Session::checkOfferedSocket(int fd, std::string* error) const {
    int type = 0, domain = 0, listening = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM ||
        (len = sizeof domain, ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) ||
        domain != AF_UNIX) {
        *error = "a call socket that is not a Unix stream socket";
        return false;
    }
    len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening != 0) {
        *error = "a call socket that is a listening socket";
        return false;
    }
    // A call socket is one end of a pair the peer made, so the credentials
    // it carries are the peer process's. Anything else (an unconnected
    // socket, a connection to a service, one of this process's own sockets
    // sent back) would have this side answer someone other than the peer.
    ucred cred{};
    len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) {
        *error = "a call socket that is not connected";
        return false;
    }
    if (cred.pid != mPeer.pid) {
        *error = "a call socket whose other end belongs to pid " + std::to_string(cred.pid) +
                 ", not to the peer";
        return false;
    }
    return true;
}

bool Session::adoptServedSocket(UniqueFd fd, std::string* error) {
    if (!checkOfferedSocket(fd.get(), error)) return false;
    // A thread that serves it reads on for a moment after each call.
    setLinger(fd.get(), kServeLingerMs);
    MutexLock lock(mMutex);
    if (mServed.size() >= mLimits.maxSocketsPerSession) {
        *error = "more call sockets than BINDER_MAX_SOCKETS (" +
                 std::to_string(mLimits.maxSocketsPerSession) + ")";
        return false;
    }
    if (!alive()) return true;
    if (!uidMayAddSocket()) {
        *error = "more sockets for uid " + std::to_string(mPeer.uid) +
                 " than its share (BINDER_MAX_SOCKETS_PER_UID)";
        return false;
    }
    mSocketCount.fetch_add(1);
    const uint32_t id = servedSocketId(static_cast<uint32_t>(mServed.size()));
    mServed.push_back(std::make_unique<Socket>(id, std::move(fd), mLimits));
    Socket& socket = *mServed.back();
    socket.lingerMs = kServeLingerMs;
    if (mOptions.pooled) {
        socket.token = ProcessPool::instance().watch(weak_from_this(), id, socket.channel.fd());
        if (socket.token == 0) {
            *error = "cannot watch a call socket";
            return false;
        }
    }
    return true;
}

Session::Socket* Session::servedSocket(uint32_t id) {
    MutexLock lock(mMutex);
    const uint32_t first = servedSocketId(0);
    if (id < first || id - first >= mServed.size()) return nullptr;
    return mServed[id - first].get();
}

bool Session::primaryOverBudget() {
    MutexLock lock(mMutex);
    if (mQueuedBytes < mLimits.maxQueuedBytes && mQueuedFds < mLimits.maxQueuedFds &&
        mQueuedCalls < mLimits.maxQueuedOneway) {
        // The process's bound holds back only connections with calls of
        // their own queued, so that it is theirs that drain first.
        if (mQueuedCalls == 0 || !mOptions.pooled ||
            !QueueBudget::instance().waitIfOver(weak_from_this())) {
            return false;
        }
        mPrimaryParkedAll = true;
        return true;
    }
    mPrimaryParked = true;
    return true;
}

void Session::onQueueBudget() {
    {
        MutexLock lock(mMutex);
        if (!mPrimaryParkedAll) return;
        mPrimaryParkedAll = false;
    }
    if (alive()) ProcessPool::instance().post(new ResumePrimary(shared_from_this()));
}

void Session::onewayDone(size_t bytes, size_t fds) {
    bool resume = false;
    {
        MutexLock lock(mMutex);
        mQueuedBytes -= std::min(bytes, mQueuedBytes);
        mQueuedFds -= std::min(fds, mQueuedFds);
        mQueuedCalls -= std::min<size_t>(1, mQueuedCalls);
        if (mPrimaryParked && mQueuedBytes < mLimits.maxQueuedBytes &&
            mQueuedFds < mLimits.maxQueuedFds && mQueuedCalls < mLimits.maxQueuedOneway) {
            mPrimaryParked = false;
            resume = true;
        }
        // With none of its own left it reads again whatever the process's
        // count.
        if (mPrimaryParkedAll && mQueuedCalls == 0) {
            mPrimaryParkedAll = false;
            resume = true;
        }
    }
    if (mOptions.pooled) QueueBudget::instance().remove(bytes, fds);
    if (resume && alive()) {
        if (mOptions.pooled) {
            ProcessPool::instance().post(new ResumePrimary(shared_from_this()));
        }
    }
}

bool Session::handlePrimaryMessage(Socket& primary) {
    IncomingMessage& m = primary.in;
    const MessageHeader& h = m.header;
    std::string error;
    switch (h.type) {
        case MessageType::kRelease:
            return handleRelease(h);
        case MessageType::kSocket:
            if (!adoptServedSocket(std::move(m.fds[0]), &error)) {
                die(error, true);
                return false;
            }
            return true;
        case MessageType::kServing:
            mPeerReadsPrimary.store(true);
            tryFlushOnPrimary();
            return true;
        case MessageType::kTransaction:
            break;
        default:
            die("reply on the control socket", true);
            return false;
    }
    if ((h.flags & FLAG_ONEWAY) == 0) {
        die("two-way call on the control socket", true);
        return false;
    }
    auto call = std::make_unique<OnewayCall>();
    call->request = AParcel_create();
    if (call->request == nullptr) return true;  // out of memory: the call is dropped
    if (!buildParcel(m, call->request, &error)) {
        die(error, true);
        return false;
    }
    call->target = mTable.lookupExport(h.handle);
    if (!call->target) return true;  // a one-way call to nothing reaches nothing
    call->request->target = StrongBinder::retain(call->target.get()).release();
    call->code = h.code;
    call->flags = h.flags;
    call->caller = mPeer;
    call->handle = h.handle;
    call->callId = h.id;
    call->source = weak_from_this();
    call->bytes = h.payloadSize;
    call->fds = h.fdCount;
    {
        MutexLock lock(mMutex);
        mQueuedBytes += call->bytes;
        mQueuedFds += call->fds;
        ++mQueuedCalls;
    }
    if (mOptions.pooled) QueueBudget::instance().add(call->bytes, call->fds);
    if (mOptions.pooled) {
        submitOneway(std::move(call));
    } else {
        // Served on the pumping thread, in order.
        const size_t bytes = call->bytes;
        const size_t fds = call->fds;
        AParcel* request = std::exchange(call->request, nullptr);
        AParcel* reply = nullptr;
        {
            ScopedCallingIdentity identity(mPeer, call->handle, call->callId);
            AIBinder_transact(call->target.get(), call->code, &request, &reply, call->flags);
        }
        AParcel_delete(reply);
        call.reset();
        onewayDone(bytes, fds);
    }
    return true;
}

bool Session::giveBack(Socket& socket) {
    if (socket.channel.hasPartialMessage()) {
        const auto since = socket.channel.partialSince();
        const auto deadline = since + std::chrono::milliseconds(mLimits.partialTimeoutMs);
        if (std::chrono::steady_clock::now() >= deadline) {
            die("a message not completed within " + std::to_string(mLimits.partialTimeoutMs) +
                        " ms",
                true);
            return false;
        }
        socket.parkedPartialSince.store(steadyNanos(since));
        ProcessPool::instance().rearm(socket.token, socket.channel.fd());
        ProcessPool::instance().setDeadline(socket.token, deadline);
        return true;
    }
    // A quiet socket keeps its buffer for the next call unless a large
    // message grew it.
    if (socket.channel.bufferCapacity() > kKeptReceiveBuffer) socket.channel.trim();
    ProcessPool::instance().rearm(socket.token, socket.channel.fd());
    return true;
}

void Session::lingerForCaller(Socket& socket, int64_t nowNs) {
    if (socket.lastReplyNs == 0) return;
    // The pause between the last reply and this call, plus half again and
    // a tick's worth for jitter.
    const int64_t pauseMs = (nowNs - socket.lastReplyNs) / 1000000;
    if (pauseMs > kMaxServeLingerMs) return;
    const int wanted = std::min<int>(kMaxServeLingerMs, static_cast<int>(pauseMs * 3 / 2 + 4));
    if (wanted <= socket.lingerMs) return;
    socket.lingerMs = wanted;
    setLinger(socket.channel.fd(), wanted);
}

void Session::lingerLess(Socket& socket) {
    if (socket.lingerMs <= kServeLingerMs) return;
    socket.lingerMs = std::max(kServeLingerMs, socket.lingerMs / 2);
    setLinger(socket.channel.fd(), socket.lingerMs);
}

void Session::servePrimary() {
    Socket& p = *mPrimary;
    p.parkedPartialSince.store(0);
    std::string error;
    for (;;) {
        if (!alive()) return;
        // Beyond the bound of queued one-way calls the primary is not read
        // (nor given back to the pool) until they drain: back-pressure.
        if (primaryOverBudget()) return;
        switch (p.channel.receive(Channel::kNoWait, &p.in, &error)) {
            case Channel::Status::kNoMessage:
                if (mOptions.pooled) giveBack(p);
                return;
            case Channel::Status::kClosed:
                die(error, false);
                return;
            case Channel::Status::kBadInput:
                die(error, true);
                return;
            case Channel::Status::kMessage:
                if (!handlePrimaryMessage(p)) return;
                break;
        }
    }
}

void Session::serveSocket(Socket& socket) {
    socket.parkedPartialSince.store(0);
    std::string error;
    uint32_t turnCalls = 0;
    int64_t turnStartNs = 0;
    for (;;) {
        const Channel::Status received = mOptions.pooled
                ? receiveWaiting(socket, &error)
                : socket.channel.receive(Channel::kNoWait, &socket.in, &error);
        switch (received) {
            case Channel::Status::kNoMessage:
                if (alive() && mOptions.pooled) {
                    lingerLess(socket);
                    giveBack(socket);
                }
                return;
            case Channel::Status::kClosed:
                die(error, false);
                return;
            case Channel::Status::kBadInput:
                die(error, true);
                return;
            case Channel::Status::kMessage:
                break;
        }
        socket.replyPins.clear();
        const MessageHeader& h = socket.in.header;
        switch (h.type) {
            case MessageType::kRelease:
                if (!handleRelease(h)) return;
                break;
            case MessageType::kTransaction:
                if ((h.flags & FLAG_ONEWAY) != 0) {
                    die("one-way call on a call socket", true);
                    return;
                }
                if (mOptions.pooled) {
                    const int64_t nowNs = steadyNanos(std::chrono::steady_clock::now());
                    if (turnStartNs == 0) turnStartNs = nowNs;
                    lingerForCaller(socket, nowNs);
                }
                if (!serveIncoming(socket)) return;
                if (mOptions.pooled) socket.lastReplyNs = steadyNanos(std::chrono::steady_clock::now());
                ++turnCalls;
                break;
            case MessageType::kReply:
                die("reply to unknown transaction " + std::to_string(h.id), true);
                return;
            default:
                die("control message on a call socket", true);
                return;
        }
        // Past its turn the thread looks after every call.
        const bool inTurn = turnCalls < kTurnCalls && socket.lastReplyNs - turnStartNs < kTurnNs;
        if (!inTurn && yieldToOthers(socket)) return;
    }
}

bool Session::yieldToOthers(Socket& socket) {
    // Messages already read stay with this thread: the pool would not see
    // them (the socket does not turn readable for bytes it no longer has).
    if (!mOptions.pooled || socket.channel.hasBufferedBytes() ||
        (!PeerShares::instance().anyWaiting() && !ProcessPool::instance().othersWaiting())) {
        return false;
    }
    if (alive()) giveBack(socket);
    return true;
}

void Session::onReadable(uint32_t id) {
    if (!alive()) return;
    if (id == kPrimaryId) {
        servePrimary();
    } else if (Socket* socket = servedSocket(id)) {
        serveHeld(*socket);
    }
}

void Session::serveHeld(Socket& socket) {
    // The thread counts against the peer's share while it serves the
    // socket; beyond the share the socket waits, unread, for its turn.
    const bool counted = mOptions.pooled;
    if (counted && !PeerShares::instance().take(mPeer, weak_from_this(), socket.id)) return;
    socket.busy.store(true);
    serveSocket(socket);
    // The thread lingered at its last caller's scheduling; given back, it
    // runs at its own again.
    releaseHeldScheduling();
    // The pins hold proxies, which hold the session: a dead one lets go.
    if (!alive()) socket.replyPins.clear();
    socket.busy.store(false);
    if (counted) PeerShares::instance().give(mPeer);
}

void Session::onDeadline(uint32_t id) {
    Socket* socket = id == kPrimaryId ? mPrimary.get() : servedSocket(id);
    if (socket == nullptr || !alive()) return;
    const int64_t since = socket->parkedPartialSince.load();
    if (since == 0) return;
    const int64_t now = steadyNanos(std::chrono::steady_clock::now());
    if (now - since >= static_cast<int64_t>(mLimits.partialTimeoutMs) * 1000000) {
        die("a message not completed within " + std::to_string(mLimits.partialTimeoutMs) + " ms",
            true);
    }
}

bool Session::pumpForTesting() {
    if (!alive()) return false;
    servePrimary();
    for (uint32_t i = 0; alive(); ++i) {
        Socket* socket = servedSocket(servedSocketId(i));
        if (socket == nullptr) break;
        serveHeld(*socket);
    }
    return alive();
}

// --- references ----------------------------------------------------------------------------

void Session::dropImport(SessionTarget* target) {
    const uint32_t count = mTable.forgetImport(target);
    if (alive() && target->handle() != ObjectTable::kRootHandle && count > 0) {
        queueRelease(target->handle(), count, target->mentionedOnPrimary.load());
    }
    checkFinished();
}

void Session::queueRelease(uint32_t handle, uint32_t count, bool primaryOnly) {
    {
        MutexLock lock(mMutex);
        if (primaryOnly) {
            mPrimaryReleases.push_back({handle, count});
            mHavePrimaryReleases.store(true, std::memory_order_release);
        } else {
            mReleases.push_back({handle, count});
            mHaveReleases.store(true, std::memory_order_release);
        }
    }
    // A service reads its primary always, a client once it serves; for a
    // client that does not serve, releases go in front of the next message.
    if (primaryOnly || mSide == Side::kConnected || mPeerReadsPrimary.load()) tryFlushOnPrimary();
}

void Session::takeReleases(std::vector<uint8_t>* out, bool primary) {
    MutexLock lock(mMutex);
    for (const Release& r : mReleases) appendRelease(out, r.handle, r.count);
    mReleases.clear();
    mHaveReleases.store(false, std::memory_order_relaxed);
    if (primary) {
        for (const Release& r : mPrimaryReleases) appendRelease(out, r.handle, r.count);
        mPrimaryReleases.clear();
        mHavePrimaryReleases.store(false, std::memory_order_relaxed);
    }
}

void Session::tryFlushOnPrimary() {
    // A writer that holds the primary sends the releases in front of its
    // own message; a full socket keeps them for a later message. Neither
    // waits.
    if (!mPrimaryWrite.tryLock()) return;
    Socket& p = *mPrimary;
    std::vector<Release> taken;
    {
        MutexLock lock(mMutex);
        taken.insert(taken.end(), mReleases.begin(), mReleases.end());
        taken.insert(taken.end(), mPrimaryReleases.begin(), mPrimaryReleases.end());
        mReleases.clear();
        mPrimaryReleases.clear();
        mHaveReleases.store(false, std::memory_order_relaxed);
        mHavePrimaryReleases.store(false, std::memory_order_relaxed);
        mPrimaryScratch.prefix.clear();
        for (const Release& r : taken) appendRelease(&mPrimaryScratch.prefix, r.handle, r.count);
    }
    std::vector<uint8_t>& prefix = mPrimaryScratch.prefix;
    if (prefix.empty()) {
        mPrimaryWrite.unlock();
        return;
    }
    iovec piece{prefix.data(), prefix.size()};
    const ssize_t n = sendWithDescriptors(p.channel.fd(), &piece, 1, nullptr, 0, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Put them back, in front of whatever came meanwhile: they all go to
        // the primary now, which keeps them behind the calls that named
        // their objects there.
        MutexLock lock(mMutex);
        mPrimaryReleases.insert(mPrimaryReleases.begin(), taken.begin(), taken.end());
        mHavePrimaryReleases.store(true, std::memory_order_release);
    } else if (n >= 0 && static_cast<size_t>(n) < prefix.size()) {
        // Part of it went: the rest must follow at once, or the stream breaks.
        iovec rest{prefix.data() + n, prefix.size() - static_cast<size_t>(n)};
        sendAllWithDescriptors(p.channel.fd(), &rest, 1, nullptr, 0);
    }
    mPrimaryWrite.unlock();
}

void Session::checkFinished() {
    if (mSide != Side::kConnected || !alive()) return;
    if (mTable.hasImports() || mTable.hasExportsBesidesRoot()) return;
    // No one can call through it any more, in either direction.
    die("finished", false);
}

// --- death ---------------------------------------------------------------------------------

void Session::die(const std::string& why, bool protocolError) {
    if (mDead.exchange(true)) return;
    std::shared_ptr<Session> self = shared_from_this();  // the registry's may be the last
    if (protocolError) {
        logLimited(LogKind::kProtocol,
                   "closing connection with pid " + std::to_string(mPeer.pid) + ": " + why);
    }
    std::vector<std::pair<ProcessPool::Token, int>> watched;
    {
        MutexLock lock(mMutex);
        if (mPrimary->token != 0) watched.emplace_back(mPrimary->token, mPrimary->channel.fd());
        for (const auto& s : mServed) {
            if (s->token != 0) watched.emplace_back(s->token, s->channel.fd());
            s->channel.shutdown();
        }
        mSocketFreed.notifyAll();
    }
    // Every thread blocked on a socket of the session wakes with end of file.
    mPrimary->channel.shutdown();
    for (uint32_t i = 0; i < mCallCount.load(); ++i) {
        if (Socket* s = mCalls[i].load()) s->channel.shutdown();
    }
    for (const auto& [token, fd] : watched) ProcessPool::instance().unwatch(token, fd);
    // Pins of replies hold proxies, which hold this session: the sockets no
    // one holds let them go now, the others when their holder lets go.
    std::vector<Socket*> sockets;
    {
        MutexLock lock(mMutex);
        for (const auto& s : mServed) sockets.push_back(s.get());
    }
    for (uint32_t i = 0; i < mCallCount.load(); ++i) sockets.push_back(mCalls[i].load());
    std::vector<StrongBinder> pins;
    for (Socket* s : sockets) {
        bool idle = false;
        if (s == nullptr || !s->busy.compare_exchange_strong(idle, true)) continue;
        for (StrongBinder& pin : s->replyPins) pins.push_back(std::move(pin));
        s->replyPins.clear();
        s->busy.store(false);
    }
    pins.clear();

    std::vector<StrongBinder> exports;
    std::vector<StrongBinder> proxies;
    mTable.takeAll(&exports, &proxies);
    for (StrongBinder& proxy : proxies) markRemoteDead(proxy.get());
    proxies.clear();
    exports.clear();
    {
        Registry& reg = registry();
        MutexLock lock(reg.mutex);
        auto it = std::find(reg.live.begin(), reg.live.end(), self);
        if (it != reg.live.end()) reg.live.erase(it);
    }
}

}  // namespace binder_host
