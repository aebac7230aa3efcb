/*
 * Holds the transport's settings, read from environment variables into function-local statics at
 * first use. The limits sit in one plain struct that callers read by reference without a lock, so
 * it must not change while connections use it. The pool's thread count is kept apart in an atomic,
 * because it can be set while the process runs.
 */
#include "transport/limits.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace binder_host {
namespace {

uint32_t fromEnv(const char* name, uint32_t fallback, uint32_t min, uint32_t max) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    errno = 0;
    // Base 0 also takes hex and octal: 0x20 is 32 and 010 is 8. Trailing text, as in 5s, rejects
    // the whole value and the fallback holds.
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0' || value < min || value > max) return fallback;
    return static_cast<uint32_t>(value);
}

std::atomic<uint32_t>& threadLimit() {
    static std::atomic<uint32_t> limit{fromEnv("BINDER_MAX_THREADS", 15, 1, 1024)};
    return limit;
}

TransportLimits readLimits() {
    // The values fill TransportLimits by position, so their order must match its fields. A
    // fallback of 0 below a minimum of 1, as for BINDER_PEER_THREADS, means not set: the default
    // is worked out where the field is used.
    return {
            fromEnv("BINDER_MAX_TRANSACTION_BYTES", 1u << 20, 4096, 64u << 20),
            fromEnv("BINDER_MAX_FDS", 253, 0, 253),
            fromEnv("BINDER_MAX_NESTING", 64, 1, 1000),
            fromEnv("BINDER_MAX_SOCKETS", 16, 1, 256),
            fromEnv("BINDER_MAX_QUEUED_BYTES", 4u << 20, 4096, 1u << 30),
            fromEnv("BINDER_MAX_QUEUED_FDS", 256, 0, 65536),
            fromEnv("BINDER_MAX_QUEUED_ONEWAY", 1024, 1, 1u << 20),
            fromEnv("BINDER_PARTIAL_TIMEOUT_MS", 5000, 10, 3600000),
            fromEnv("BINDER_MAX_CONNECTIONS", 512, 1, 65536),
            fromEnv("BINDER_LOOKUP_TIMEOUT_MS", 5000, 10, 3600000),
            fromEnv("BINDER_PEER_THREADS", 0, 1, 1024),
            fromEnv("BINDER_MAX_QUEUED_BYTES_ALL", 32u << 20, 4096, 1u << 31),
            fromEnv("BINDER_MAX_QUEUED_FDS_ALL", 1024, 0, 1u << 20),
            fromEnv("BINDER_MAX_CONNECTIONS_PER_UID", 0, 1, 65536),
            fromEnv("BINDER_MAX_SOCKETS_PER_UID", 0, 1, 1u << 20),
    };
}

TransportLimits& limitsInForce() {
    static TransportLimits limits = readLimits();
    return limits;
}

}  // namespace

const TransportLimits& transportLimits() { return limitsInForce(); }

uint32_t maxPoolThreads() { return threadLimit().load(std::memory_order_relaxed); }

bool setMaxPoolThreads(uint32_t threads) {
    if (threads == 0) return false;
    threadLimit().store(threads, std::memory_order_relaxed);
    return true;
}

void rereadLimitsForTesting() {
    limitsInForce() = readLimits();
    threadLimit().store(fromEnv("BINDER_MAX_THREADS", 15, 1, 1024), std::memory_order_relaxed);
}

}  // namespace binder_host
