// Where a socket becomes a connection: the seams between the service manager
// (service_manager.cpp: finding, publishing, accepting) and the transport
// (session.h).
//
// A connection grows by itself: each side makes the call sockets it needs
// and hands the peer their other ends over the connection's first socket,
// so the service manager connects and accepts once per client and
// service; it never dials again for the same connection.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include <android/binder_ibinder.h>

#include "base/result.h"
#include "objects/binder_impl.h"
#include "transport/unique_fd.h"

namespace binder_host {

// The client's side of a lookup: a connection on `socket` (connected to a
// service's socket) and a new strong reference to the proxy of the
// service's object. Null when the service does not answer on it: it closed
// the connection at its limit or out of descriptors, is no binder service,
// or did not answer within BINDER_LOOKUP_TIMEOUT_MS (then *silent, when
// given, is set); the connection is then gone.
AIBinder* connectToService(UniqueFd socket, bool* silent = nullptr);

// Whether `proxy`, handed out by an earlier lookup, still answers a ping
// within BINDER_LOOKUP_TIMEOUT_MS; when the time is up its connection is
// closed (its proxies dead).
bool answersLookup(AIBinder* proxy);

// Who a service's accepting side lets in beyond the limits: in a shared
// directory (`shared`) each uid but `owner` and root has its share of the
// connections (BINDER_MAX_CONNECTIONS_PER_UID) and of their socket
// descriptors (BINDER_MAX_SOCKETS_PER_UID), and the owner and root get in
// even at the process's connection limit.
struct ClientShares {
    bool shared = false;
    uid_t owner = 0;
};

// The service's side: serves `socket`, accepted for `instance` and admitted
// by `gate` (Session::acceptedThrough finds it by that), with `root` as
// handle 0, on the process pool. At the process's connection limit
// (BINDER_MAX_CONNECTIONS), or its uid's share, the socket is closed at
// once, with one rate-limited log line, and false returned.
bool serveClient(UniqueFd socket, AIBinder* root, const std::string& instance,
                 const void* gate = nullptr, const ClientShares& shares = ClientShares());

// Closes every live session that `gate` admitted (serveClient) whose peer
// `allowed` no longer allows, logging the reason of its refusal: the peer's
// calls fail with STATUS_DEAD_OBJECT from then on.
void closeClientsNoLongerAllowed(const void* gate,
                                 const std::function<Result(const CallingIdentity&)>& allowed);

// For an accept loop that got EMFILE or ENFILE: accepts one waiting client
// of `listener` and closes it at once, so that it fails promptly instead of
// hanging in the backlog. `spare` is a descriptor kept in reserve for this
// (given up for the accept and opened again after; a missing one is opened
// again first, and without one this waits a moment instead). One
// rate-limited log line.
void refuseClientOutOfDescriptors(int listener, UniqueFd* spare, const std::string& instance);
// The reserve descriptor for refuseClientOutOfDescriptors.
UniqueFd spareDescriptor();

// Whether the connections this process makes are served (its pool started).
bool connectionsServeByDefault();
// Starts serving them: ABinderProcess_startThreadPool.
void startServingAllConnections();

}  // namespace binder_host
