// One connection between two processes: a Unix stream socket that carries
// transactions in both directions (docs/architecture.md, "Transport").
//
// Each side keeps an export table (its objects that the peer holds
// references to, by handle) and an import table (proxies for the peer's
// objects). Handle 0 is the root object of the side that accepted the
// connection: the published service. Handles are never reused on a
// connection, so a stale or forged handle can never reach another object.
//
// Reading: at any time one thread holds the reader role. A thread waiting for
// a reply reads the socket itself, so a call costs one write and one read on
// each side and no hand-off between threads; what it reads for others (replies
// of other waiters, calls for the serving threads, calls nested in another
// waiter's chain) it routes to them. Serving threads wait in epoll with the
// socket armed one-shot, so one of them wakes per message and none while a
// waiter holds the role. A serving thread woken while another one is sending
// its reply leaves the message to that thread (taking it itself only if it is
// still there a millisecond later), so that a sequence of calls stays on one
// thread rather than waking a second one for each call.
//
// Nested calls: a transaction that the peer makes while serving one of our
// transactions carries that transaction's id and runs on our waiting thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>

#include "objects/binder_impl.h"
#include "parcel/parcel_impl.h"
#include "transport/limits.h"
#include "transport/message.h"
#include "transport/unique_fd.h"

namespace binder_host {

class ConnectionTarget;

class BINDER_HOST_EXPORT Connection : public std::enable_shared_from_this<Connection> {
  public:
    // Takes over `socket`, a connected Unix stream socket. `root` (a strong
    // reference is taken; may be null) is the object that handle 0 stands for
    // on this side. With `serving`, threads serve incoming transactions at
    // once; otherwise only after startServing().
    static std::shared_ptr<Connection> create(UniqueFd socket, AIBinder* root, bool serving);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A new strong reference to the proxy for the peer's root object.
    AIBinder* rootProxy();

    // Lets threads serve transactions that are not part of a waiting thread's
    // call chain. Idempotent.
    void startServing();

    bool alive() const { return !mDead.load(std::memory_order_acquire); }

    // Ends the connection as if the peer had died: every waiting call returns
    // STATUS_DEAD_OBJECT, proxies turn dead and their death links run.
    void close(const char* why);

    // The credentials of the peer process.
    CallingIdentity peer() const { return mPeer; }

    // For tests and fuzzers on a connection that does not serve: reads what
    // the socket holds now (without blocking) and routes every complete
    // message; then runs the queued incoming transactions on the calling
    // thread, replying on the socket. False once the connection is dead.
    bool readForTesting();

  private:
    friend class ConnectionTarget;

    struct Incoming {
        uint32_t id = 0;
        uint32_t handle = 0;
        uint32_t code = 0;
        uint32_t flags = 0;
        std::unique_ptr<AParcel> parcel;
    };
    struct Waiter {
        uint32_t id = 0;
        std::condition_variable cv;
        bool waiting = false;
        bool done = false;
        int32_t status = STATUS_OK;
        std::unique_ptr<AParcel> reply;
        std::deque<Incoming> work;  // calls nested in this waiter's chain
    };
    struct Export {
        AIBinder* binder = nullptr;  // one strong reference
        uint64_t refs = 0;           // references sent to the peer, not yet released
    };
    struct Import {
        AIBinder_Weak* weak = nullptr;
        ConnectionTarget* target = nullptr;
    };
    struct Encoded {
        MessageHeader header;
        std::vector<uint8_t> data;
        std::vector<uint8_t> table;
        std::vector<UniqueFd> fds;
        std::vector<AIBinder*> keepAlive;  // released after the message is sent
    };
    enum class ReadResult { kData, kNoData, kClosed, kError };

    Connection(UniqueFd socket, AIBinder* root);

    binder_status_t transact(uint32_t handle, transaction_code_t code, AParcel* request,
                             AParcel** reply, binder_flags_t flags);
    void dropImport(ConnectionTarget* target);

    binder_status_t encode(AParcel* parcel, Encoded* out);
    bool send(Encoded& message);
    void releaseKeepAlive(Encoded& message);
    void sendReply(uint32_t id, binder_status_t status, AParcel* reply);

    ReadResult readSome(bool blocking, std::string* error);
    void readAndRoute(std::unique_lock<std::mutex>& lock, bool blocking);
    bool route(Message message, bool readerServes, std::string* error);
    bool translateLocked(const Message& message, std::vector<ParcelObject>* table,
                         std::vector<AIBinder*>* dropLater, std::string* error);
    AIBinder* importLocked(uint32_t handle, uint8_t stability);
    uint32_t exportLocked(AIBinder* binder, WireKind* kind);
    bool releaseLocked(uint32_t handle, uint32_t count, std::vector<AIBinder*>* dropLater);

    binder_status_t waitForReply(Waiter& waiter, AParcel** reply);
    // Runs an incoming transaction and sends its reply. `servingThread`:
    // called from serve(), which then counts the thread in mReplying.
    void execute(Incoming& incoming, bool servingThread = false);
    void serve();
    void scheduleLocked();
    void spawnLocked();
    void wakeOneLocked();
    void handRoleLocked();
    void armSocket(uint32_t generation);
    void die(std::unique_lock<std::mutex>& lock, const std::string& why, bool protocolError);
    void updateKeepAliveLocked();
    size_t ownExportsLocked() const;  // exports other than the root
    bool finishedLocked() const;

    UniqueFd mSocket;
    CallingIdentity mPeer{};
    const TransportLimits mLimits;
    AIBinder* const mRoot;

    mutable std::mutex mMutex;
    std::atomic<bool> mDead{false};

    bool mReaderBusy = false;
    MessageDecoder mDecoder;      // used by the reader role holder only
    std::vector<char> mControl;  // likewise

    std::unordered_map<uint32_t, Waiter*> mWaiters;
    uint32_t mNextTransactionId = 1;
    std::deque<Incoming> mWork;

    bool mServing = false;
    bool mArmed = false;          // the socket's one-shot entry may fire
    uint32_t mArmGeneration = 0;  // of the latest arm, carried in its event
    UniqueFd mEpoll;
    UniqueFd mWake;
    uint32_t mThreads = 0;
    uint32_t mIdle = 0;
    // Serving threads between sending a reply and their next look at the
    // socket, and whether a message was left to one of them.
    std::atomic<uint32_t> mReplying{0};
    bool mPassedOver = false;

    std::unordered_map<uint32_t, Export> mExports;
    std::unordered_map<const AIBinder*, uint32_t> mExportIds;
    uint32_t mNextHandle = 1;
    std::unordered_map<uint32_t, Import> mImports;
    // Keeps the connection while the peer holds references to our objects.
    std::shared_ptr<Connection> mKeepAlive;

    std::mutex mWriteMutex;
};

// Serving of new connections that do not serve at once: on after
// ABinderProcess_startThreadPool.
BINDER_HOST_EXPORT void startServingAllConnections();
BINDER_HOST_EXPORT bool connectionsServeByDefault();

}  // namespace binder_host
