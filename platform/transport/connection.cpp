/*
 * Turns connected sockets into sessions for both ends of a connection, and decides who gets one.
 * The client side builds a session, takes its root proxy and pings it under a time limit before
 * handing it out. The accepting side reads the peer's credentials and checks the process limit,
 * then the uid's share, before a session takes the socket over. Later steps find the live sessions
 * through Session itself: by gate to close them, or all together to start serving them.
 */
#include "transport/connection.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "objects/strong_binder.h"
#include "transport/log.h"
#include "transport/process_pool.h"
#include "transport/session.h"
#include "transport/watchdog.h"

namespace binder_host {

namespace {

// Pings `root`, a proxy of `session`, for a lookup: a service that never
// answers has its session closed when BINDER_LOOKUP_TIMEOUT_MS is up (one
// log line, *silent set when given). True when it answered.
bool answersInTime(const std::shared_ptr<Session>& session, AIBinder* root, bool* silent) {
    const uint32_t limitMs = transportLimits().lookupTimeoutMs;
    binder_status_t pinged;
    bool fired;
    {
        // The watchdog lives only for this block: it starts before the ping and is destroyed right
        // after, so the time limit covers the ping and nothing else.
        SessionWatchdog watchdog(std::chrono::milliseconds(limitMs), session);
        if (!watchdog.started()) {
            // Unbounded it could hang: the lookup fails instead.
            logLimited(LogKind::kThreads, "cannot start a thread to bound a lookup; not using it");
            return false;
        }
        pinged = AIBinder_ping(root);
        fired = watchdog.fired();
    }
    // Checked before the ping's status, since a ping cut short by closing the session fails like
    // other errors do; only this branch sets *silent, so a caller can tell a timeout from a
    // refusal.
    if (fired) {
        logLimited(LogKind::kConnection, "a service (pid " + std::to_string(session->peer().pid) +
                                                 ") did not answer a lookup within " +
                                                 std::to_string(limitMs) +
                                                 " ms (BINDER_LOOKUP_TIMEOUT_MS)");
        if (silent != nullptr) *silent = true;
        return false;
    }
    return pinged == STATUS_OK;
}

}  // namespace

AIBinder* connectToService(UniqueFd socket, bool* silent) {
    std::shared_ptr<Session> session =
            Session::create(std::move(socket), nullptr, Session::Side::kConnected);
    if (session == nullptr) return nullptr;
    StrongBinder root = StrongBinder::adopt(session->rootProxy());
    // A service that refused the connection closed it: the first call
    // tells, so that the lookup fails rather than hand out a dead proxy.
    if (!root || !answersInTime(session, root.get(), silent)) return nullptr;
    return root.release();
}

bool answersLookup(AIBinder* proxy) {
    // A proxy that belongs to no session has none to close, so it is pinged without a time limit.
    const auto* target = dynamic_cast<const SessionTarget*>(remoteTargetOf(proxy));
    if (target == nullptr) return AIBinder_ping(proxy) == STATUS_OK;
    return answersInTime(target->session(), proxy, nullptr);
}

bool serveClient(UniqueFd socket, AIBinder* root, const std::string& instance, const void* gate,
                 const ClientShares& shares) {
    const TransportLimits& limits = transportLimits();
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool known = ::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    // Without a shared directory nobody counts as trusted, so even root meets the process limit.
    // In one, with 512 of 512 connections in use, root and the owner still get in and other uids
    // are refused.
    const bool trusted = shares.shared && known && (cred.uid == 0 || cred.uid == shares.owner);
    if (!trusted && Session::acceptedCount() >= limits.maxConnections) {
        logLimited(LogKind::kConnection, "refusing a client of \"" + instance + "\": " +
                                                 std::to_string(limits.maxConnections) +
                                                 " connections already (BINDER_MAX_CONNECTIONS)");
        return false;  // the socket closes here: the client sees end of file
    }
    Session::Options options;
    if (shares.shared && !trusted) {
        const uint32_t share = Session::connectionShare();
        // A peer whose uid is unknown cannot be counted, so it is refused. With a share of 128, a
        // uid that holds 127 connections gets one more, and at 128 it is refused.
        if (!known || Session::acceptedCountOf(cred.uid) >= share) {
            logLimited(LogKind::kConnection,
                       "refusing a client of \"" + instance + "\" (uid " +
                               std::to_string(known ? cred.uid : static_cast<uid_t>(-1)) + "): " +
                               std::to_string(share) +
                               " connections of its uid already (BINDER_MAX_CONNECTIONS_PER_UID)");
            return false;
        }
        options.socketsPerUid = true;
    }
    options.admittedBy = gate;
    return Session::create(std::move(socket), root, Session::Side::kAccepted, options) != nullptr;
}

void closeClientsNoLongerAllowed(const void* gate,
                                 const std::function<Result(const CallingIdentity&)>& allowed) {
    for (const std::shared_ptr<Session>& session : Session::acceptedThrough(gate)) {
        const Result still = allowed(session->peer());
        if (still) continue;
        logLimited(LogKind::kConnection, still.reason());
        session->close();
    }
}

UniqueFd spareDescriptor() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

void refuseClientOutOfDescriptors(int listener, UniqueFd* spare, const std::string& instance) {
    if (!spare->valid()) *spare = spareDescriptor();
    if (!spare->valid()) {
        // Not even the reserve can be had: wait for descriptors to free up.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return;
    }
    // With no descriptor left accept4 would fail too; closing the spare frees the one it needs.
    // The accepted socket is closed before the spare is opened again, since both depend on that
    // one place.
    spare->reset();
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    UniqueFd(fd).reset();
    *spare = spareDescriptor();
    logLimited(LogKind::kConnection,
               "refusing a client of \"" + instance + "\": out of descriptors");
}

bool connectionsServeByDefault() { return ProcessPool::instance().started(); }

void startServingAllConnections() {
    if (!ProcessPool::instance().start()) return;
    // Connections made before the pool started are picked up here; when the pool does not start,
    // none is told to serve.
    for (const std::shared_ptr<Session>& session : Session::all()) session->startServing();
}

}  // namespace binder_host
