// Trace lines of transactions (BINDER_TRACE; docs/services.md, "Tracing").
//
// BINDER_TRACE is read once, when the runtime is loaded: unset, empty, "0",
// "no", "false" or "off" leaves tracing off; "1", "yes", "true" or "on"
// (in any case) writes to standard error; anything else is a file that the
// lines are appended to. The file is opened once, O_APPEND, without
// following a symlink and without blocking, and created 0600 when missing;
// a symlink, a FIFO, anything else that is not a regular file, a file of
// another user, or one that cannot be opened is refused with one log line,
// and tracing stays off. The sink then lives as long as the process.
//
// Each side of a call writes one line: the caller once the reply is back (or
// a one-way call handed over), in remoteTransact; the callee once its
// call has run, as the reply goes back, in the dispatch of a transaction
// that a transport delivered (ScopedCallingIdentity marks those). Both
// lines carry the call's id (txn, the same on both sides; in_flight.h),
// the thread, and the id of the call it was made inside; a two-way call
// still running after BINDER_SLOW_CALL_MS gets a "waiting" line. Calls a
// process makes on its own local objects are not traced. A line is built in
// one buffer and written with one write(), so lines of several threads or
// processes sharing the file never interleave.
//
// Off, tracing costs one test of a pointer on each side of a call: tracing()
// is that test, and everything else lives behind it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>

#include "objects/in_flight.h"

namespace binder_host {

struct TraceSink;

// Null while tracing is off; set before main runs and never changed after
// (rereadTraceForTesting aside).
extern std::atomic<const TraceSink*> gTraceSink;

inline bool tracing() {
    return __builtin_expect(gTraceSink.load(std::memory_order_relaxed) != nullptr, 0);
}

// One transaction as one side saw it.
struct TraceRecord {
    bool sent = true;                // sent by this process, or received
    uid_t peerUid = 0;               // the process at the other end
    pid_t peerPid = 0;
    int64_t handle = -1;             // the object's handle on the connection, -1: none
    const void* object = nullptr;    // without a handle: the object in this process, if known
    std::string descriptor;          // its interface, empty when not known
    CallId txn;                      // the call, on both sides
    CallId inside;                   // the call of the other direction it was made inside
    pid_t thread = 0;                // the thread that made or served it
    const char* method = nullptr;    // the code's name, when known
    transaction_code_t code = 0;
    binder_flags_t flags = 0;
    size_t requestBytes = 0;
    size_t requestFds = 0;
    size_t replyBytes = 0;           // two-way calls that succeeded
    size_t replyFds = 0;
    // User codes: the exception code of the reply's status header, when the
    // reply has one that reads as such.
    bool hasReplyException = false;
    int32_t replyException = 0;
    binder_status_t status = STATUS_OK;
    std::string reason;              // why it failed, when known (a dead connection's cause)
    std::chrono::system_clock::time_point began;
    std::chrono::steady_clock::duration took{};
};

// The bytes and descriptors a parcel holds; the exception code of a reply
// to a user code, when it starts with a status header.
void measureParcel(const AParcel* parcel, size_t* bytes, size_t* fds);
bool readReplyException(const AParcel* reply, int32_t* exception);

// Writes one line for `record` to the sink (tracing must be on).
void writeTrace(const TraceRecord& record);

// The line for `record`, without its end of line.
std::string formatTrace(const TraceRecord& record, pid_t self);

// "STATUS_OK", or a failure by name and number: "STATUS_DEAD_OBJECT (-32)".
std::string statusText(binder_status_t status);

// Writes a "waiting" line for a call still in flight (tracing must be on).
void writeWaitingTrace(const CallFrame& frame, pid_t thread, CallId inside, int64_t elapsedMs);

// This thread's id.
pid_t threadId();

// The name the runtime knows for `code` (its own codes and the two
// meta-transactions of every interface), or null.
const char* traceCodeName(transaction_code_t code);

// Reads BINDER_TRACE again: for a test's child process that set it after
// it was forked. Only while the process makes no call.
void rereadTraceForTesting();

}  // namespace binder_host
