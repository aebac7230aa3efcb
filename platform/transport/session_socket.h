// One socket of a session (session.h) and what a message is written from.
//
// A socket's channel is read by one thread at a time (a caller, or the
// thread that serves it) and written by one thread at a time (its holder;
// the primary's by whoever holds its writer, primary_writer.h). `out`
// belongs to the holder, `in` and `replyPins` to the reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "objects/strong_binder.h"
#include "transport/channel.h"
#include "transport/limits.h"
#include "transport/process_pool.h"
#include "transport/unique_fd.h"

namespace binder_host {

// What a message is written from: the releases that go in front of it, its
// object table and its descriptors. Reused from message to message, so a
// warm one allocates nothing.
struct WriteScratch {
    std::vector<uint8_t> prefix;
    std::vector<uint8_t> table;
    std::vector<int> fds;
};

struct SessionSocket {
    SessionSocket(uint32_t socketId, UniqueFd fd, const TransportLimits& limits)
        : id(socketId), channel(std::move(fd), limits) {}
    SessionSocket(const SessionSocket&) = delete;
    SessionSocket& operator=(const SessionSocket&) = delete;

    const uint32_t id;
    Channel channel;
    // Held by a caller (a call socket) or a serving thread (a served one);
    // whoever holds it may touch the fields below the next comment.
    std::atomic<bool> busy{false};
    ProcessPool::Token token = 0;  // watched by the pool (primary, served)
    // When the socket was given back to the pool with part of a message
    // read (steady clock, nanoseconds; 0: none).
    std::atomic<int64_t> parkedPartialSince{0};

    // A served socket: its receive timeout now (how long its thread
    // lingers after a call), and when its last reply left (steady clock,
    // nanoseconds; 0: none yet). Its serving thread's alone.
    int lingerMs = 0;
    int64_t lastReplyNs = 0;
    // The spin before a blocking read (BINDER_SPIN_US): misses in a row,
    // and the waits left without spinning after too many. Its reader's.
    uint32_t spinMisses = 0;
    uint32_t spinSkips = 0;
    uint32_t spinBackoff = 0;  // the skips of the next round of misses (0: the first)

    // The ids of the peer's transactions on the socket that this side runs
    // now, outermost first: a new one must differ from each.
    std::vector<uint32_t> openIncoming;
    IncomingMessage in;
    WriteScratch out;  // unused on the primary: its writer has its own
    // Proxies named in this side's last reply on the socket, kept until the
    // peer's next message on it shows that the reply was read.
    std::vector<StrongBinder> replyPins;
};

}  // namespace binder_host
