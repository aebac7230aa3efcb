// Limits that the transport enforces on what a peer may send, with their
// settings (environment variables read once, at first use).
//
//   BINDER_MAX_TRANSACTION_BYTES  data plus object table of one message
//                                 (default 1 MiB, as on a device). Larger
//                                 messages are refused before allocation.
//   BINDER_MAX_FDS                descriptors per message (default 253, the
//                                 kernel's SCM_MAX_FD). Kept low so that a peer
//                                 cannot fill this process's descriptor table.
//   BINDER_MAX_THREADS            serving threads per connection (default 15;
//                                 ABinderProcess_setThreadPoolMaxThreadCount
//                                 sets it too).
#pragma once

#include <cstdint>

namespace binder_host {

struct TransportLimits {
    uint32_t maxTransactionBytes;
    uint32_t maxFdsPerTransaction;
};

// The limits in force. Thread-safe.
const TransportLimits& transportLimits();

// Serving threads per connection. Thread-safe.
uint32_t maxThreadsPerConnection();
// False for 0.
bool setMaxThreadsPerConnection(uint32_t threads);

}  // namespace binder_host
