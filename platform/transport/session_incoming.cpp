// Session: running the peer's two-way calls and answering them, and the
// frames that tell a thread which session and socket it serves now, so
// that a call it makes to that session goes there, nested.
#include <poll.h>

#include <algorithm>
#include <string>

#include "base/closer.h"
#include "base/fast_tls.h"
#include "base/sigpipe.h"
#include "objects/in_flight.h"
#include "parcel/parcel_impl.h"
#include "transport/log.h"
#include "transport/scheduling.h"
#include "transport/session.h"

namespace binder_host {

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

}  // namespace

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

Session::Socket* Session::nestedSocket() const {
    for (const Frame* f = tInnermost; f != nullptr; f = f->outer) {
        if (f->session == this) return static_cast<Socket*>(f->socket);
    }
    return nullptr;
}

void Session::sendReply(Socket& socket, uint32_t id, binder_status_t status, const AParcel* reply) {
    MessageHeader header;
    header.type = MessageType::kReply;
    header.id = id;
    const AParcel* body = nullptr;
    if (status == STATUS_OK && reply != nullptr) {
        if (mCodec.withinLimits(reply)) {
            body = reply;
            mCodec.encode(reply, socket.out, &socket.replyPins, false);
        } else {
            status = STATUS_FAILED_TRANSACTION;
        }
    }
    header.status = status;
    if (!sendOn(socket, header, body)) die("write failed", false);
}

bool Session::serveIncoming(Socket& socket) {
    const MessageHeader h = socket.in.header;
    if (Result r = acceptTransactionId(socket, h.id); !r) {
        die(r.reason(), true);
        return false;
    }
    AParcel* request = AParcel_create();
    if (request == nullptr) {
        sendReply(socket, h.id, STATUS_NO_MEMORY, nullptr);
        return alive();
    }
    if (Result r = mCodec.decode(socket.in, request); !r) {
        AParcel_delete(request);
        die(r.reason(), true);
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

Result Session::acceptTransactionId(const Socket& socket, uint32_t id) const {
    // A reply names its transaction by id alone: a second open one with the
    // same id could take the other's reply.
    if (id == 0) return Result::fail(STATUS_BAD_VALUE, "a transaction with id 0");
    if (std::find(socket.openIncoming.begin(), socket.openIncoming.end(), id) !=
        socket.openIncoming.end()) {
        return Result::fail(STATUS_BAD_VALUE,
                            "a transaction with the id " + std::to_string(id) + " of one still open");
    }
    return {};
}

}  // namespace binder_host
