// Scheduling of the calls a local object serves.
//
// A thread that serves a two-way call runs at the calling thread's
// scheduling while it runs the call and returns to its own afterwards: the
// caller's nice value for SCHED_OTHER (SCHED_BATCH and SCHED_IDLE callers
// count as SCHED_OTHER at their nice), and its policy and realtime priority
// for SCHED_FIFO and SCHED_RR. A call made while serving carries that
// scheduling on to the next process. One-way calls run at the serving
// thread's own scheduling. The serving process applies only what it may
// (its RLIMIT_RTPRIO, RLIMIT_NICE and CAP_SYS_NICE); what it cannot apply is
// logged once.
#pragma once

#include <android/binder_ibinder.h>

#ifdef __cplusplus
extern "C" {
#endif

// A floor for the threads that serve calls to the local object `binder`: a
// call is served at the higher of this floor and its caller's scheduling.
// `policy` is SCHED_NORMAL (SCHED_OTHER) with a nice value (-20 to 19) as
// `priority`, or SCHED_FIFO or SCHED_RR with a realtime priority (1 to 99).
// SCHED_NORMAL with nice 19 removes the floor. A remote binder, another
// policy or a priority out of range changes nothing.
BINDER_HOST_EXPORT void AIBinder_setMinSchedulerPolicy(AIBinder* binder, int policy, int priority);

// Whether calls to the local object `binder` inherit a caller's realtime
// policy and priority (true unless set). When false, a realtime caller is
// served as a SCHED_NORMAL caller at nice 0 would be; normal priorities are
// always inherited. A remote binder is left as it is.
BINDER_HOST_EXPORT void AIBinder_setInheritRt(AIBinder* binder, bool inheritRt);

#ifdef __cplusplus
}  // extern "C"
#endif
