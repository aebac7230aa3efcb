#include "transport/spin_receive.h"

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
// Longer than one non-blocking read takes: a gap this long between two
// reads of a spin means the thread was off its CPU.
constexpr auto kSpinGap = std::chrono::microseconds(5);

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
    auto now = std::chrono::steady_clock::now();
    const auto end = now + std::chrono::microseconds(budget);
    // A message that arrived while this thread was off its CPU (a gap
    // between two reads) came because the thread stopped, not because it
    // spun: on a CPU shared with the peer every spin "hits" that way, so it
    // counts as a miss.
    bool preempted = false;
    for (;;) {
        const Channel::Status status = socket.channel.receive(Channel::kNoWait, &socket.in, error);
        const auto before = now;
        now = std::chrono::steady_clock::now();
        preempted = preempted || now - before > kSpinGap;
        if (status != Channel::Status::kNoMessage) {
            if (!preempted) {
                socket.spinMisses = 0;
                socket.spinBackoff = kSpinSkips;
            } else {
                spinMissed(socket);
            }
            return status;
        }
        if (now >= end) break;
    }
    spinMissed(socket);
    return socket.channel.receive(Channel::kBlock, &socket.in, error);
}

}  // namespace binder_host
