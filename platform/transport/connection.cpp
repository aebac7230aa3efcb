#include "transport/connection.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <thread>
#include <utility>

namespace binder_host {

// The proxy side of one imported handle. Destroying it (with its
// RemoteBinder) tells the peer how many references to the handle this side
// received, so the peer can drop its export once it has sent no more.
class ConnectionTarget final : public RemoteTarget {
  public:
    ConnectionTarget(std::shared_ptr<Connection> connection, uint32_t handle)
        : mConnection(std::move(connection)), mHandle(handle) {}
    ~ConnectionTarget() override { mConnection->dropImport(this); }

    binder_status_t transact(transaction_code_t code, AParcel* request, AParcel** reply,
                             binder_flags_t flags) override {
        return mConnection->transact(mHandle, code, request, reply, flags);
    }
    bool isAlive() const override { return mConnection->alive(); }

    const Connection* connection() const { return mConnection.get(); }
    uint32_t handle() const { return mHandle; }
    uint32_t received = 1;  // guarded by the connection's mutex

  private:
    const std::shared_ptr<Connection> mConnection;
    const uint32_t mHandle;
};

namespace {

constexpr uint32_t kRootHandle = 0;
// The socket's epoll entry carries kWakeSocket in its low half and the arm
// generation in its high half; the eventfd's carries kWakeEvent.
constexpr uint64_t kWakeSocket = 1;
constexpr uint64_t kWakeEvent = 2;
constexpr uint64_t kWakeKindMask = 0xffffffffu;
// How long a serving thread leaves a message to a thread that is finishing its
// reply before it reads the message itself (see serve()).
constexpr int kPassOverMs = 1;

// The transactions this thread is serving, innermost last, so that a call it
// makes on the same connection can name the transaction it is nested in.
thread_local std::vector<std::pair<const Connection*, uint32_t>> tServing;

uint32_t servingOn(const Connection* connection) {
    for (auto it = tServing.rbegin(); it != tServing.rend(); ++it) {
        if (it->first == connection) return it->second;
    }
    return 0;
}

std::mutex gRegistryMutex;
bool gServeByDefault = false;
std::list<std::weak_ptr<Connection>> gWaitingToServe;

void logLine(const std::string& text) {
    // One line per event, whole, so that concurrent lines do not interleave.
    std::string line = "binder: " + text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

bool connectionsServeByDefault() {
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    return gServeByDefault;
}

void startServingAllConnections() {
    std::list<std::weak_ptr<Connection>> waiting;
    {
        std::lock_guard<std::mutex> lock(gRegistryMutex);
        gServeByDefault = true;
        waiting.swap(gWaitingToServe);
    }
    for (auto& weak : waiting) {
        if (auto connection = weak.lock()) connection->startServing();
    }
}

// --- lifetime -------------------------------------------------------------------------

Connection::Connection(UniqueFd socket, AIBinder* root)
    : mSocket(std::move(socket)),
      mLimits(transportLimits()),
      mRoot(root),
      mDecoder(mLimits.maxTransactionBytes, mLimits.maxFdsPerTransaction) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(mSocket.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        mPeer = {cred.uid, cred.pid};
    } else {
        mPeer = {static_cast<uid_t>(-1), -1};
    }
    if (root != nullptr) {
        AIBinder_incStrong(root);
        mExports[kRootHandle] = {root, 1};
        mExportIds[root] = kRootHandle;
    }
}

std::shared_ptr<Connection> Connection::create(UniqueFd socket, AIBinder* root, bool serving) {
    std::shared_ptr<Connection> connection(new Connection(std::move(socket), root));
    bool serveNow = serving;
    if (!serveNow) {
        std::lock_guard<std::mutex> lock(gRegistryMutex);
        serveNow = gServeByDefault;
        if (!serveNow) {
            gWaitingToServe.remove_if([](const std::weak_ptr<Connection>& w) { return w.expired(); });
            gWaitingToServe.push_back(connection);
        }
    }
    if (serveNow) connection->startServing();
    return connection;
}

Connection::~Connection() {
    // Only reached once no thread serves and no proxy is left; what the
    // tables still hold was released by die() unless the connection ended
    // while still alive (the last proxy went on a side without threads).
    for (auto& [handle, entry] : mExports) AIBinder_decStrong(entry.binder);
    for (Incoming& incoming : mWork) incoming.parcel.reset();
}

AIBinder* Connection::rootProxy() {
    std::lock_guard<std::mutex> lock(mMutex);
    return importLocked(kRootHandle, static_cast<uint8_t>(Stability::kVintf));
}

void Connection::startServing() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mServing || mDead) return;
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll.valid() || !wake.valid()) {
        logLine(std::string("cannot serve a connection: ") + std::strerror(errno));
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kWakeEvent;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) return;
    // The socket is registered disarmed and armed whenever the reader role
    // is free.
    ev.events = 0;
    ev.data.u64 = kWakeSocket;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, mSocket.get(), &ev) != 0) return;
    mEpoll = std::move(epoll);
    mWake = std::move(wake);
    mServing = true;
    const bool arm = !mReaderBusy;
    mArmed = arm;
    const uint32_t generation = ++mArmGeneration;
    spawnLocked();
    lock.unlock();
    if (arm) armSocket(generation);
}

void Connection::close(const char* why) {
    std::unique_lock<std::mutex> lock(mMutex);
    die(lock, why, false);
}

size_t Connection::ownExportsLocked() const {
    return mExports.size() - (mExports.count(kRootHandle) != 0 ? 1 : 0);
}

bool Connection::finishedLocked() const {
    // A connecting side with nothing left on either table: no one can call
    // through it any more, in either direction.
    return !mDead && mRoot == nullptr && mImports.empty() && mExports.empty();
}

void Connection::updateKeepAliveLocked() {
    if (ownExportsLocked() > 0 && mKeepAlive == nullptr && !mDead) {
        mKeepAlive = shared_from_this();
    }
    // Dropping the self-reference is left to the caller, outside the lock.
}

// --- object tables --------------------------------------------------------------------

AIBinder* Connection::importLocked(uint32_t handle, uint8_t stability) {
    auto it = mImports.find(handle);
    if (it != mImports.end()) {
        AIBinder* existing = AIBinder_Weak_promote(it->second.weak);
        if (existing != nullptr) {
            ++it->second.target->received;
            return existing;
        }
    }
    auto* target = new ConnectionTarget(shared_from_this(), handle);
    AIBinder* binder = newRemoteBinder(std::unique_ptr<RemoteTarget>(target),
                                       stability != 0 ? Stability::kVintf : Stability::kLocal);
    if (binder == nullptr) return nullptr;
    if (it != mImports.end()) {
        // The previous proxy is being destroyed; its release still counts
        // what it received.
        AIBinder_Weak_delete(it->second.weak);
        it->second = {AIBinder_Weak_new(binder), target};
    } else {
        mImports[handle] = {AIBinder_Weak_new(binder), target};
    }
    return binder;
}

uint32_t Connection::exportLocked(AIBinder* binder, WireKind* kind) {
    if (auto* target = dynamic_cast<ConnectionTarget*>(remoteTargetOf(binder))) {
        if (target->connection() == this) {
            *kind = WireKind::kReceiverBinder;
            return target->handle();
        }
    }
    *kind = WireKind::kSenderBinder;
    auto it = mExportIds.find(binder);
    if (it != mExportIds.end()) {
        ++mExports[it->second].refs;
        return it->second;
    }
    const uint32_t handle = mNextHandle++;
    AIBinder_incStrong(binder);
    mExports[handle] = {binder, 1};
    mExportIds[binder] = handle;
    updateKeepAliveLocked();
    return handle;
}

bool Connection::releaseLocked(uint32_t handle, uint32_t count,
                               std::vector<AIBinder*>* dropLater) {
    if (handle == kRootHandle) return mRoot != nullptr;  // the root is never released
    auto it = mExports.find(handle);
    if (it == mExports.end() || count > it->second.refs) return false;
    it->second.refs -= count;
    if (it->second.refs == 0) {
        dropLater->push_back(it->second.binder);
        mExportIds.erase(it->second.binder);
        mExports.erase(it);
    }
    return true;
}

void Connection::dropImport(ConnectionTarget* target) {
    bool sendRelease = false;
    bool unused = false;
    uint32_t count = 0;
    std::shared_ptr<Connection> keepAlive;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mImports.find(target->handle());
        if (it != mImports.end() && it->second.target == target) {
            AIBinder_Weak_delete(it->second.weak);
            mImports.erase(it);
        }
        count = target->received;
        sendRelease = !mDead && target->handle() != kRootHandle;
        // Shut a finished connection down so that its serving threads end
        // and the peer sees EOF.
        unused = finishedLocked();
    }
    if (sendRelease) {
        Encoded message;
        message.header.type = MessageType::kRelease;
        message.header.handle = target->handle();
        message.header.code = count;
        send(message);
    }
    if (unused) ::shutdown(mSocket.get(), SHUT_RDWR);
}

// --- sending --------------------------------------------------------------------------

binder_status_t Connection::encode(AParcel* parcel, Encoded* out) {
    std::vector<uint8_t> bytes;
    std::vector<ParcelObject> table;
    parcel->release(&bytes, &table);
    size_t fdCount = 0;
    for (const ParcelObject& o : table) fdCount += o.kind == ParcelObject::Kind::kFd ? 1 : 0;
    const uint64_t payload = bytes.size() + static_cast<uint64_t>(table.size()) * kWireObjectSize;
    if (payload > mLimits.maxTransactionBytes || fdCount > mLimits.maxFdsPerTransaction) {
        for (ParcelObject& o : table) releaseObject(o);
        return STATUS_FAILED_TRANSACTION;
    }
    out->table.resize(table.size() * kWireObjectSize);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mDead) {
            for (ParcelObject& o : table) releaseObject(o);
            return STATUS_DEAD_OBJECT;
        }
        for (size_t i = 0; i < table.size(); ++i) {
            ParcelObject& o = table[i];
            WireObject w;
            w.offset = o.offset;
            if (o.kind == ParcelObject::Kind::kBinder) {
                w.handle = exportLocked(o.binder, &w.kind);
                w.stability = static_cast<uint8_t>(stabilityOf(o.binder));
                // The parcel's reference lasts until the message is out, so a
                // proxy we send back cannot be released before the peer reads it.
                out->keepAlive.push_back(o.binder);
            } else {
                w.kind = WireKind::kFd;
                out->fds.emplace_back(o.fd);
            }
            encodeObject(w, &out->table[i * kWireObjectSize]);
        }
    }
    out->header.payloadSize = static_cast<uint32_t>(payload);
    out->header.dataSize = static_cast<uint32_t>(bytes.size());
    out->header.objectCount = static_cast<uint32_t>(table.size());
    out->header.fdCount = static_cast<uint32_t>(fdCount);
    out->data = std::move(bytes);
    return STATUS_OK;
}

bool Connection::send(Encoded& message) {
    uint8_t header[kHeaderSize];
    encodeHeader(message.header, header);
    iovec iov[3] = {{header, kHeaderSize},
                    {message.data.data(), message.data.size()},
                    {message.table.data(), message.table.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 3;
    std::vector<char> control;
    if (!message.fds.empty()) {
        const size_t bytes = message.fds.size() * sizeof(int);
        control.assign(CMSG_SPACE(bytes), 0);
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(bytes);
        int* fds = reinterpret_cast<int*>(CMSG_DATA(cmsg));
        for (size_t i = 0; i < message.fds.size(); ++i) fds[i] = message.fds[i].get();
    }
    size_t left = kHeaderSize + message.data.size() + message.table.size();
    bool ok = true;
    {
        std::lock_guard<std::mutex> lock(mWriteMutex);
        iovec* first = iov;
        size_t count = 3;
        while (left > 0) {
            msg.msg_iov = first;
            msg.msg_iovlen = count;
            const ssize_t n = ::sendmsg(mSocket.get(), &msg, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            // The descriptors went with the first bytes.
            msg.msg_control = nullptr;
            msg.msg_controllen = 0;
            left -= static_cast<size_t>(n);
            size_t sent = static_cast<size_t>(n);
            while (count > 0 && sent >= first->iov_len) {
                sent -= first->iov_len;
                ++first;
                --count;
            }
            if (count > 0) {
                first->iov_base = static_cast<uint8_t*>(first->iov_base) + sent;
                first->iov_len -= sent;
            }
        }
    }
    message.fds.clear();  // our copies; the peer has its own
    releaseKeepAlive(message);
    return ok;
}

void Connection::releaseKeepAlive(Encoded& message) {
    for (AIBinder* binder : message.keepAlive) AIBinder_decStrong(binder);
    message.keepAlive.clear();
}

void Connection::sendReply(uint32_t id, binder_status_t status, AParcel* reply) {
    Encoded message;
    if (status == STATUS_OK && reply != nullptr) {
        status = encode(reply, &message);
        if (status != STATUS_OK) message = Encoded();
    }
    message.header.type = MessageType::kReply;
    message.header.id = id;
    message.header.status = status;
    if (!send(message)) {
        std::unique_lock<std::mutex> lock(mMutex);
        die(lock, "write failed", false);
    }
}

// --- calls out --------------------------------------------------------------------------

binder_status_t Connection::transact(uint32_t handle, transaction_code_t code, AParcel* request,
                                     AParcel** reply, binder_flags_t flags) {
    // Every transaction is synchronous here; one-way calls are not carried.
    if ((flags & FLAG_ONEWAY) != 0) return STATUS_INVALID_OPERATION;
    if (!alive()) return STATUS_DEAD_OBJECT;
    Encoded message;
    binder_status_t status = encode(request, &message);
    if (status != STATUS_OK) return status;

    Waiter waiter;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mDead) {
            lock.unlock();
            releaseKeepAlive(message);
            return STATUS_DEAD_OBJECT;
        }
        waiter.id = mNextTransactionId++;
        if (waiter.id == 0) waiter.id = mNextTransactionId++;
        mWaiters[waiter.id] = &waiter;
    }
    message.header.type = MessageType::kTransaction;
    message.header.id = waiter.id;
    message.header.nestedIn = servingOn(this);
    message.header.handle = handle;
    message.header.code = code;
    message.header.flags = flags;
    if (!send(message)) {
        std::unique_lock<std::mutex> lock(mMutex);
        die(lock, "write failed", false);
    }
    return waitForReply(waiter, reply);
}

binder_status_t Connection::waitForReply(Waiter& waiter, AParcel** reply) {
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        if (!waiter.work.empty()) {
            Incoming incoming = std::move(waiter.work.front());
            waiter.work.pop_front();
            lock.unlock();
            execute(incoming);
            lock.lock();
            continue;
        }
        if (waiter.done || mDead) break;
        if (!mReaderBusy) {
            readAndRoute(lock, true);
            continue;
        }
        waiter.waiting = true;
        waiter.cv.wait(lock);
        waiter.waiting = false;
    }
    mWaiters.erase(waiter.id);
    handRoleLocked();
    const binder_status_t status = waiter.done ? waiter.status : STATUS_DEAD_OBJECT;
    lock.unlock();
    if (status != STATUS_OK) return status;
    if (waiter.reply == nullptr) waiter.reply.reset(new AParcel());
    *reply = waiter.reply.release();
    return STATUS_OK;
}

void Connection::handRoleLocked() {
    if (mReaderBusy || mDead) return;
    for (auto& [id, waiter] : mWaiters) {
        if (waiter->waiting && !waiter->done) {
            waiter->cv.notify_one();
            return;
        }
    }
}

// --- reading ------------------------------------------------------------------------------

Connection::ReadResult Connection::readSome(bool blocking, std::string* error) {
    size_t available = 0;
    uint8_t* space = mDecoder.reserve(0, &available);
    iovec iov{space, available};
    if (mControl.empty()) {
        mControl.resize(CMSG_SPACE(std::max<size_t>(mLimits.maxFdsPerTransaction, 1) * sizeof(int)));
    }
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = mControl.data();
    msg.msg_controllen = mControl.size();
    ssize_t n;
    do {
        n = ::recvmsg(mSocket.get(), &msg, MSG_CMSG_CLOEXEC | (blocking ? 0 : MSG_DONTWAIT));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::kNoData;
        *error = std::string("read failed: ") + std::strerror(errno);
        return ReadResult::kClosed;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const int* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
            for (size_t i = 0; i < count; ++i) mDecoder.addFd(UniqueFd(fds[i]));
        }
    }
    if ((msg.msg_flags & MSG_CTRUNC) != 0) {
        *error = "descriptors beyond the limit were sent";
        return ReadResult::kError;
    }
    if (n == 0) return ReadResult::kClosed;
    mDecoder.commit(static_cast<size_t>(n));
    return ReadResult::kData;
}

void Connection::readAndRoute(std::unique_lock<std::mutex>& lock, bool blocking) {
    mReaderBusy = true;
    mPassedOver = false;  // this read takes whatever is pending
    const bool disarm = mServing && mArmed;
    mArmed = false;
    lock.unlock();
    if (disarm) {
        epoll_event ev{};
        ev.data.u64 = kWakeSocket;
        ::epoll_ctl(mEpoll.get(), EPOLL_CTL_MOD, mSocket.get(), &ev);
    }

    std::string error;
    ReadResult result = readSome(blocking, &error);
    bool protocolError = result == ReadResult::kError;
    if (result == ReadResult::kData) {
        for (;;) {
            Message message;
            const MessageDecoder::Result r = mDecoder.next(&message, &error);
            if (r == MessageDecoder::Result::kNeedMore) break;
            if (r == MessageDecoder::Result::kError ||
                !route(std::move(message), !blocking, &error)) {
                protocolError = true;
                break;
            }
        }
    }

    lock.lock();
    mReaderBusy = false;
    if (protocolError) {
        die(lock, error, true);
    } else if (result == ReadResult::kClosed) {
        die(lock, error, false);
    } else if (mServing && !mDead) {
        mArmed = true;
        const uint32_t generation = ++mArmGeneration;
        lock.unlock();
        armSocket(generation);
        lock.lock();
    }
}

void Connection::armSocket(uint32_t generation) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = kWakeSocket | (static_cast<uint64_t>(generation) << 32);
    ::epoll_ctl(mEpoll.get(), EPOLL_CTL_MOD, mSocket.get(), &ev);
}

bool Connection::translateLocked(const Message& message, std::vector<ParcelObject>* table,
                                 std::vector<AIBinder*>* dropLater, std::string* error) {
    size_t nextFd = 0;
    table->reserve(message.objects.size());
    for (const WireObject& w : message.objects) {
        ParcelObject o;
        o.offset = w.offset;
        switch (w.kind) {
            case WireKind::kSenderBinder:
                o.kind = ParcelObject::Kind::kBinder;
                o.binder = importLocked(w.handle, w.stability);
                break;
            case WireKind::kReceiverBinder: {
                auto it = mExports.find(w.handle);
                if (it == mExports.end()) {
                    *error = "reference to handle " + std::to_string(w.handle) +
                             " that was never given";
                    // The entries so far own what they took: binders are
                    // released outside the lock, descriptors closed now.
                    for (ParcelObject& done : *table) {
                        if (done.kind == ParcelObject::Kind::kBinder) {
                            dropLater->push_back(done.binder);
                        } else {
                            releaseObject(done);
                        }
                    }
                    table->clear();
                    return false;
                }
                o.kind = ParcelObject::Kind::kBinder;
                o.binder = it->second.binder;
                AIBinder_incStrong(o.binder);
                break;
            }
            case WireKind::kFd:
                o.kind = ParcelObject::Kind::kFd;
                o.fd = const_cast<UniqueFd&>(message.fds[nextFd++]).release();
                break;
        }
        table->push_back(o);
    }
    return true;
}

bool Connection::route(Message message, bool readerServes, std::string* error) {
    const MessageHeader& h = message.header;
    std::vector<AIBinder*> dropLater;
    if (h.type == MessageType::kRelease) {
        bool ok;
        bool unused;
        std::shared_ptr<Connection> keepAlive;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ok = releaseLocked(h.handle, h.code, &dropLater);
            if (ownExportsLocked() == 0) keepAlive = std::move(mKeepAlive);
            // The peer's last reference may go after our last proxy, as in
            // dropImport.
            unused = ok && finishedLocked();
        }
        // The reader holds its own reference, so this is never the last one.
        keepAlive.reset();
        for (AIBinder* b : dropLater) AIBinder_decStrong(b);
        if (unused) ::shutdown(mSocket.get(), SHUT_RDWR);
        if (!ok) *error = "release of handle " + std::to_string(h.handle) + " beyond what was sent";
        return ok;
    }

    std::vector<ParcelObject> table;
    bool translated;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        translated = translateLocked(message, &table, &dropLater, error);
    }
    for (AIBinder* b : dropLater) AIBinder_decStrong(b);
    if (!translated) return false;
    std::unique_ptr<AParcel> parcel(new AParcel());
    if (parcel->adopt(std::move(message.data), std::move(table)) != STATUS_OK) {
        *error = "object table does not match the data";
        return false;
    }

    std::unique_lock<std::mutex> lock(mMutex);
    if (h.type == MessageType::kReply) {
        auto it = mWaiters.find(h.id);
        if (it == mWaiters.end() || it->second->done) {
            lock.unlock();
            *error = "reply to unknown transaction " + std::to_string(h.id);
            return false;
        }
        Waiter* waiter = it->second;
        waiter->status = h.status;
        if (h.status == STATUS_OK) waiter->reply = std::move(parcel);
        waiter->done = true;
        if (waiter->waiting) waiter->cv.notify_one();
        lock.unlock();
        return true;  // a failed reply's parcel, if any, goes here
    }

    Incoming incoming;
    incoming.id = h.id;
    incoming.handle = h.handle;
    incoming.code = h.code;
    incoming.flags = h.flags;
    incoming.parcel = std::move(parcel);
    if (h.nestedIn != 0) {
        auto it = mWaiters.find(h.nestedIn);
        if (it != mWaiters.end() && !it->second->done) {
            it->second->work.push_back(std::move(incoming));
            if (it->second->waiting) it->second->cv.notify_one();
            return true;
        }
    }
    mWork.push_back(std::move(incoming));
    if (!readerServes) scheduleLocked();
    return true;
}

// --- serving ------------------------------------------------------------------------------

void Connection::execute(Incoming& incoming, bool servingThread) {
    AIBinder* target = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mExports.find(incoming.handle);
        if (it != mExports.end()) {
            target = it->second.binder;
            AIBinder_incStrong(target);
        }
    }
    AParcel* out = nullptr;
    binder_status_t status;
    if (target == nullptr) {
        // Only objects sent to the peer can be called; a forged or stale
        // handle reaches nothing.
        status = STATUS_BAD_VALUE;
        incoming.parcel.reset();
    } else {
        AIBinder_incStrong(target);
        incoming.parcel->target = target;
        AParcel* request = incoming.parcel.release();
        tServing.emplace_back(this, incoming.id);
        {
            ScopedCallingIdentity identity(mPeer);
            status = AIBinder_transact(target, incoming.code, &request, &out, incoming.flags);
        }
        tServing.pop_back();
        AIBinder_decStrong(target);
    }
    // From here until it is back in serve() a serving thread is about to
    // wait again; see serve().
    if (servingThread) mReplying.fetch_add(1, std::memory_order_relaxed);
    sendReply(incoming.id, status, out);
    AParcel_delete(out);
}

void Connection::spawnLocked() {
    if (!mServing || mDead || mThreads >= maxThreadsPerConnection()) return;
    ++mThreads;
    std::thread([self = shared_from_this()] { self->serve(); }).detach();
}

void Connection::wakeOneLocked() {
    const uint64_t one = 1;
    (void)!::write(mWake.get(), &one, sizeof one);
}

void Connection::scheduleLocked() {
    if (!mServing) return;
    if (mIdle > 0) {
        wakeOneLocked();
    } else {
        spawnLocked();
    }
}

void Connection::serve() {
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mDead) {
        if (!mWork.empty()) {
            Incoming incoming = std::move(mWork.front());
            mWork.pop_front();
            // Someone must go on reading while this thread works.
            if (!mWork.empty() && mIdle > 0) {
                wakeOneLocked();
            } else if (mIdle == 0) {
                spawnLocked();
            }
            handRoleLocked();
            lock.unlock();
            execute(incoming, true);
            lock.lock();
            mReplying.fetch_sub(1, std::memory_order_relaxed);
            if (mPassedOver && !mReaderBusy && !mDead) readAndRoute(lock, false);
            continue;
        }
        // While a message left to a replying thread may still be unread, wait
        // with a timeout, so that it is read even if that thread is held up
        // (its reply cannot go out, or it gets no processor).
        const int timeout = mPassedOver ? kPassOverMs : -1;
        ++mIdle;
        lock.unlock();
        epoll_event events[2];
        int n;
        do {
            n = ::epoll_wait(mEpoll.get(), events, 2, timeout);
        } while (n < 0 && errno == EINTR);
        lock.lock();
        --mIdle;
        if (n == 0 && mPassedOver && !mReaderBusy && !mDead) readAndRoute(lock, false);
        for (int i = 0; i < n && !mDead; ++i) {
            const uint64_t data = events[i].data.u64;
            if (data == kWakeEvent) {
                uint64_t value;
                (void)!::read(mWake.get(), &value, sizeof value);
                epoll_event ev{};
                ev.events = EPOLLIN | EPOLLONESHOT;
                ev.data.u64 = kWakeEvent;
                ::epoll_ctl(mEpoll.get(), EPOLL_CTL_MOD, mWake.get(), &ev);
            } else {
                // The event of the latest arm: the one-shot entry is disarmed
                // already, so taking the role needs no epoll_ctl. An older
                // arm's event says nothing about the entry now.
                if ((data & kWakeKindMask) == kWakeSocket && mArmed &&
                    static_cast<uint32_t>(data >> 32) == mArmGeneration) {
                    mArmed = false;
                }
                if (mReaderBusy) continue;
                if (mReplying.load(std::memory_order_relaxed) > 0) {
                    // A thread that has just sent its reply is about to wait
                    // again, and the message is left to it: a sequence of
                    // calls then stays on that thread, instead of waking this
                    // one (likely on another core) whenever the next call
                    // comes in before the replying thread is back in
                    // epoll_wait.
                    mPassedOver = true;
                } else {
                    readAndRoute(lock, false);
                }
            }
        }
    }
    --mThreads;
}

// --- death ---------------------------------------------------------------------------------

void Connection::die(std::unique_lock<std::mutex>& lock, const std::string& why,
                     bool protocolError) {
    if (mDead) return;
    mDead.store(true, std::memory_order_release);
    if (protocolError) {
        logLine("closing connection with pid " + std::to_string(mPeer.pid) + ": " + why);
    }
    std::vector<AIBinder*> imports;
    for (auto& [handle, entry] : mImports) {
        if (AIBinder* b = AIBinder_Weak_promote(entry.weak)) imports.push_back(b);
    }
    std::vector<AIBinder*> exports;
    for (auto& [handle, entry] : mExports) exports.push_back(entry.binder);
    mExports.clear();
    mExportIds.clear();
    std::deque<Incoming> work;
    work.swap(mWork);
    std::shared_ptr<Connection> keepAlive = std::move(mKeepAlive);
    for (auto& [id, waiter] : mWaiters) waiter->cv.notify_one();
    ::shutdown(mSocket.get(), SHUT_RDWR);
    if (mServing) {
        // Level-triggered from now on, so every serving thread wakes and ends.
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeEvent;
        ::epoll_ctl(mEpoll.get(), EPOLL_CTL_MOD, mWake.get(), &ev);
        wakeOneLocked();
    }
    lock.unlock();
    for (AIBinder* b : imports) {
        markRemoteDead(b);
        AIBinder_decStrong(b);
    }
    for (AIBinder* b : exports) AIBinder_decStrong(b);
    work.clear();
    keepAlive.reset();
    lock.lock();
}

bool Connection::readForTesting() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mDead) return false;
    if (!mReaderBusy) readAndRoute(lock, false);
    while (!mServing && !mWork.empty()) {
        Incoming incoming = std::move(mWork.front());
        mWork.pop_front();
        lock.unlock();
        execute(incoming);
        lock.lock();
    }
    return !mDead;
}

}  // namespace binder_host
