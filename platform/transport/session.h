// A session: what two processes share to call each other's objects
// (docs/architecture.md, "Transport"). It coordinates the parts: socket
// channels (channel.h), the object tables (object_table.h) and their codec
// (object_codec.h), the primary's writer and the releases
// (primary_writer.h), the call sockets (call_socket_pool.h), the process
// pool (process_pool.h), the one-way lanes (oneway.h) and their backlog
// (oneway_backlog.h). Its members are defined in session.cpp (lifetime,
// calls out, references, death), session_incoming.cpp (the peer's two-way
// calls), session_serving.cpp (serving sockets on the pool) and
// session_registry.cpp (the live sessions).
//
// Sockets. A session starts with one socket, its primary: the one a client
// connected and a service accepted. The primary carries what is not part of
// a call: releases of references, one-way calls, new call sockets, and the
// notice that a side serves. Two-way calls go on call sockets. Each side
// makes the call sockets it calls on (a socketpair, one end sent to the peer
// over the primary), so the side that calls on a socket and the side that
// serves it are always the same: no two calls ever meet on one socket.
//
// A call. A calling thread holds one of its side's call sockets for its
// whole call (the one it used last when it is idle, an idle one otherwise,
// a new one up to BINDER_MAX_SOCKETS, else it waits): it writes the call and
// reads that socket until the reply comes. A call that the peer makes while
// serving it (a callback from inside the call) comes back on the same
// socket, and the waiting thread runs it and answers it there, at any depth
// up to BINDER_MAX_NESTING. A call costs one sendmsg and one recvmsg on each
// side, takes no lock that another caller holds, and allocates nothing once
// the socket and the parcels are warm.
//
// Serving. The peer's call sockets (served sockets) and the primary are
// watched by the process pool once this side serves: always for a session a
// service accepted, after ABinderProcess_startThreadPool for one this side
// connected. A pool thread that takes a served socket keeps reading it while
// calls keep coming (a periodic caller's pause included, up to 50 ms) and
// gives it back once it has been quiet for a few milliseconds, or after each
// call while other sockets wait for a thread; an idle session costs no
// thread. The threads serving one peer's sockets are bounded by its share
// (peer_shares.h). A side that does not serve
// still runs the calls nested in its own calls (they come on its call
// socket); the peer's other calls wait in their sockets for its pool, and it
// learns of the peer's death at its next call.
//
// References. Each side counts what it sent and received (object_table.h);
// a proxy that dies sends a release on the primary when the peer reads it,
// and otherwise in front of the next message of the session. A release never
// overtakes a message that named the same object: a proxy named in a reply
// is kept until the peer's next message on that socket, one named in a
// one-way call has its release sent on the primary after it.
//
// Death. End of file or an error on any socket of the session, or input no
// correct peer sends (one rate-limited log line), ends the session: every
// socket is shut down, so every waiting call returns STATUS_DEAD_OBJECT;
// proxies turn dead and their death links run once; exported objects are
// released. A session this side connected also ends, quietly, once it holds
// no proxy and the peer holds none of its objects.
//
// Lifetime. Every live session is held by the process's registry until it
// ends; proxies hold their session, so a dead proxy can still be asked.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>

#include "base/mutex.h"
#include "base/result.h"
#include "objects/binder_impl.h"
#include "objects/strong_binder.h"
#include "transport/call_socket_pool.h"
#include "transport/channel.h"
#include "transport/limits.h"
#include "transport/object_codec.h"
#include "transport/object_table.h"
#include "transport/oneway.h"
#include "transport/oneway_backlog.h"
#include "transport/primary_writer.h"
#include "transport/process_pool.h"
#include "transport/queue_budget.h"
#include "transport/session_socket.h"
#include "transport/unique_fd.h"

namespace binder_host {

class SessionTarget;

class Session final : public std::enable_shared_from_this<Session>,
                      public PoolClient,
                      public OnewaySource,
                      public QueueBudgetWaiter,
                      private ProxyFactory {
  public:
    enum class Side {
        kAccepted,   // a service's side: `root` is handle 0, served at once
        kConnected,  // a client's side: served once the process pool starts
    };
    struct Options {
        // False: nothing is served by the process pool; pumpForTesting()
        // serves on the caller's thread (for fuzzers and tests).
        bool pooled = true;
        // The peer's uid has a share of the process's sockets (a client in
        // a shared directory, connection.h): a call socket it offers beyond
        // the share closes the connection.
        bool socketsPerUid = false;
        // What admitted the peer (an accepting side's gate), to find the
        // session again by it: acceptedThrough().
        const void* admittedBy = nullptr;
    };

    // Takes over `primary`, a connected Unix stream socket. `root` (a strong
    // reference is taken; may be null) is the object of handle 0 on this
    // side. Null when the session cannot be set up (out of memory).
    static std::shared_ptr<Session> create(UniqueFd primary, AIBinder* root, Side side,
                                           Options options);
    static std::shared_ptr<Session> create(UniqueFd primary, AIBinder* root, Side side) {
        return create(std::move(primary), root, side, Options());
    }
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // A new strong reference to the proxy of the peer's handle 0.
    AIBinder* rootProxy();

    bool alive() const { return !mDead.load(std::memory_order_acquire); }
    // Why the session ended: "closed", "finished", "peer closed: end of
    // file", "write failed", "protocol error: ..." (which names the limit
    // or the message); empty while it stands.
    std::string deathReason() const;
    Side side() const { return mSide; }
    // The credentials of the peer process (of the primary socket).
    CallingIdentity peer() const { return mPeer; }

    // What the calls query reports of a session (in_flight.h).
    struct Summary {
        CallingIdentity peer{};
        bool accepted = false;     // a client's connection to this service
        bool peerServes = false;   // the peer reads calls that are not nested in its own
        bool serving = false;      // this side serves it
        uint32_t callSockets = 0;  // this side's
        uint32_t servedSockets = 0;
        size_t queuedOneway = 0;   // read, not yet run
    };
    Summary summary() const EXCLUDES(mMutex);
    // Why a call to the peer may wait (RemoteTarget::waitNote).
    std::string waitNote(bool nested) const;

    // Ends the session as if the peer had died, without a log line.
    void close() { die("closed", false); }

    // This side serves the session from now on (the process pool started).
    void startServing();

    // For fuzzers and tests of a session made with pooled = false: reads what
    // the primary and the served sockets hold now, without waiting, and
    // serves it on the calling thread. False once the session ended.
    bool pumpForTesting();
    // Adds `socket` as a call socket of this side, whose other end the peer
    // got some other way (a test's own socketpair). False at the limit.
    bool addCallSocketForTesting(UniqueFd socket);

    // The process pool's calls (PoolClient).
    void onReadable(uint32_t socket) override;
    void onDeadline(uint32_t socket) override;
    // A one-way call read from this session has run (OnewaySource).
    void onewayDone(size_t bytes, size_t fds) override;
    // The process's one-way calls went below their bound (QueueBudgetWaiter).
    void onQueueBudget() override;

    // Every live session of the process, for the pool's start.
    static std::vector<std::shared_ptr<Session>> all();
    // The peers of the live sessions that accepted a client for `root`, the
    // object they serve as handle 0 (the clients query).
    static std::vector<CallingIdentity> peersServing(const AIBinder* root);
    // Live sessions of the accepting side, for the connection limit.
    static size_t acceptedCount();
    // Those of them whose peer runs as `uid`, and the most one uid may have
    // (BINDER_MAX_CONNECTIONS_PER_UID).
    static size_t acceptedCountOf(uid_t uid);
    static uint32_t connectionShare();
    // The live sessions whose peer `gate` admitted (Options::admittedBy).
    static std::vector<std::shared_ptr<Session>> acceptedThrough(const void* gate);

  private:
    friend class SessionTarget;
    using Socket = SessionSocket;

    Session(UniqueFd primary, AIBinder* root, Side side, Options options);

    // The registry (session_registry.cpp): a session is held from its
    // creation until it ends.
    static void enroll(std::shared_ptr<Session> session);
    static void withdraw(const std::shared_ptr<Session>& session);

    // CallerConnection (binder_impl.h): whether the caller of the peer's
    // call that this thread runs is still there: its session stands and
    // its end of the call's socket is open.
    static std::function<bool()> callerConnectionOfThisThread();

    // ProxyFactory: a proxy for the peer's `handle`.
    AIBinder* makeProxy(uint32_t handle, Stability stability) override;

    // --- calls out ---
    binder_status_t transact(uint32_t handle, transaction_code_t code, AParcel* request,
                             AParcel** reply, binder_flags_t flags);
    binder_status_t sendOneway(uint32_t handle, transaction_code_t code, AParcel* request,
                               binder_flags_t flags) EXCLUDES(mWriter.mutex());
    binder_status_t callOn(Socket& socket, uint32_t handle, transaction_code_t code,
                           AParcel* request, AParcel** reply, binder_flags_t flags);
    binder_status_t awaitReply(Socket& socket, uint32_t id, AParcel** reply);
    Socket* nestedSocket() const;
    // The call pool's factory: a new call socket at `index`, its other end
    // offered to the peer on the primary (runs under the pool's growth lock).
    Socket* makeCallSocket(uint32_t index, binder_status_t* status) EXCLUDES(mWriter.mutex());

    // --- writing ---
    // Sends on `socket`, a call or served socket, from its scratch.
    bool sendOn(Socket& socket, const MessageHeader& header, const AParcel* parcel);
    void sendReply(Socket& socket, uint32_t id, binder_status_t status, const AParcel* reply);

    // --- reading ---
    // Runs the two-way transaction in socket.in and answers it; false when
    // the session ended.
    bool serveIncoming(Socket& socket);
    // Fails for a two-way transaction id that is 0 or that of a transaction
    // of the peer on `socket` still running.
    Result acceptTransactionId(const Socket& socket, uint32_t id) const;
    // False (and the session ended) for a release beyond what was sent.
    bool handleRelease(const MessageHeader& header);
    // False when the session ended.
    bool handlePrimaryMessage(Socket& primary);
    // Fails unless `fd` may serve as a call socket of the peer: a connected
    // Unix stream socket, not listening, made by the peer process.
    Result checkOfferedSocket(int fd) const;
    // Serves `fd` as a call socket of the peer; fails beyond the limits.
    Result adoptServedSocket(UniqueFd fd) EXCLUDES(mMutex);
    void servePrimary();
    // Serves a served socket, holding it for the time.
    void serveHeld(Socket& socket);
    void serveSocket(Socket& socket);
    // After a receive that timed out on a watched socket: gives it back to
    // the pool, with a deadline when a message is half read. False when the
    // partial message is already too old (the session then ended).
    bool giveBack(Socket& socket);
    // A call arrived on a served socket at `nowNs`: raises the socket's
    // linger to cover the pause since its last reply (a periodic caller).
    void lingerForCaller(Socket& socket, int64_t nowNs);
    // The linger passed without a call: halves it, down to the default.
    void lingerLess(Socket& socket);
    // Between two calls on a served socket: gives it back when other work
    // waits for a pool thread (true: the thread lets go of it).
    bool yieldToOthers(Socket& socket);
    bool primaryOverBudget();
    Socket* servedSocket(uint32_t id) EXCLUDES(mMutex);
    // Whether the peer's uid may hold one more socket (Options::socketsPerUid).
    bool uidMayAddSocket() const;

    // --- references ---
    void dropImport(SessionTarget* target);
    void checkFinished();

    // Ends the session for `why` (kept as its death reason; a protocol
    // error is logged, rate-limited).
    void die(const std::string& why, bool protocolError) EXCLUDES(mMutex);
    // Ends the session after a receive that said kClosed (the peer closed)
    // or kBadInput (a protocol error), with the channel's `error`.
    void dieOfReceive(Channel::Status status, const std::string& error) EXCLUDES(mMutex);
    // After a holder let go of `socket`: the pins of its last reply, when
    // the session died meanwhile and die() found the socket still held.
    void dropPinsIfDead(Socket& socket);

    static constexpr uint32_t kPrimaryId = 1;
    uint32_t callSocketId(uint32_t index) const { return 2 + index; }
    uint32_t servedSocketId(uint32_t index) const { return 2 + mLimits.maxSocketsPerSession + index; }

    const TransportLimits& mLimits;
    const Side mSide;
    const Options mOptions;
    const CallingIdentity mPeer;
    const AIBinder* const mRoot;  // handle 0's object, compared only (mTable holds it)
    ObjectTable mTable;
    ObjectCodec mCodec;
    std::atomic<bool> mDead{false};
    std::atomic<bool> mServing{false};
    // Set once, by the thread that ends the session, before it shuts any
    // socket: readers neither lock nor wait (a slow-call line asks).
    std::atomic<const std::string*> mDeathReason{nullptr};

    // The lock order: the call pool's growth lock (its factory writes on
    // the primary), then the primary writer's mutex, then mMutex (checked by
    // Clang). A thread that holds a later one never takes an earlier one.
    const std::unique_ptr<Socket> mPrimary;
    PrimaryWriter mWriter;

    // This side's call sockets.
    CallSocketPool mCalls;
    // Sockets of the session: the primary, the served and the call sockets.
    std::atomic<uint32_t> mSocketCount{1};

    mutable Mutex mMutex ACQUIRED_AFTER(mWriter.mutex());
    // The peer's call sockets, served by this side.
    std::vector<std::unique_ptr<Socket>> mServed GUARDED_BY(mMutex);

    // One-way calls read from the primary and not yet run.
    OnewayBacklog mBacklog;
};

// The proxy side of one imported handle of a session.
class SessionTarget final : public ImportedTarget {
  public:
    SessionTarget(std::shared_ptr<Session> session, uint32_t handle);
    ~SessionTarget() override;

    binder_status_t transact(transaction_code_t code, AParcel* request, AParcel** reply,
                             binder_flags_t flags) override;
    bool isAlive() const override { return mSession->alive(); }
    TracePeer tracePeer() const override;
    std::string waitNote(bool nested) const override;
    std::string deathReason() const override { return mSession->deathReason(); }
    const std::shared_ptr<Session>& session() const { return mSession; }

    // This proxy was named in a one-way call on the primary: its release
    // goes there too, behind that call.
    std::atomic<bool> mentionedOnPrimary{false};

  private:
    friend class Session;
    const std::shared_ptr<Session> mSession;
    // Set once a remote binder owns the target; a target that never made it
    // into one (out of memory) is no proxy and releases nothing.
    bool mAttached = false;
};

}  // namespace binder_host
