// The read of a caller waiting for its reply, or of a thread waiting for
// the next call on the socket it serves (session.h, "A call").
#pragma once

#include <string>

#include "transport/channel.h"
#include "transport/session_socket.h"

namespace binder_host {

// The next message on `socket` into socket.in, blocking (up to the socket's
// receive timeout). With BINDER_SPIN_US set it first reads without blocking
// for that long, unless the spin keeps missing on this socket: after a few
// misses in a row it blocks at once for its next waits, ever more of them
// while the misses go on, so a spin that never pays costs ever less. Uses
// the socket's reader fields alone.
Channel::Status receiveWaiting(SessionSocket& socket, std::string* error);

}  // namespace binder_host
