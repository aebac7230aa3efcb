// The registry of calls in flight: each thread's stack of frames, call ids,
// and the copy of all frames that the calls query and the slow-call watcher
// read (in_flight.h, call_frames.h).
#include "objects/in_flight.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "base/fast_tls.h"
#include "base/mutex.h"
#include "objects/call_frames.h"
#include "objects/trace.h"

namespace binder_host {

namespace {

int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

// The lock of one thread's frames: taken by its thread around each push and
// pop, which a reader (the watcher, the calls query) holds off only for the
// moment of copying the frames. Uncontended, it costs one exchange and one
// store, where a mutex costs two library calls on every call sent or served.
class CAPABILITY("mutex") FrameLock {
  public:
    void lock() ACQUIRE() {
        while (mHeld.exchange(true, std::memory_order_acquire)) {
            while (mHeld.load(std::memory_order_relaxed)) sched_yield();
        }
    }
    void unlock() RELEASE() { mHeld.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> mHeld{false};
};

class SCOPED_CAPABILITY FrameLockHolder {
  public:
    explicit FrameLockHolder(FrameLock& lock) ACQUIRE(lock) : mLock(lock) { mLock.lock(); }
    ~FrameLockHolder() RELEASE() { mLock.unlock(); }
    FrameLockHolder(const FrameLockHolder&) = delete;
    FrameLockHolder& operator=(const FrameLockHolder&) = delete;

  private:
    FrameLock& mLock;
};

// One thread's frames. Made on the thread's first call, never freed while
// the thread lives; a thread that ends takes its block out of the registry.
struct ThreadCalls {
    FrameLock mutex;
    CallFrame* top GUARDED_BY(mutex) = nullptr;
    pid_t tid = 0;
};

struct Registry {
    Mutex mutex;
    std::vector<ThreadCalls*> threads GUARDED_BY(mutex);
};
Registry& registry() {
    static auto* instance = new Registry;  // never destroyed: pool threads outlive exit
    return *instance;
}

std::atomic<uint32_t> gNextId{1};
std::atomic<pid_t> gSelf{0};

void forgetThread(ThreadCalls* calls) {
    Registry& reg = registry();
    MutexLock lock(reg.mutex);
    for (auto it = reg.threads.begin(); it != reg.threads.end(); ++it) {
        if (*it == calls) {
            reg.threads.erase(it);
            break;
        }
    }
}

// The calling thread's block, and whether its owner below was destroyed (a
// thread that ends, or the main thread during exit): calls it makes from
// then on are not listed. Both are read on every call, so they are plain
// initial-exec thread-locals; the owner, whose destructor needs a
// thread-local of the dynamic kind, is touched only when a block is made.
BINDER_FAST_TLS thread_local ThreadCalls* tCalls = nullptr;
BINDER_FAST_TLS thread_local bool tOwnerGone = false;

// Takes the thread's block out of the registry when the thread ends.
struct ThreadOwner {
    bool armed = false;
    ~ThreadOwner() {
        tOwnerGone = true;
        ThreadCalls* calls = tCalls;
        tCalls = nullptr;
        if (calls == nullptr) return;
        forgetThread(calls);
        delete calls;
    }
};
thread_local ThreadOwner tOwner;

// The calling thread's block, or null after its owner is gone.
inline ThreadCalls* ownBlock() { return __builtin_expect(tOwnerGone, 0) ? nullptr : tCalls; }

// The thread's first call: its block made, registered and owned. Out of
// line, so that the owner's dynamic thread-local stays off the call path.
__attribute__((noinline)) ThreadCalls* makeThreadCalls() {
    auto* calls = new (std::nothrow) ThreadCalls;
    if (calls == nullptr) return nullptr;
    calls->tid = static_cast<pid_t>(::syscall(SYS_gettid));
    {
        Registry& reg = registry();
        MutexLock lock(reg.mutex);
        reg.threads.push_back(calls);
    }
    tOwner.armed = true;  // registers the owner's destructor for this thread
    tCalls = calls;
    return calls;
}

ThreadCalls* threadCalls() {
    if (__builtin_expect(tOwnerGone, 0)) return nullptr;
    ThreadCalls* calls = tCalls;
    if (__builtin_expect(calls != nullptr, 1)) return calls;
    return makeThreadCalls();
}

// Fork: the child has only the forking thread; the blocks of the others
// (whose locks they may have held) are dropped.
void prepareFork() NO_THREAD_SAFETY_ANALYSIS { registry().mutex.lock(); }
void parentAfterFork() NO_THREAD_SAFETY_ANALYSIS { registry().mutex.unlock(); }
void childAfterFork() NO_THREAD_SAFETY_ANALYSIS {
    Registry& reg = registry();
    reg.threads.clear();
    reg.mutex.unlock();
    gSelf.store(static_cast<pid_t>(::getpid()), std::memory_order_relaxed);
    if (tCalls != nullptr) {
        // The forking thread keeps its frames, under a fresh lock.
        ThreadCalls* old = tCalls;
        auto* calls = new (std::nothrow) ThreadCalls;
        tCalls = calls;
        if (calls != nullptr) {
            calls->tid = static_cast<pid_t>(::syscall(SYS_gettid));
            FrameLockHolder lock(calls->mutex);
            calls->top = old->top;  // NOLINT: the old lock is not held by a live thread
            reg.threads.push_back(calls);
        }
    }
}

[[maybe_unused]] const bool gLoaded = [] {
    gSelf.store(static_cast<pid_t>(::getpid()), std::memory_order_relaxed);
    ::pthread_atfork(prepareFork, parentAfterFork, childAfterFork);
    return true;
}();

}  // namespace

std::string callIdText(CallId id) {
    if (!id.known()) return "-";
    return std::to_string(id.caller) + "-" + std::to_string(id.id);
}

uint32_t nextCallId() {
    uint32_t id = gNextId.fetch_add(1, std::memory_order_relaxed);
    while (id == 0) id = gNextId.fetch_add(1, std::memory_order_relaxed);
    return id;
}

pid_t selfPid() { return gSelf.load(std::memory_order_relaxed); }

CallScope::CallScope(CallFrame& frame) : mFrame(frame) {
    frame.startNanos = nowNanos();
    ThreadCalls* calls = threadCalls();
    if (calls == nullptr) return;
    {
        FrameLockHolder lock(calls->mutex);
        frame.outer = calls->top;
        calls->top = &frame;
    }
    if (__builtin_expect(gSlowCallWatcherWanted.load(std::memory_order_relaxed), 0)) {
        startSlowCallWatcher();
    }
}

CallScope::~CallScope() {
    ThreadCalls* calls = ownBlock();
    if (calls == nullptr) return;
    FrameLockHolder lock(calls->mutex);
    // Frames end in the order they began: this one is the thread's top
    // (unless the block could not be made when it began).
    if (calls->top == &mFrame) calls->top = mFrame.outer;
}

// The id of the call this thread is handing to its target now.
BINDER_FAST_TLS thread_local uint32_t tSendingCallId = 0;

uint32_t currentOutgoingCallId() {
    const uint32_t id = tSendingCallId;
    return id != 0 ? id : nextCallId();
}

CallId enclosingIncomingCall() {
    ThreadCalls* calls = ownBlock();
    if (calls == nullptr) return {};
    FrameLockHolder lock(calls->mutex);
    if (calls->top == nullptr) return {};
    for (const CallFrame* f = calls->top->outer; f != nullptr; f = f->outer) {
        if (f->kind == CallFrame::Kind::kIncoming) return f->txn;
    }
    return {};
}

const char* callName(const AIBinder_Class* clazz, transaction_code_t code) {
    if (const char* name = functionName(clazz, code)) return name;
    return traceCodeName(code);
}

int64_t frameClockNanos() { return nowNanos(); }

std::vector<FrameView> collectFrames(bool skipOwnInnermost, bool onlySlow, int64_t slowNanos) {
    const ThreadCalls* skip = skipOwnInnermost ? ownBlock() : nullptr;
    std::vector<FrameView> views;
    const int64_t now = nowNanos();
    Registry& reg = registry();
    MutexLock lock(reg.mutex);
    for (ThreadCalls* calls : reg.threads) {
        FrameLockHolder own(calls->mutex);
        const CallFrame* innerOutgoing = nullptr;
        for (CallFrame* f = calls->top; f != nullptr; f = f->outer) {
            if (f->kind == CallFrame::Kind::kOutgoing && f->target != nullptr &&
                f->peer.pid == 0) {
                // The target lives while its call does.
                const TracePeer peer = f->target->tracePeer();
                f->peer = peer.identity;
                f->handle = peer.handle;
            }
            if (calls == skip && f == calls->top) continue;
            const bool slow = !f->reported && (f->flags & FLAG_ONEWAY) == 0 &&
                              now - f->startNanos >= slowNanos;
            if (!onlySlow || slow) {
                FrameView v;
                v.frame = *f;
                v.frame.outer = nullptr;
                v.thread = calls->tid;
                for (const CallFrame* below = f->outer; below != nullptr; below = below->outer) {
                    if (below->kind != f->kind) {
                        v.inside = below->txn;
                        break;
                    }
                }
                if (f->kind == CallFrame::Kind::kOutgoing && f->target != nullptr) {
                    // A call to the process whose call this thread serves
                    // runs on that process's waiting thread.
                    bool nested = false;
                    for (const CallFrame* below = f->outer; below != nullptr;
                         below = below->outer) {
                        if (below->kind == CallFrame::Kind::kIncoming) {
                            nested = below->peer.pid == f->peer.pid;
                            break;
                        }
                    }
                    v.note = f->target->waitNote(nested);
                }
                if (f->kind == CallFrame::Kind::kIncoming && innerOutgoing != nullptr) {
                    v.innerCall = innerOutgoing->txn;
                    v.innerClass = innerOutgoing->clazz;
                    v.innerCode = innerOutgoing->code;
                    v.innerPeer = innerOutgoing->peer.pid;
                }
                if (onlySlow) f->reported = true;
                views.push_back(std::move(v));
            }
            if (f->kind == CallFrame::Kind::kOutgoing && innerOutgoing == nullptr) {
                innerOutgoing = f;
            }
        }
    }
    return views;
}

}  // namespace binder_host
