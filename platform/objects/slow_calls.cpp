// The slow-call watcher (in_flight.h, "Slow calls"): a thread that looks at
// every thread's frames every quarter of BINDER_SLOW_CALL_MS and writes a
// line, and while tracing a trace line, for each two-way call that has run
// that long. It starts on a process's first call, not at load, so a process
// that makes no call has no such thread.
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
#include <string>
#include <thread>
#include <vector>

#include "objects/call_frames.h"
#include "objects/in_flight.h"
#include "objects/proc_state.h"
#include "objects/trace.h"

namespace binder_host {

std::atomic<bool> gSlowCallWatcherWanted{false};

namespace {

std::atomic<int64_t> gSlowMillis{1000};
std::atomic<bool> gWatcherStarted{false};

int64_t readSlowSetting() {
    const char* text = std::getenv("BINDER_SLOW_CALL_MS");
    if (text == nullptr || text[0] == '\0') return 1000;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 0) return 1000;
    return value;
}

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
        const std::vector<FrameView> slow = collectFrames(false, true, slowMs * 1000000);
        const int64_t now = frameClockNanos();
        for (const FrameView& v : slow) {
            const int64_t elapsedMs = (now - v.frame.startNanos) / 1000000;
            logLine(slowLine(v, elapsedMs));
            if (tracing()) writeWaitingTrace(v.frame, v.thread, v.inside, elapsedMs);
        }
    }
}

void wantWatcherUnlessStarted() {
    gSlowCallWatcherWanted.store(gSlowMillis.load(std::memory_order_relaxed) > 0 &&
                                         !gWatcherStarted.load(std::memory_order_relaxed),
                                 std::memory_order_relaxed);
}

// Fork: the child has only the forking thread, so no watcher; it starts
// its own on its next call.
void childAfterFork() {
    gWatcherStarted.store(false, std::memory_order_relaxed);
    wantWatcherUnlessStarted();
}

[[maybe_unused]] const bool gLoaded = [] {
    gSlowMillis.store(readSlowSetting(), std::memory_order_relaxed);
    wantWatcherUnlessStarted();
    ::pthread_atfork(nullptr, nullptr, childAfterFork);
    return true;
}();

}  // namespace

void startSlowCallWatcher() {
    if (gWatcherStarted.exchange(true)) return;
    gSlowCallWatcherWanted.store(false, std::memory_order_relaxed);
    try {
        std::thread(watch).detach();
    } catch (...) {
        gWatcherStarted.store(false);  // tried again on a later call
        wantWatcherUnlessStarted();
    }
}

int64_t slowCallMillis() { return gSlowMillis.load(std::memory_order_relaxed); }

void rereadSlowCallForTesting() {
    gSlowMillis.store(readSlowSetting(), std::memory_order_relaxed);
    wantWatcherUnlessStarted();
}

}  // namespace binder_host
