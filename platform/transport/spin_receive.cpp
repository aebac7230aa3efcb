#include "transport/spin_receive.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>

namespace binder_host {

namespace {

// The spin gives up on a socket after kSpinMissLimit misses in a row and
// blocks at once for its next kSpinSkips waits, then tries again; each
// further round of misses without a hit between doubles the skips, up to
// kMaxSpinSkips, so that a socket where spinning never pays (a peer on the
// same CPU) spends ever less on trying.
constexpr uint32_t kSpinMissLimit = 4;
constexpr uint32_t kSpinSkips = 256;
constexpr uint32_t kMaxSpinSkips = 16384;
// The calling thread's context switches so far, both kinds.
long threadSwitches() {
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) != 0) return -1;
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// A spin on `socket` missed: after kSpinMissLimit in a row it blocks at
// once for a while.
void spinMissed(SessionSocket& socket) {
    if (++socket.spinMisses >= kSpinMissLimit) {
        socket.spinMisses = 0;
        socket.spinSkips = std::max(socket.spinBackoff, kSpinSkips);
        socket.spinBackoff = std::min(socket.spinSkips * 2, kMaxSpinSkips);
    }
}

}  // namespace

Channel::Status receiveWaiting(SessionSocket& socket, std::string* error) {
    const uint32_t budget = spinMicros();
    if (budget == 0) return socket.channel.receive(Channel::kBlock, &socket.in, error);
    if (socket.spinSkips > 0) {
        --socket.spinSkips;
        return socket.channel.receive(Channel::kBlock, &socket.in, error);
    }
    // A message there at the first read says nothing of whether spinning
    // pays (on a CPU shared with the peer, the peer ran while this thread
    // sent): it counts for nothing.
    Channel::Status status = socket.channel.receive(Channel::kNoWait, &socket.in, error);
    if (status != Channel::Status::kNoMessage) return status;
    const long switchesBefore = threadSwitches();
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(budget);
    // Where the peer shares this thread's CPU, it runs now instead of after
    // the whole budget; alone on its CPU the thread goes on at once.
    ::sched_yield();
    for (;;) {
        status = socket.channel.receive(Channel::kNoWait, &socket.in, error);
        if (status != Channel::Status::kNoMessage) {
            // A hit only if the thread never left its CPU: a message that
            // came while it was off came because it stopped, not because it
            // spun. So where the peer shares the CPU no wait hits, and the
            // misses in a row turn the spin off.
            if (switchesBefore >= 0 && threadSwitches() == switchesBefore) {
                socket.spinMisses = 0;
                socket.spinBackoff = kSpinSkips;
            } else {
                spinMissed(socket);
            }
            return status;
        }
        if (std::chrono::steady_clock::now() >= end) break;
    }
    spinMissed(socket);
    return socket.channel.receive(Channel::kBlock, &socket.in, error);
}

}  // namespace binder_host
