// Priority inheritance: a thread that serves a two-way call runs at the
// calling thread's scheduling for the call (android/binder_ibinder_platform.h
// has the rules a user sees).
//
// The caller's side sends only its thread id (currentThreadId(), in the
// call's header). The serving side never takes a priority from the peer: it
// checks that the thread belongs to the peer process (the credentials of the
// connection, /proc/<pid>/task/<tid>) and asks the kernel for that thread's
// policy and priority. So a peer can at most name one of its own threads,
// and a serving thread never runs above the best thread of its caller's
// process, nor above what this process may set (RLIMIT_RTPRIO, RLIMIT_NICE,
// CAP_SYS_NICE). What cannot be applied is logged once per kind. A process
// whose limits let a serving thread neither rise above its own nor drop
// below it and come back (no CAP_SYS_NICE, RLIMIT_NICE and RLIMIT_RTPRIO 0)
// serves every call at the thread's own, and reads no caller's scheduling.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <android/binder_ibinder.h>

namespace binder_host {

// What a thread runs at: SCHED_OTHER with a nice value, or SCHED_FIFO or
// SCHED_RR with a realtime priority.
struct Scheduling {
    int policy = 0;    // SCHED_OTHER, SCHED_FIFO or SCHED_RR
    int priority = 0;  // the nice value (SCHED_OTHER) or the realtime priority

    // The kernel's order: lower runs first (realtime 99..1 as 0..98, nice
    // -20..19 as 100..139).
    int rank() const;
    bool operator==(const Scheduling& o) const {
        return policy == o.policy && priority == o.priority;
    }
    bool operator!=(const Scheduling& o) const { return !(*this == o); }
};

// The calling thread's id, without a system call after the first (a forked
// child's thread gets its own).
pid_t currentThreadId();

// The scheduling of thread `tid` of the process `pid`, read from the
// kernel. False when `tid` is not a thread of `pid` (or is gone), or when it
// runs at a policy a call cannot pass on (SCHED_DEADLINE); SCHED_BATCH and
// SCHED_IDLE read as SCHED_OTHER at their nice.
bool readPeerThreadScheduling(pid_t pid, pid_t tid, Scheduling* out);

// The calling thread's scheduling as this module last set or read it.
Scheduling currentThreadScheduling();

// Returns a thread that held a call's scheduling to its own.
void releaseHeldScheduling();

// The calling thread serves for the process pool from now on: its
// scheduling outside calls is read once, not at every call. A thread the
// pool started runs at the pool's (that of the first one it started),
// whatever its creator ran at; one that joined keeps its own.
void markPoolThread(bool startedByPool);

// From begin() to the end of the object's life, the calling thread serves a
// call of thread `callerTid` of process `peerPid` to `target` at the
// caller's scheduling, raised to the target's floor, as far as this process
// may; afterwards it runs at what it ran before. A caller that cannot be
// read (tid 0, not the peer's) leaves the thread at its own, raised to the
// floor. Without begin() the object does nothing.
//
// With `hold`, an outermost call on a pool thread leaves the thread at the
// call's scheduling until releaseHeldScheduling() (or the next call): a
// thread that waits for its caller's next call wakes at its caller's
// priority, not behind whatever else runs on its CPU.
class ScopedServingScheduling {
  public:
    ScopedServingScheduling() = default;
    ~ScopedServingScheduling();
    void begin(pid_t peerPid, pid_t callerTid, const AIBinder* target, bool hold);
    ScopedServingScheduling(const ScopedServingScheduling&) = delete;
    ScopedServingScheduling& operator=(const ScopedServingScheduling&) = delete;

  private:
    // What a call of a caller at `caller` to `target` runs at, for a thread
    // whose own is `before`: the object's settings applied, then this
    // process's limits.
    static Scheduling wish(Scheduling caller, const AIBinder* target, const Scheduling& before);

    bool mBegun = false;
    bool mHold = false;
    Scheduling mBefore;
};

}  // namespace binder_host
