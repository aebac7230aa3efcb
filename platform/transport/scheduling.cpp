#include "base/fast_tls.h"
#include "transport/scheduling.h"

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "objects/binder_impl.h"
#include "objects/binder_object.h"
#include "transport/log.h"

namespace binder_host {
namespace {

// The kernel's struct sched_attr as of its first version (48 bytes), which
// every kernel with the calls accepts.
struct KernelSchedAttr {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;
    uint64_t deadline;
    uint64_t period;
};

// Where sched_getattr/sched_setattr are missing (an emulator), the older
// calls stand in.
std::atomic<bool> gNoSchedAttr{false};

bool isRealtime(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

// Maps what the kernel reports to what a call passes on.
bool fromKernel(int policy, int priority, int nice, Scheduling* out) {
    policy &= ~SCHED_RESET_ON_FORK;
    if (isRealtime(policy)) {
        *out = {policy, priority};
        return true;
    }
    if (policy == SCHED_OTHER || policy == SCHED_BATCH || policy == SCHED_IDLE) {
        *out = {SCHED_OTHER, nice};
        return true;
    }
    return false;  // SCHED_DEADLINE: a budget, not a priority to pass on
}

bool readThread(pid_t tid, Scheduling* out) {
    if (!gNoSchedAttr.load(std::memory_order_relaxed)) {
        KernelSchedAttr attr{};
        if (::syscall(SYS_sched_getattr, tid, &attr, sizeof attr, 0) == 0) {
            return fromKernel(static_cast<int>(attr.policy), static_cast<int>(attr.priority),
                              attr.nice, out);
        }
        if (errno != ENOSYS) return false;
        gNoSchedAttr.store(true, std::memory_order_relaxed);
    }
    const int policy = ::sched_getscheduler(tid);
    if (policy < 0) return false;
    sched_param param{};
    if (isRealtime(policy & ~SCHED_RESET_ON_FORK)) {
        if (::sched_getparam(tid, &param) != 0) return false;
        return fromKernel(policy, param.sched_priority, 0, out);
    }
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (nice == -1 && errno != 0) return false;
    return fromKernel(policy, 0, nice, out);
}

bool setThisThread(const Scheduling& s) {
    if (!gNoSchedAttr.load(std::memory_order_relaxed)) {
        KernelSchedAttr attr{};
        attr.size = sizeof attr;
        attr.policy = static_cast<uint32_t>(s.policy);
        if (isRealtime(s.policy)) {
            attr.priority = static_cast<uint32_t>(s.priority);
        } else {
            attr.nice = s.priority;
        }
        if (::syscall(SYS_sched_setattr, 0, &attr, 0) == 0) return true;
        if (errno != ENOSYS) return false;
        gNoSchedAttr.store(true, std::memory_order_relaxed);
    }
    sched_param param{};
    param.sched_priority = isRealtime(s.policy) ? s.priority : 0;
    if (::sched_setscheduler(0, s.policy, &param) != 0) return false;
    // On Linux a nice value is a thread's own: PRIO_PROCESS names a thread.
    return isRealtime(s.policy) ||
           ::setpriority(PRIO_PROCESS, static_cast<id_t>(currentThreadId()), s.priority) == 0;
}

// What this process may set, read once.
struct Allowed {
    int maxRealtime;  // highest realtime priority; 0: none
    int minNice;      // lowest nice value
};

bool hasCapSysNice() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_TO_INDEX(CAP_SYS_NICE)].effective & CAP_TO_MASK(CAP_SYS_NICE)) != 0;
}

const Allowed& allowed() {
    static const Allowed value = [] {
        if (hasCapSysNice()) return Allowed{99, -20};
        Allowed a{0, 20};
        rlimit limit{};
        if (::getrlimit(RLIMIT_RTPRIO, &limit) == 0) {
            a.maxRealtime = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 99));
        }
        if (::getrlimit(RLIMIT_NICE, &limit) == 0) {
            a.minNice = 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40));
        }
        return a;
    }();
    return value;
}

enum class Refusal { kRealtime, kRealtimeClamped, kNiceClamped, kNoWayBack, kSetFailed, kCount };
std::atomic<bool> gLogged[static_cast<int>(Refusal::kCount)];

void logOnce(Refusal kind, const std::string& text) {
    if (gLogged[static_cast<int>(kind)].exchange(true)) return;
    logLimited(LogKind::kLimit, text + " (logged once)");
}

std::string describe(const Scheduling& s) {
    if (s.policy == SCHED_OTHER) return "nice " + std::to_string(s.priority);
    return std::string(s.policy == SCHED_FIFO ? "SCHED_FIFO " : "SCHED_RR ") +
           std::to_string(s.priority);
}

// Whether a thread of this process at some other scheduling may go back
// to `s` (lowering a priority is always allowed; raising needs the limits).
bool mayReturnTo(const Scheduling& s) {
    if (isRealtime(s.policy)) return s.priority <= allowed().maxRealtime;
    return s.priority >= allowed().minNice;
}

// Whether a serving thread at `own` may run a call at anything else and
// come back: a raise within the limits, or a lowering it may return from.
// When it may not, every call is served at `own` whatever its caller runs
// at, and the caller's scheduling need not be read (an unprivileged service
// with the default limits of 0).
bool mayLeave(const Scheduling& own) {
    const Allowed& a = allowed();
    if (isRealtime(own.policy) ? a.maxRealtime > own.priority
                               : a.maxRealtime > 0 || std::min(a.minNice, 19) < own.priority) {
        return true;
    }
    return mayReturnTo(own) && own.rank() < Scheduling{SCHED_OTHER, 19}.rank();
}

// `wanted` cut down to what this process may set; `own` when that leaves
// nothing of a raise, or no way back to `own`.
Scheduling clamp(Scheduling wanted, const Scheduling& own) {
    if (wanted == own) return own;
    const Allowed& a = allowed();
    const bool raise = wanted.rank() < own.rank();
    const int bestNice = std::min(a.minNice, 19);
    if (isRealtime(wanted.policy)) {
        if (a.maxRealtime == 0) {
            logOnce(Refusal::kRealtime, "cannot serve a call at " + describe(wanted) +
                                            ": no RLIMIT_RTPRIO or CAP_SYS_NICE");
            wanted = {SCHED_OTHER, bestNice};
        } else if (wanted.priority > a.maxRealtime) {
            logOnce(Refusal::kRealtimeClamped, "cannot serve a call at " + describe(wanted) +
                                                   ": RLIMIT_RTPRIO is " +
                                                   std::to_string(a.maxRealtime));
            wanted.priority = a.maxRealtime;
        }
    } else if (raise && wanted.priority < a.minNice) {
        logOnce(Refusal::kNiceClamped, "cannot serve a call at " + describe(wanted) +
                                           ": RLIMIT_NICE allows nice " +
                                           std::to_string(a.minNice) + " at best");
        wanted.priority = bestNice;
    }
    if (raise) return wanted.rank() < own.rank() ? wanted : own;
    if (!mayReturnTo(own)) {
        logOnce(Refusal::kNoWayBack, "cannot serve a call at " + describe(wanted) +
                                         ": the serving thread could not return to its " +
                                         describe(own));
        return own;
    }
    return wanted;
}

// The last caller thread checked against its peer, and the answer: it holds
// for a second, long before a thread id could pass to another process.
struct CheckedCaller {
    pid_t pid = 0;
    pid_t tid = 0;
    bool belongs = false;
    std::chrono::steady_clock::time_point at{};
};
BINDER_FAST_TLS thread_local CheckedCaller tChecked;

bool belongsTo(pid_t pid, pid_t tid) {
    const auto now = std::chrono::steady_clock::now();
    if (tChecked.pid == pid && tChecked.tid == tid && now - tChecked.at < std::chrono::seconds(1)) {
        return tChecked.belongs;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d", static_cast<int>(pid),
                  static_cast<int>(tid));
    tChecked = {pid, tid, ::access(path, F_OK) == 0, now};
    return tChecked.belongs;
}

// The calling thread as this module knows it: its scheduling, whether that
// is known, and how deep in served calls it is.
struct ThreadState {
    pid_t tid = 0;
    int depth = 0;
    bool known = false;
    bool poolThread = false;
    // Outside calls, still at the last one's scheduling; `own` is the
    // thread's.
    bool holding = false;
    Scheduling current;
    Scheduling own;
};
BINDER_FAST_TLS thread_local ThreadState tState;

void forgetThreadInChild() { tState = ThreadState(); }

}  // namespace

int Scheduling::rank() const { return isRealtime(policy) ? 99 - priority : 120 + priority; }

pid_t currentThreadId() {
    if (tState.tid == 0) {
        static const int registered = ::pthread_atfork(nullptr, nullptr, &forgetThreadInChild);
        (void)registered;
        tState.tid = static_cast<pid_t>(::syscall(SYS_gettid));
    }
    return tState.tid;
}

bool readPeerThreadScheduling(pid_t pid, pid_t tid, Scheduling* out) {
    if (pid <= 0 || tid <= 0 || !belongsTo(pid, tid)) return false;
    return readThread(tid, out);
}

Scheduling currentThreadScheduling() {
    if (!tState.known) tState.known = readThread(currentThreadId(), &tState.current);
    return tState.current;
}

void markPoolThread(bool startedByPool) {
    tState.poolThread = true;
    const Scheduling own = currentThreadScheduling();
    if (!tState.known || !startedByPool) return;
    // The first pool thread's scheduling is the pool's. A thread started
    // while its creator served a call inherited that caller's: it returns
    // to the pool's.
    static const Scheduling base = own;
    if (own != base && setThisThread(base)) tState.current = base;
}

void releaseHeldScheduling() {
    if (!tState.holding) return;
    tState.holding = false;
    if (tState.current == tState.own) return;
    if (setThisThread(tState.own)) {
        tState.current = tState.own;
    } else {
        logOnce(Refusal::kSetFailed, "cannot return a serving thread to " + describe(tState.own) +
                                         ": " + std::strerror(errno));
        tState.known = false;
    }
}

void ScopedServingScheduling::begin(pid_t peerPid, pid_t callerTid, const AIBinder* target,
                                    bool hold) {
    if (mBegun) return;
    mBegun = true;
    mHold = hold;
    Scheduling current = currentThreadScheduling();
    // A held scheduling is the last call's; the thread's own is kept aside.
    Scheduling before = tState.holding && tState.depth == 0 ? tState.own : current;
    tState.holding = false;
    ++tState.depth;
    if (!tState.known) return;
    Scheduling caller;
    const bool callerKnown =
            mayLeave(before) && readPeerThreadScheduling(peerPid, callerTid, &caller);
    Scheduling wanted = wish(callerKnown ? caller : before, target, before);
    if (wanted != current && !tState.poolThread && tState.depth == 1) {
        // A thread outside the pool is the user's, who may have changed its
        // scheduling since it was read: read it again before changing it
        // (a call that finds it as wanted, the usual nested callback, reads
        // nothing).
        tState.known = readThread(currentThreadId(), &tState.current);
        if (!tState.known) return;
        current = before = tState.current;
        wanted = wish(callerKnown ? caller : before, target, before);
    }
    mBefore = before;
    if (wanted == current) return;
    if (!setThisThread(wanted)) {
        logOnce(Refusal::kSetFailed, "cannot serve a call at " + describe(wanted) + ": " +
                                         std::strerror(errno) + "; served at " + describe(current));
        return;
    }
    tState.current = wanted;
}

Scheduling ScopedServingScheduling::wish(Scheduling wanted, const AIBinder* target,
                                         const Scheduling& before) {
    const LocalBinder* local = asLocal(target);
    if (local != nullptr && isRealtime(wanted.policy) &&
        !local->inheritRt.load(std::memory_order_relaxed)) {
        wanted = {SCHED_OTHER, 0};
    }
    if (local != nullptr) {
        const uint64_t floor = local->schedulingFloor.load(std::memory_order_relaxed);
        if (floor != kNoSchedulingFloor) {
            const Scheduling f{floorPolicy(floor), floorPriority(floor)};
            if (f.rank() < wanted.rank() ||
                (f.rank() == wanted.rank() && f.policy != wanted.policy && isRealtime(f.policy))) {
                wanted = f;
            }
        }
    }
    return clamp(wanted, before);
}

ScopedServingScheduling::~ScopedServingScheduling() {
    if (!mBegun) return;
    --tState.depth;
    if (!tState.known) return;
    if (mHold && tState.depth == 0 && tState.poolThread) {
        tState.own = mBefore;
        tState.holding = true;
        return;
    }
    if (tState.current != mBefore) {
        if (setThisThread(mBefore)) {
            tState.current = mBefore;
        } else {
            logOnce(Refusal::kSetFailed, "cannot return a serving thread to " + describe(mBefore) +
                                             ": " + std::strerror(errno));
            tState.known = false;
        }
    }
}

}  // namespace binder_host
