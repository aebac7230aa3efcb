// Session: serving the primary and the served sockets on the process pool's
// threads (or a test's pumping thread), the linger of a served socket, and
// the one-way back-pressure on the primary (oneway_backlog.h).
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "objects/in_flight.h"
#include "parcel/parcel_impl.h"
#include "transport/oneway.h"
#include "transport/peer_shares.h"
#include "transport/scheduling.h"
#include "transport/session.h"
#include "transport/spin_receive.h"

namespace binder_host {

namespace {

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

void setLinger(int fd, int ms) {
    const timeval linger{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &linger, sizeof linger);
}

int64_t steadyNanos(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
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

Result Session::checkOfferedSocket(int fd) const {
    int type = 0, domain = 0, listening = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM ||
        (len = sizeof domain, ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) ||
        domain != AF_UNIX) {
        return Result::fail(STATUS_BAD_VALUE, "a call socket that is not a Unix stream socket");
    }
    len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening != 0) {
        return Result::fail(STATUS_BAD_VALUE, "a call socket that is a listening socket");
    }
    // A call socket is one end of a pair the peer made, so the credentials
    // it carries are the peer process's. Anything else (an unconnected
    // socket, a connection to a service, one of this process's own sockets
    // sent back) would have this side answer someone other than the peer.
    ucred cred{};
    len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) {
        return Result::fail(STATUS_BAD_VALUE, "a call socket that is not connected");
    }
    if (cred.pid != mPeer.pid) {
        return Result::fail(STATUS_BAD_VALUE, "a call socket whose other end belongs to pid " +
                                                      std::to_string(cred.pid) + ", not to the peer");
    }
    return {};
}

Result Session::adoptServedSocket(UniqueFd fd) {
    if (Result r = checkOfferedSocket(fd.get()); !r) return r;
    // A thread that serves it reads on for a moment after each call.
    setLinger(fd.get(), kServeLingerMs);
    MutexLock lock(mMutex);
    if (mServed.size() >= mLimits.maxSocketsPerSession) {
        return Result::fail(STATUS_FAILED_TRANSACTION,
                            "more call sockets than BINDER_MAX_SOCKETS (" +
                                    std::to_string(mLimits.maxSocketsPerSession) + ")");
    }
    if (!alive()) return {};
    if (!uidMayAddSocket()) {
        return Result::fail(STATUS_FAILED_TRANSACTION,
                            "more sockets for uid " + std::to_string(mPeer.uid) +
                                    " than its share (BINDER_MAX_SOCKETS_PER_UID)");
    }
    mSocketCount.fetch_add(1);
    const uint32_t id = servedSocketId(static_cast<uint32_t>(mServed.size()));
    mServed.push_back(std::make_unique<Socket>(id, std::move(fd), mLimits));
    Socket& socket = *mServed.back();
    socket.lingerMs = kServeLingerMs;
    if (mOptions.pooled) {
        if (!ProcessPool::instance().watch(weak_from_this(), id, socket.channel.fd(), &socket.token)) {
            return Result::fail(STATUS_NO_MEMORY, "cannot watch a call socket");
        }
    }
    return {};
}

Session::Socket* Session::servedSocket(uint32_t id) {
    MutexLock lock(mMutex);
    const uint32_t first = servedSocketId(0);
    if (id < first || id - first >= mServed.size()) return nullptr;
    return mServed[id - first].get();
}

bool Session::primaryOverBudget() { return mBacklog.overBudget(weak_from_this()); }

void Session::onQueueBudget() {
    if (mBacklog.budgetFreed() && alive()) {
        ProcessPool::instance().post(new ResumePrimary(shared_from_this()));
    }
}

void Session::onewayDone(size_t bytes, size_t fds) {
    if (mBacklog.done(bytes, fds) && alive() && mOptions.pooled) {
        ProcessPool::instance().post(new ResumePrimary(shared_from_this()));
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
            if (Result r = adoptServedSocket(std::move(m.fds[0])); !r) {
                die(r.reason(), true);
                return false;
            }
            return true;
        case MessageType::kServing:
            mWriter.peerReads();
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
    if (Result r = mCodec.decode(m, call->request); !r) {
        die(r.reason(), true);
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
    mBacklog.added(call->bytes, call->fds);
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
        const Channel::Status received = p.channel.receive(Channel::kNoWait, &p.in, &error);
        switch (received) {
            case Channel::Status::kNoMessage:
                if (mOptions.pooled) giveBack(p);
                return;
            case Channel::Status::kClosed:
            case Channel::Status::kBadInput:
                dieOfReceive(received, error);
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
            case Channel::Status::kBadInput:
                dieOfReceive(received, error);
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
    // Claimed like every holder claims it. Whoever holds it now lets go in
    // a moment: die() taking its pins, or the thread that gave it back to
    // the pool and is finishing up.
    for (bool idle = false; !socket.busy.compare_exchange_weak(idle, true); idle = false) {
        std::this_thread::yield();
    }
    serveSocket(socket);
    // The thread lingered at its last caller's scheduling; given back, it
    // runs at its own again.
    releaseHeldScheduling();
    // The pins hold proxies, which hold the session: a dead one lets go.
    if (!alive()) socket.replyPins.clear();
    socket.busy.store(false);
    dropPinsIfDead(socket);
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

}  // namespace binder_host
