#include "transport/log.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "base/mutex.h"
#include "base/sigpipe.h"

namespace binder_host {
namespace {

// A bucket of kBurst lines per kind, refilled at kPerSecond lines a second:
// a burst of events is logged whole, a flood costs a line now and then.
constexpr double kBurst = 20;
constexpr double kPerSecond = 2;

struct Limiter {
    double tokens = kBurst;
    std::chrono::steady_clock::time_point refilled{};
    unsigned long dropped = 0;
};

Mutex& logMutex() {
    static auto* mutex = new Mutex;  // never destroyed: usable during exit
    return *mutex;
}

Limiter gLimiters[static_cast<int>(LogKind::kCount)] GUARDED_BY(logMutex());

}  // namespace

void logLimited(LogKind kind, const std::string& text) {
    unsigned long dropped = 0;
    {
        MutexLock lock(logMutex());
        Limiter& limiter = gLimiters[static_cast<int>(kind)];
        const auto now = std::chrono::steady_clock::now();
        if (limiter.refilled.time_since_epoch().count() != 0) {
            const double seconds = std::chrono::duration<double>(now - limiter.refilled).count();
            limiter.tokens = std::min(kBurst, limiter.tokens + seconds * kPerSecond);
        }
        limiter.refilled = now;
        if (limiter.tokens < 1) {
            ++limiter.dropped;
            return;
        }
        limiter.tokens -= 1;
        dropped = limiter.dropped;
        limiter.dropped = 0;
    }
    if (dropped == 0) {
        logLine(text);
    } else {
        logLine(text + " (" + std::to_string(dropped) + " similar lines not shown)");
    }
}

void logLine(const std::string& text) {
    // One write per line, so that concurrent lines do not interleave.
    const std::string line = "binder: " + text + "\n";
    ScopedSigpipeBlock sigpipe;  // standard error may be a pipe whose reader left
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void logOnce(const std::string& text) {
    struct Seen {
        Mutex mutex;
        std::set<std::string> lines GUARDED_BY(mutex);
    };
    static auto* seen = new Seen;  // never destroyed: usable during exit
    {
        MutexLock lock(seen->mutex);
        if (!seen->lines.insert(text).second) return;
    }
    logLine(text);
}

}  // namespace binder_host
