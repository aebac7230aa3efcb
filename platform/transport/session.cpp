/*
 * Runs one connection between two processes: sends calls to the peer's objects, waits for replies
 * and serves calls nested in that wait. A proxy's SessionTarget holds its Session and hands calls
 * to transact(). One-way calls are written to the shared primary socket under the writer's lock; a
 * two-way call holds a call socket until its reply, or reuses the socket of the call it is nested
 * in. The object table counts references on both sides, and a client's session ends when none are
 * left. Failures lead to die(), which takes mMutex, so callers let go of that first.
 */
#include "transport/session.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "objects/in_flight.h"
#include "parcel/parcel_impl.h"
#include "transport/calls_report.h"
#include "transport/log.h"
#include "transport/scheduling.h"
#include "transport/spin_receive.h"

namespace binder_host {

namespace {

// The kernel vouches for these credentials, not the peer. When they cannot be read the pid is -1,
// which readPeerThreadScheduling() turns down.
CallingIdentity peerOf(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) return {cred.uid, cred.pid};
    return {static_cast<uid_t>(-1), -1};
}

}  // namespace

// --- lifetime -----------------------------------------------------------------------------

Session::Session(UniqueFd primary, AIBinder* root, Side side, Options options)
    : mLimits(transportLimits()),
      mSide(side),
      mOptions(options),
      mPeer(peerOf(primary.get())),
      mRoot(root),
      mTable(root),
      mCodec(mTable, *this, mLimits),
      mPrimary(std::make_unique<Socket>(kPrimaryId, std::move(primary), mLimits)),
      // A client's peer is a service, which reads its primary always.
      mWriter(mPrimary->channel, side == Side::kConnected),
      mCalls(mLimits.maxSocketsPerSession, mDead, [this](uint32_t index, binder_status_t* status) {
          return makeCallSocket(index, status);
      }),
      mBacklog(mLimits, options.pooled) {}

std::shared_ptr<Session> Session::create(UniqueFd primary, AIBinder* root, Side side,
                                         Options options) {
    // die() and startServing() use shared_from_this() and weak_from_this(), which need an owning
    // shared_ptr, so serving starts here and not in the constructor.
    std::shared_ptr<Session> session(new (std::nothrow) Session(std::move(primary), root, side, options));
    if (session == nullptr) return nullptr;
    if (side == Side::kAccepted) setPeersServing(&Session::peersServing);
    setCallsReportWriter(&writeTransportReport);
    setCallerConnection(&Session::callerConnectionOfThisThread);
    // Enrolled before serving starts: startServing() can fail into die(), which withdraws the
    // session from the registry again.
    enroll(session);
    // An accepted session serves at once if it is pooled, a connected one just when the process
    // pool already runs.
    if (options.pooled && (side == Side::kAccepted || ProcessPool::instance().started())) {
        session->startServing();
    }
    return session;
}

// Reached once the session ended (the registry let go) and no proxy is
// left; no thread uses a socket any more.
Session::~Session() { delete mDeathReason.load(); }

// A snapshot for reports: the values read before the lock may be from a slightly earlier moment
// than those under it.
Session::Summary Session::summary() const {
    Summary s;
    s.peer = mPeer;
    s.accepted = mSide == Side::kAccepted;
    s.peerServes = mSide == Side::kConnected || mWriter.peerReadsPrimary();
    s.serving = mServing.load();
    s.callSockets = mCalls.count();
    MutexLock lock(mMutex);
    s.servedSockets = static_cast<uint32_t>(mServed.size());
    s.queuedOneway = mBacklog.queuedCalls();
    return s;
}

// Says why a call may wait long, or gives an empty string when there is nothing to tell. A nested
// call does not depend on the peer's pool, since the peer thread waiting in awaitReply() serves
// it.
std::string Session::waitNote(bool nested) const {
    if (!alive()) return "the connection is closed (" + deathReason() + ")";
    // A client that does not serve reads only the sockets of its own
    // calls: anything else waits until it starts its pool.
    if (!nested && mSide == Side::kAccepted && !mWriter.peerReadsPrimary()) {
        return "pid " + std::to_string(mPeer.pid) +
               " has not started its thread pool (ABinderProcess_startThreadPool), so the call "
               "waits until it does or exits";
    }
    return {};
}

// The root's handle is fixed, so no message is needed to obtain it. The caller takes over the
// reference that release() gives up.
AIBinder* Session::rootProxy() {
    if (!alive()) return nullptr;
    return mTable.importHandle(ObjectTable::kRootHandle, Stability::kVintf, *this).release();
}

// Marked attached only once a proxy owns the target. If newRemoteBinder() fails, the target is
// destroyed unattached, and its destructor leaves the import table alone.
AIBinder* Session::makeProxy(uint32_t handle, Stability stability) {
    auto* target = new (std::nothrow) SessionTarget(shared_from_this(), handle);
    if (target == nullptr) return nullptr;
    AIBinder* proxy = newRemoteBinder(std::unique_ptr<RemoteTarget>(target), stability);
    if (proxy != nullptr) target->mAttached = true;
    return proxy;
}

void Session::startServing() {
    // The exchange comes last, so a session that is not pooled or is already dead is not marked as
    // serving; of several callers just one gets past it.
    if (!mOptions.pooled || !alive() || mServing.exchange(true)) return;
    if (mSide == Side::kConnected) {
        // The peer may send releases to the primary from now on.
        MessageHeader serving;
        serving.type = MessageType::kServing;
        MutexLock write(mWriter.mutex());
        if (!mWriter.sendControl(serving)) {
            // die() drops references, which can run destructors of local objects, so the writer's
            // lock is not held across it.
            write.unlock();
            die("write failed", false);
            return;
        }
    }
    MutexLock lock(mMutex);
    // Checked under mMutex because die() sets mDead before it takes that lock to collect tokens.
    // Either the death is seen here and nothing is watched, or die() waits for the lock, finds the
    // token and unwatches it.
    if (!alive()) return;
    if (!ProcessPool::instance().watch(weak_from_this(), kPrimaryId, mPrimary->channel.fd(),
                                       &mPrimary->token)) {
        // die() locks mMutex itself and would deadlock if it were still held here.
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

// A dead session gives STATUS_DEAD_OBJECT; a request over the limits gives
// STATUS_FAILED_TRANSACTION and leaves the connection standing. A one-way call returns once
// written, a two-way call blocks until its reply or the session's death.
binder_status_t Session::transact(uint32_t handle, transaction_code_t code, AParcel* request,
                                  AParcel** reply, binder_flags_t flags) {
    *reply = nullptr;
    if (!alive()) return STATUS_DEAD_OBJECT;
    if (!mCodec.withinLimits(request)) return STATUS_FAILED_TRANSACTION;
    if ((flags & FLAG_ONEWAY) != 0) return sendOneway(handle, code, request, flags);
    // This thread is serving a call of the same session, and the peer's caller is reading that
    // socket for its reply. Calling back on it reaches that very thread, with no further socket or
    // pool thread.
    if (Socket* nested = nestedSocket()) return callOn(*nested, handle, code, request, reply, flags);
    binder_status_t status = STATUS_OK;
    Socket* socket = mCalls.acquire(&status);
    if (socket == nullptr) {
        // Only a failed offer of a new socket fails while the session stands.
        if (status == STATUS_DEAD_OBJECT && alive()) die("write failed", false);
        return status;
    }
    status = callOn(*socket, handle, code, request, reply, flags);
    // The pins hold proxies, which hold the session: a dead one lets go.
    if (!alive()) socket->replyPins.clear();
    // The session may die between the check above and this release. die() then skips the socket as
    // busy, so the pins are looked at once more after it is let go.
    mCalls.release(socket);
    dropPinsIfDead(*socket);
    return status;
}

// Makes a socket pair, keeps one end and sends the other to the peer over the primary. No answer
// is awaited: the first call can be written at once and waits in the socket until the peer reads
// it.
Session::Socket* Session::makeCallSocket(uint32_t index, binder_status_t* status) {
    if (!alive()) return nullptr;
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
        MutexLock write(mWriter.mutex());
        WriteScratch& out = mWriter.scratch();
        out.table.clear();
        // A sent descriptor is a new reference held by the kernel, so our copy of the peer's end
        // can close on return. Holding on to it would keep us from seeing end of file when the
        // peer closes.
        out.fds.assign(1, theirs.get());
        if (!mWriter.send(offer, nullptr, 0)) {
            // The caller ends the session, out of the pool's growth lock.
            *status = STATUS_DEAD_OBJECT;
            return nullptr;
        }
    }
    // If this fails, our end closes on return, and the peer, already offered its end, reads end of
    // file there.
    auto* socket = new (std::nothrow) Socket(callSocketId(index), std::move(ours), mLimits);
    if (socket == nullptr) {
        *status = STATUS_NO_MEMORY;
        return nullptr;
    }
    mSocketCount.fetch_add(1);
    return socket;
}

// Skips the offer to the peer: whoever passes the descriptor already holds the other end.
bool Session::addCallSocketForTesting(UniqueFd fd) {
    return mCalls.add([&](uint32_t index) {
        return new Socket(callSocketId(index), std::move(fd), mLimits);
    });
}

// STATUS_OK says that the call was written, not that it ran. No callerThread is set, as only
// two-way calls pass on their caller's scheduling.
binder_status_t Session::sendOneway(uint32_t handle, transaction_code_t code, AParcel* request,
                                    binder_flags_t flags) {
    MessageHeader header;
    header.type = MessageType::kTransaction;
    header.id = currentOutgoingCallId();
    header.handle = handle;
    header.code = code;
    header.flags = flags;
    MutexLock write(mWriter.mutex());
    // The scratch is shared by all writers of the primary, so encoding and sending happen under
    // one hold of the lock. That also keeps one-way calls whole and in the order in which their
    // senders got it.
    mCodec.encode(request, mWriter.scratch(), nullptr, true);
    if (!mWriter.send(header, request->data.data(), request->data.size())) {
        write.unlock();
        die("write failed", false);
        return STATUS_DEAD_OBJECT;
    }
    // Reached only after a successful send; when sending fails the request keeps its descriptors.
    ObjectCodec::letDescriptorsGo(request);
    return STATUS_OK;
}

// Needs no lock: the buffers belong to the socket, and the socket to this thread for the length of
// the call.
binder_status_t Session::callOn(Socket& socket, uint32_t handle, transaction_code_t code,
                                AParcel* request, AParcel** reply, binder_flags_t flags) {
    MessageHeader header;
    header.type = MessageType::kTransaction;
    // The process-wide id of the call: the receiver names it so too.
    header.id = currentOutgoingCallId();
    header.handle = handle;
    header.code = code;
    header.flags = flags;
    // Just the thread's id is sent; the receiver asks the kernel for that thread's scheduling.
    header.callerThread = static_cast<uint32_t>(currentThreadId());
    mCodec.encode(request, socket.out, nullptr, false);
    if (!sendOn(socket, header, request)) {
        die("write failed", false);
        return STATUS_DEAD_OBJECT;
    }
    ObjectCodec::letDescriptorsGo(request);
    return awaitReply(socket, header.id, reply);
}

// Reads until the reply to `id` arrives, handling what comes before it. Suppose our call makes the
// peer call back an object here: that transaction is read first, served and answered on this
// thread, and the loop then reads the reply to ours. A release is applied on the way and the wait
// goes on.
binder_status_t Session::awaitReply(Socket& socket, uint32_t id, AParcel** reply) {
    std::string error;
    for (;;) {
        const Channel::Status received = receiveWaiting(socket, &error);
        switch (received) {
            case Channel::Status::kNoMessage:
                // A served socket's receive timeout: the wait goes on.
                if (!alive()) return STATUS_DEAD_OBJECT;
                continue;
            case Channel::Status::kClosed:
            case Channel::Status::kBadInput:
                dieOfReceive(received, error);
                return STATUS_DEAD_OBJECT;
            case Channel::Status::kMessage:
                break;
        }
        // Pins of an earlier reply last until the next message on this socket and are dropped
        // before that one is decoded.
        socket.replyPins.clear();
        const MessageHeader& h = socket.in.header;
        switch (h.type) {
            case MessageType::kRelease:
                if (!handleRelease(h)) return STATUS_DEAD_OBJECT;
                continue;
            case MessageType::kReply: {
                // Calls on one socket nest strictly, so the next reply must answer the innermost
                // one. With call 8 made while serving inside call 7, a reply to 7 read here in
                // place of 8 ends the session.
                if (h.id != id) {
                    die("reply to unknown transaction " + std::to_string(h.id), true);
                    return STATUS_DEAD_OBJECT;
                }
                // The peer's failure belongs to this call alone: its status is passed on, no
                // parcel is made and the session stands.
                if (h.status != STATUS_OK) {
                    socket.in.fds.clear();  // a failed call has no reply
                    return h.status;
                }
                AParcel* parcel = AParcel_create();
                if (parcel == nullptr) return STATUS_NO_MEMORY;
                // A reply that does not decode ends the whole connection, not just this call. The
                // half-filled parcel is deleted first and *reply stays null.
                if (Result r = mCodec.decode(socket.in, parcel); !r) {
                    AParcel_delete(parcel);
                    die(r.reason(), true);
                    return STATUS_DEAD_OBJECT;
                }
                *reply = parcel;
                return STATUS_OK;
            }
            case MessageType::kTransaction:
                // One-way calls travel on the primary, where they need no reply; one arriving here
                // breaks the protocol.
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

bool Session::sendOn(Socket& socket, const MessageHeader& header, const AParcel* parcel) {
    WriteScratch& out = socket.out;
    // Releases queued by dropImport() go out in front of this message in the same send, so they
    // cost no write of their own.
    out.prefix.clear();
    if (mWriter.haveReleasesFor(false)) mWriter.takeReleases(&out.prefix, false);
    const uint8_t* data = parcel != nullptr ? parcel->data.data() : nullptr;
    const size_t size = parcel != nullptr ? parcel->data.size() : 0;
    // Without a parcel nothing was encoded for this message, so the table and descriptors of an
    // earlier one must not go out with it.
    if (parcel == nullptr) {
        out.table.clear();
        out.fds.clear();
    }
    const bool sent = socket.channel.send(out.prefix, header, data, size, out.table, out.fds);
    out.fds.clear();  // the parcel still owns them
    return sent;
}

// --- reading -------------------------------------------------------------------------------

bool Session::handleRelease(const MessageHeader& header) {
    StrongBinder dropped;
    // For a release, header.code carries the number of references given back. More than were sent
    // would upset the count, so that ends the session.
    if (!mTable.releaseExport(header.handle, header.code, &dropped)) {
        die("release of handle " + std::to_string(header.handle) + " beyond what was sent", true);
        return false;
    }
    // Letting go may destroy a local object that itself holds proxies of this session. Doing it
    // before the check lets their imports go first.
    dropped.reset();
    checkFinished();
    return true;
}

// --- references ----------------------------------------------------------------------------

void Session::dropImport(SessionTarget* target) {
    // The count goes back to the peer so that it can subtract exactly what it handed out. The root
    // is not counted this way, and a dead session queues nothing.
    const uint32_t count = mTable.forgetImport(target);
    if (alive() && target->handle() != ObjectTable::kRootHandle && count > 0) {
        mWriter.queueRelease(target->handle(), count, target->mentionedOnPrimary.load());
    }
    checkFinished();
}

// Ends a client's session that neither side can use any more. If the client drops its last proxy
// while the service still holds one of its callbacks, the session stays; the service's release of
// that callback brings handleRelease() here again and ends it.
void Session::checkFinished() {
    if (mSide != Side::kConnected || !alive()) return;
    if (mTable.hasImports() || mTable.hasExportsBesidesRoot()) return;
    // No one can call through it any more, in either direction.
    die("finished", false);
}

// --- death ---------------------------------------------------------------------------------

void Session::dropPinsIfDead(Socket& socket) {
    // Sequentially consistent with die(), which ends the session before it
    // takes the pins of the sockets no one holds: a socket let go while
    // die() ran is either seen idle there or seen dead here.
    if (!mDead.load()) return;
    bool idle = false;
    if (!socket.busy.compare_exchange_strong(idle, true)) return;  // its new holder's
    // Swapped out so that the proxies are destroyed on return, after busy is cleared: their
    // destructors can come back into the session through dropImport().
    std::vector<StrongBinder> pins;
    pins.swap(socket.replyPins);
    socket.busy.store(false);
}

// Empty until die() has stored the reason, or if there was no memory for it.
std::string Session::deathReason() const {
    const std::string* reason = mDeathReason.load(std::memory_order_acquire);
    return reason != nullptr ? *reason : std::string();
}

// A peer that closes is an ordinary end and is not logged; bad input is logged as a protocol
// error.
void Session::dieOfReceive(Channel::Status status, const std::string& error) {
    if (status == Channel::Status::kClosed) {
        die("peer closed: " + error, false);
    } else {
        die(error, true);
    }
}

void Session::die(const std::string& why, bool protocolError) {
    // The first caller does the work, with its reason; later or simultaneous ones return at once,
    // perhaps before the teardown is done. From here dropImport() queues no releases and
    // checkFinished() does nothing, so the teardown below cannot start another.
    if (mDead.exchange(true)) return;
    std::shared_ptr<Session> self = shared_from_this();  // the registry's may be the last
    if (protocolError) {
        logLimited(LogKind::kProtocol,
                   "closing connection with pid " + std::to_string(mPeer.pid) + ": " + why);
    }
    // Before any socket is shut: a call that fails of the death finds it.
    mDeathReason.store(new (std::nothrow) std::string(protocolError ? "protocol error: " + why : why),
                       std::memory_order_release);
    // Tokens are gathered under mMutex and unwatched after it is released, so the pool is not
    // called with the lock held. A token of 0 means that the socket is not watched.
    std::vector<std::pair<ProcessPool::Token, int>> watched;
    {
        MutexLock lock(mMutex);
        if (mPrimary->token != 0) watched.emplace_back(mPrimary->token, mPrimary->channel.fd());
        for (const auto& s : mServed) {
            if (s->token != 0) watched.emplace_back(s->token, s->channel.fd());
            s->channel.shutdown();
        }
    }
    // Every thread blocked on a socket of the session wakes with end of file.
    mPrimary->channel.shutdown();
    mCalls.close();
    for (const auto& [token, fd] : watched) ProcessPool::instance().unwatch(token, fd);
    // Pins of replies hold proxies, which hold this session: the sockets no
    // one holds let them go now, the others when their holder lets go.
    std::vector<Socket*> sockets;
    {
        MutexLock lock(mMutex);
        for (const auto& s : mServed) sockets.push_back(s.get());
    }
    for (uint32_t i = 0; i < mCalls.count(); ++i) sockets.push_back(mCalls.at(i));
    std::vector<StrongBinder> pins;
    for (Socket* s : sockets) {
        bool idle = false;
        // A busy socket is in use by a thread, whose replyPins must not be touched here; that
        // thread drops them when it lets go.
        if (s == nullptr || !s->busy.compare_exchange_strong(idle, true)) continue;
        // Moved aside so that busy is held only briefly and the proxies are destroyed after every
        // socket is free again.
        for (StrongBinder& pin : s->replyPins) pins.push_back(std::move(pin));
        s->replyPins.clear();
        s->busy.store(false);
    }
    pins.clear();

    std::vector<StrongBinder> exports;
    std::vector<StrongBinder> proxies;
    mTable.takeAll(&exports, &proxies);
    // Proxies are marked dead while the vector still holds references to them, so each one exists
    // for its notice. The exports are dropped after that, as the peer can no longer release them
    // itself.
    for (StrongBinder& proxy : proxies) markRemoteDead(proxy.get());
    proxies.clear();
    exports.clear();
    // The registry gives up its reference here; `self` keeps the session alive until this function
    // returns.
    withdraw(self);
}

}  // namespace binder_host
