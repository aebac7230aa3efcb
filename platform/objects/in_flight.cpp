// The registry of calls in flight, the calls query's frames and the
// slow-call watcher (in_flight.h).
#include "objects/in_flight.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <android/binder_parcel.h>

#include "base/fast_tls.h"
#include "base/mutex.h"
#include "objects/proc_state.h"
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
std::atomic<int64_t> gSlowMillis{1000};
std::atomic<bool> gWatcherStarted{false};
std::atomic<CallsReportWriter> gReportWriter{nullptr};

int64_t readSlowSetting() {
    const char* text = std::getenv("BINDER_SLOW_CALL_MS");
    if (text == nullptr || text[0] == '\0') return 1000;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 0) return 1000;
    return value;
}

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
// (whose locks they may have held) are dropped, and it starts its own
// watcher on its next call.
void prepareFork() NO_THREAD_SAFETY_ANALYSIS { registry().mutex.lock(); }
void parentAfterFork() NO_THREAD_SAFETY_ANALYSIS { registry().mutex.unlock(); }
void childAfterFork() NO_THREAD_SAFETY_ANALYSIS {
    Registry& reg = registry();
    reg.threads.clear();
    reg.mutex.unlock();
    gSelf.store(static_cast<pid_t>(::getpid()), std::memory_order_relaxed);
    gWatcherStarted.store(false, std::memory_order_relaxed);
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
    gSlowMillis.store(readSlowSetting(), std::memory_order_relaxed);
    ::pthread_atfork(prepareFork, parentAfterFork, childAfterFork);
    return true;
}();

// One line on standard error, with one write.
void logLine(const std::string& text) {
    const std::string line = text + "\n";
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// One frame as the watcher and the query see it, copied under the lock.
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

// Copies every frame of every thread (but `skip`'s innermost), with the
// facts the target knows of its peer. `onlySlow`: only two-way frames not
// reported yet that have run for `slowNanos`, which are marked reported.
std::vector<FrameView> collect(const ThreadCalls* skip, bool onlySlow, int64_t slowNanos) {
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

std::string objectText(const CallFrame& f) {
    std::string text = "object " + (f.handle >= 0 ? std::to_string(f.handle) : std::string("?"));
    text += ' ';
    text += f.clazz != nullptr ? f.clazz->descriptor : std::string("-");
    if (const char* name = callName(f.clazz, f.code)) {
        text += ' ';
        text += name;
    }
    text += " (code " + std::to_string(f.code) + ")";
    return text;
}

// The slow-call line of one frame, and the facts behind it.
std::string slowLine(const FrameView& v, int64_t elapsedMs) {
    const CallFrame& f = v.frame;
    std::string line = "binder: slow call txn=" + callIdText(f.txn) + " thread " +
                       std::to_string(v.thread) + ": ";
    if (f.kind == CallFrame::Kind::kOutgoing) {
        line += "waiting " + std::to_string(elapsedMs) + " ms so far for pid " +
                std::to_string(f.peer.pid) + " uid " + std::to_string(f.peer.uid) + ", " +
                objectText(f);
        if (v.inside.known()) line += ", made inside txn=" + callIdText(v.inside);
        std::string facts;
        const std::string state = processStateNote(f.peer.pid);
        if (!state.empty()) facts = state;
        if (!v.note.empty()) facts += (facts.empty() ? "" : "; ") + v.note;
        line += ": " + (facts.empty() ? "it has not answered yet" : facts);
    } else {
        line += "serving pid " + std::to_string(f.peer.pid) + " uid " +
                std::to_string(f.peer.uid) + " for " + std::to_string(elapsedMs) +
                " ms so far, " + objectText(f) + ": ";
        if (v.innerCall.known()) {
            const char* name = callName(v.innerClass, v.innerCode);
            line += "it waits in its own call txn=" + callIdText(v.innerCall) + " to pid " +
                    std::to_string(v.innerPeer) + " (" +
                    (name != nullptr ? name : "code " + std::to_string(v.innerCode)) + ")";
        } else {
            line += "the method itself runs";
        }
    }
    return line;
}

void watch() {
    pthread_setname_np(pthread_self(), "binder:slow");
    // Started from a thread that may be serving a call at its caller's
    // scheduling (transport/scheduling.h), it would keep that for good: a
    // watcher runs at normal priority, at the nice value of the process's
    // first thread (where the process may set it).
    sched_param normal{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    errno = 0;
    const int processNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    if (errno == 0) {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), processNice);
    }
    // Standard error or the trace file may be a pipe whose reader left: the
    // watcher's writes then fail with EPIPE instead of ending the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
        const int64_t slowMs = gSlowMillis.load(std::memory_order_relaxed);
        if (slowMs <= 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(slowMs < 40 ? 10 : slowMs / 4));
        const std::vector<FrameView> slow = collect(nullptr, true, slowMs * 1000000);
        const int64_t now = nowNanos();
        for (const FrameView& v : slow) {
            const int64_t elapsedMs = (now - v.frame.startNanos) / 1000000;
            logLine(slowLine(v, elapsedMs));
            if (tracing()) writeWaitingTrace(v.frame, v.thread, v.inside, elapsedMs);
        }
    }
}

void startWatcher() {
    if (gWatcherStarted.exchange(true)) return;
    try {
        std::thread(watch).detach();
    } catch (...) {
        gWatcherStarted.store(false);  // tried again on a later call
    }
}

binder_status_t writeString(AParcel* out, const std::string& text) {
    return AParcel_writeString(out, text.data(), static_cast<int32_t>(text.size()));
}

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
    if (!gWatcherStarted.load(std::memory_order_relaxed) &&
        gSlowMillis.load(std::memory_order_relaxed) > 0) {
        startWatcher();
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

void setCallsReportWriter(CallsReportWriter writer) {
    gReportWriter.store(writer, std::memory_order_release);
}

binder_status_t writeCallsInFlight(AParcel* out) {
    const std::vector<FrameView> views = collect(ownBlock(), false, 0);
    const int64_t now = nowNanos();
    binder_status_t status = AParcel_writeInt32(out, selfPid());
    if (status == STATUS_OK) status = AParcel_writeInt32(out, static_cast<int32_t>(views.size()));
    for (const FrameView& v : views) {
        const CallFrame& f = v.frame;
        const char* name = callName(f.clazz, f.code);
        const int32_t ints[] = {f.kind == CallFrame::Kind::kIncoming ? 0 : 1,
                                v.thread,
                                f.txn.caller,
                                static_cast<int32_t>(f.txn.id),
                                v.inside.caller,
                                static_cast<int32_t>(v.inside.id),
                                f.peer.pid,
                                static_cast<int32_t>(f.peer.uid),
                                static_cast<int32_t>(f.code),
                                static_cast<int32_t>(f.flags)};
        for (int32_t value : ints) {
            if (status == STATUS_OK) status = AParcel_writeInt32(out, value);
        }
        if (status == STATUS_OK) status = AParcel_writeInt64(out, f.handle);
        if (status == STATUS_OK) status = AParcel_writeInt64(out, (now - f.startNanos) / 1000);
        if (status == STATUS_OK) status = writeString(out, f.clazz != nullptr ? f.clazz->descriptor : "");
        if (status == STATUS_OK) status = writeString(out, name != nullptr ? name : "");
        std::string note = v.note;
        if (f.kind == CallFrame::Kind::kOutgoing) {
            const std::string state = processStateNote(f.peer.pid);
            if (!state.empty()) note = state + (note.empty() ? "" : "; " + note);
        }
        if (status == STATUS_OK) status = writeString(out, note);
    }
    if (status != STATUS_OK) return status;
    if (CallsReportWriter writer = gReportWriter.load(std::memory_order_acquire)) {
        return writer(out);
    }
    // No transport: no pool, lanes or sessions.
    for (int i = 0; i < 4 + 1 + 1 && status == STATUS_OK; ++i) status = AParcel_writeInt32(out, 0);
    return status;
}

int64_t slowCallMillis() { return gSlowMillis.load(std::memory_order_relaxed); }

void rereadSlowCallForTesting() {
    gSlowMillis.store(readSlowSetting(), std::memory_order_relaxed);
}

}  // namespace binder_host
