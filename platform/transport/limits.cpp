#include "transport/limits.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace binder_host {
namespace {

uint32_t fromEnv(const char* name, uint32_t fallback, uint32_t min, uint32_t max) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0' || value < min || value > max) return fallback;
    return static_cast<uint32_t>(value);
}

std::atomic<uint32_t>& threadLimit() {
    static std::atomic<uint32_t> limit{fromEnv("BINDER_MAX_THREADS", 15, 1, 1024)};
    return limit;
}

}  // namespace

const TransportLimits& transportLimits() {
    static const TransportLimits limits = {
            fromEnv("BINDER_MAX_TRANSACTION_BYTES", 1u << 20, 4096, 64u << 20),
            fromEnv("BINDER_MAX_FDS", 253, 0, 253),
    };
    return limits;
}

uint32_t maxThreadsPerConnection() { return threadLimit().load(std::memory_order_relaxed); }

bool setMaxThreadsPerConnection(uint32_t threads) {
    if (threads == 0) return false;
    threadLimit().store(threads, std::memory_order_relaxed);
    return true;
}

}  // namespace binder_host
