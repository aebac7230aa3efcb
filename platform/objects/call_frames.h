// What the readers of the calls in flight share (in_flight.h): the calls
// query (calls_query.cpp) and the slow-call watcher (slow_calls.cpp) read
// every thread's frames through collectFrames; the registry starts the
// watcher on a call while slowCallWatcherWanted says so.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "objects/in_flight.h"

namespace binder_host {

// Steady clock, in nanoseconds: a frame's startNanos.
int64_t frameClockNanos();

// One frame as the watcher and the query see it, copied under its
// thread's lock.
struct FrameView {
    CallFrame frame;
    pid_t thread = 0;
    CallId inside;        // the frame below of the other kind
    std::string note;     // what the runtime knows of why it waits
    CallId innerCall;     // incoming: the innermost outgoing call above it
    const AIBinder_Class* innerClass = nullptr;
    transaction_code_t innerCode = 0;
    pid_t innerPeer = 0;
};

// Copies every frame of every thread, with the facts the target knows of
// its peer; `skipOwnInnermost`: but the calling thread's innermost (the
// query itself). `onlySlow`: only two-way frames not reported yet that have
// run for `slowNanos`, which are marked reported.
std::vector<FrameView> collectFrames(bool skipOwnInnermost, bool onlySlow, int64_t slowNanos);

// True while a call should start the slow-call watcher: a threshold is set
// and no watcher runs in this process. One relaxed load on every call.
extern std::atomic<bool> gSlowCallWatcherWanted;
// Starts the watcher thread once (slow_calls.cpp).
void startSlowCallWatcher();

}  // namespace binder_host
