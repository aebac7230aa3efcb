// Calls in flight: every transaction a thread of this process has sent and
// waits on, and every one it serves, so that a call that hangs can be seen
// while it hangs (the calls query of binder-tool calls, slow-call lines,
// trace lines of calls still waiting; docs/services.md).
//
// Each call is a CallFrame on the stack of the thread that makes or serves
// it, linked on that thread's stack of frames for the call's duration. A
// thread's frames are guarded by its own lock, which only that thread and a
// reader of the registry (the calls query, the slow-call watcher) take: a
// call pays two uncontended lock pairs and a clock read, and allocates
// nothing (a thread's block is made once, on its first call).
//
// Call ids. Every transaction this process sends gets an id from one
// process-wide counter (never 0); it travels as the message's id, so the
// receiver knows it too, and the call is named on both sides as
// "<caller pid>-<id>" (txn). Ids of one process never repeat until the
// counter wraps after 2^32 calls.
//
// Slow calls. A watcher thread, started on the first call, looks at the
// frames every quarter of BINDER_SLOW_CALL_MS (default 1000; 0: no watcher)
// and writes one line on standard error for each two-way call that has run
// that long, and, while tracing, a "waiting" trace line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <android/binder_ibinder.h>

#include "base/fast_tls.h"
#include "base/seam.h"
#include "objects/binder_impl.h"

namespace binder_host {

// One call on both sides: the pid of the process that sent it and its id.
struct CallId {
    pid_t caller = 0;
    uint32_t id = 0;
    bool known() const { return id != 0; }
};

// "29553-17", or "-" for an unknown call.
std::string callIdText(CallId id);

struct CallFrame {
    enum class Kind : uint8_t { kOutgoing, kIncoming };
    Kind kind = Kind::kOutgoing;
    CallId txn;
    // The process at the other end and the object's handle on the
    // connection (-1: none); of an outgoing call, filled in from `target`
    // only when the frame is read.
    CallingIdentity peer{};
    int64_t handle = -1;
    const AIBinder_Class* clazz = nullptr;  // the object's class, when known
    const RemoteTarget* target = nullptr;   // outgoing: where the call went
    transaction_code_t code = 0;
    binder_flags_t flags = 0;
    int64_t startNanos = 0;        // steady clock
    // Read and written by the watcher only, under the thread's lock.
    bool reported = false;
    CallFrame* outer = nullptr;    // the frame below on the same thread
};

// The next id of a call this process sends: never 0.
uint32_t nextCallId();
// This process's pid, cached (kept right across fork).
pid_t selfPid();

// Links `frame` on the calling thread's stack (stamping its start) for the
// scope's lifetime. The frame must outlive the scope.
class CallScope {
  public:
    explicit CallScope(CallFrame& frame);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

  private:
    CallFrame& mFrame;
};

// The id of the call this thread hands to its target now (set by the
// objects layer around RemoteTarget::transact), else a new one: what a
// transport sends as the message's id.
// (Also what the in-process remote of the test support names its calls by.)
BINDER_HOST_SEAM uint32_t currentOutgoingCallId();
extern BINDER_FAST_TLS thread_local uint32_t tSendingCallId;
inline void setSendingCallId(uint32_t id) { tSendingCallId = id; }

// The innermost incoming call of this thread below its innermost frame:
// the call an outgoing call is made inside. Unknown when there is none.
CallId enclosingIncomingCall();

// The method name of `code` for a class: the class's own map, else the
// runtime's name for its codes (trace.h), else null.
const char* callName(const AIBinder_Class* clazz, transaction_code_t code);

// What the transport adds to the calls query's reply after the frames: the
// pool, the one-way lanes and the sessions (docs/wire-format.md). Set once
// by the transport; until then those parts are empty.
using CallsReportWriter = binder_status_t (*)(AParcel* out);
void setCallsReportWriter(CallsReportWriter writer);

// The calls query's reply: the frames of every thread but the asking one's
// innermost (the query itself), then the transport's part.
binder_status_t writeCallsInFlight(AParcel* out);

// BINDER_SLOW_CALL_MS as read at load (0: off).
int64_t slowCallMillis();
// Reads BINDER_SLOW_CALL_MS again: for a test's child process that set it
// after it was forked. Only while the process makes no call.
void rereadSlowCallForTesting();

}  // namespace binder_host
