// What the transport allows a peer, and how much of this process it may
// use, with the settings that change it: environment variables read once, at
// first use; a value that is not a number in range is ignored and the
// default holds. docs/reliability.md ("Limits and defaults") has the table.
//
//   BINDER_MAX_TRANSACTION_BYTES  data plus object table of one message
//                                 (default 1 MiB, as on a device; 4 KiB to
//                                 64 MiB). Larger messages are refused
//                                 before anything is allocated.
//   BINDER_MAX_FDS                descriptors per message (default 253, the
//                                 kernel's SCM_MAX_FD). Kept low so that a
//                                 peer cannot fill this process's descriptor
//                                 table with one message.
//   BINDER_MAX_THREADS            threads of the process's pool that serve
//                                 incoming calls, across all connections
//                                 (default 15, as on a device; 1 to 1024);
//                                 ABinderProcess_setThreadPoolMaxThreadCount
//                                 sets it too.
//   BINDER_MAX_NESTING            calls nested in one another on one
//                                 thread's stack (default 64; 1 to 1000):
//                                 far below what an 8 MiB stack holds, so a
//                                 peer that nests without end gets a failed
//                                 call, not a stack overflow.
//   BINDER_MAX_SOCKETS            call sockets per connection and direction
//                                 (default 16; 1 to 256): concurrent calls
//                                 beyond it wait for a socket.
//   BINDER_MAX_QUEUED_BYTES       bytes of one-way calls read from a
//   BINDER_MAX_QUEUED_FDS         connection and not yet run (default 4 MiB,
//   BINDER_MAX_QUEUED_ONEWAY      256 descriptors, 1024 calls). Beyond any of
//                                 them the connection's control socket is not
//                                 read until they drain: back-pressure on
//                                 the sender instead of memory here.
//   BINDER_PARTIAL_TIMEOUT_MS     time a peer has to complete a message it
//                                 has started (default 5000; 10 to 3600000).
//                                 A half-sent message holds memory and
//                                 descriptors, so its connection is closed.
//   BINDER_MAX_CONNECTIONS        connections this process accepts at once
//                                 (default 512; 1 to 65536). Beyond it, and
//                                 whenever the process is out of descriptors,
//                                 a new client is accepted and closed at once,
//                                 so that it fails promptly.
//   BINDER_LOOKUP_TIMEOUT_MS      time a service has to accept a lookup's
//                                 connection and answer its first call
//                                 (default 5000; 10 to 3600000). A socket
//                                 that takes the connection and stays
//                                 silent makes the lookup fail, not hang.
//   BINDER_PEER_THREADS           pool threads that one process's calls, and
//                                 those of one user, may hold at once
//                                 (default half the pool or the pool less
//                                 four, whichever is more; 1 to 1024); a
//                                 quarter of the pool stays for processes
//                                 that hold none (peer_shares.h).
//   BINDER_MAX_QUEUED_BYTES_ALL   bytes and descriptors of one-way calls
//   BINDER_MAX_QUEUED_FDS_ALL     queued by all connections together
//                                 (default 32 MiB, 1024 descriptors;
//                                 queue_budget.h).
//   BINDER_MAX_CONNECTIONS_PER_UID  in a shared directory: connections and
//   BINDER_MAX_SOCKETS_PER_UID      their sockets (each a descriptor) that
//                                 the clients of one uid may hold (default a
//                                 quarter of BINDER_MAX_CONNECTIONS, a
//                                 quarter of RLIMIT_NOFILE); the service's
//                                 owner and root are not counted and always
//                                 get in (connection.h).
//   BINDER_SPIN_US                microseconds a thread that waits for a
//                                 reply, or for the next call on a socket it
//                                 serves, first reads without blocking
//                                 before it sleeps (default 0: off; 0 to
//                                 1000). Saves the wake-up when the peer
//                                 answers on another CPU within it, at the
//                                 price of that CPU time. A spin yields its
//                                 CPU once first (a peer on the same CPU
//                                 then answers at once) and hits only when
//                                 the message comes while the thread keeps
//                                 its CPU; a socket whose waits it misses
//                                 four times in a row (a peer on the same
//                                 CPU, a periodic caller) stops spinning
//                                 for its next 256 waits (twice as many
//                                 after each further round of misses).
#pragma once

#include <cstdint>

namespace binder_host {

struct TransportLimits {
    uint32_t maxTransactionBytes;
    uint32_t maxFdsPerTransaction;
    uint32_t maxNesting;
    uint32_t maxSocketsPerSession;
    uint32_t maxQueuedBytes;
    uint32_t maxQueuedFds;
    uint32_t maxQueuedOneway;
    uint32_t partialTimeoutMs;
    uint32_t maxConnections;
    uint32_t lookupTimeoutMs;
    uint32_t peerThreads;  // 0: the default of peer_shares.h
    uint32_t maxQueuedBytesAll;
    uint32_t maxQueuedFdsAll;
    uint32_t connectionsPerUid;  // 0: a quarter of maxConnections
    uint32_t socketsPerUid;      // 0: a quarter of RLIMIT_NOFILE
};

// The limits in force. Thread-safe.
const TransportLimits& transportLimits();

// Threads of the process pool. Thread-safe.
uint32_t maxPoolThreads();
// False for 0.
bool setMaxPoolThreads(uint32_t threads);

// BINDER_SPIN_US, read at every wait (one relaxed load). Thread-safe.
uint32_t spinMicros();
// Sets it for this process from now on, for benchmarks that compare.
void setSpinMicrosForTesting(uint32_t micros);

// Reads the settings again: for a test's child process that changed them
// after it was forked from a process that had read them. Only while the
// process has no connection.
void rereadLimitsForTesting();

}  // namespace binder_host
