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

namespace binder_host {

AIBinder* connectToService(UniqueFd socket) {
    std::shared_ptr<Session> session =
            Session::create(std::move(socket), nullptr, Session::Side::kConnected);
    if (session == nullptr) return nullptr;
    StrongBinder root = StrongBinder::adopt(session->rootProxy());
    // A service that refused the connection closed it: the first call
    // tells, so that the lookup fails rather than hand out a dead proxy.
    if (!root || AIBinder_ping(root.get()) != STATUS_OK) return nullptr;
    return root.release();
}

bool serveClient(UniqueFd socket, AIBinder* root, const std::string& instance,
                 const ClientShares& shares) {
    const TransportLimits& limits = transportLimits();
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool known = ::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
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
    return Session::create(std::move(socket), root, Session::Side::kAccepted, options) != nullptr;
}

UniqueFd spareDescriptor() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

void refuseClientOutOfDescriptors(int listener, UniqueFd* spare, const std::string& instance) {
    if (!spare->valid()) *spare = spareDescriptor();
    if (!spare->valid()) {
        // Not even the reserve can be had: wait for descriptors to free up.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return;
    }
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
    for (const std::shared_ptr<Session>& session : Session::all()) session->startServing();
}

}  // namespace binder_host
