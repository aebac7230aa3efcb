/*
 * Counts heap allocations and system calls so that a caller can take the difference between two
 * readings. The allocation entry points bump one process-wide atomic and forward to glibc's
 * internal names; free leaves the count alone, so it is a running total and not the live blocks.
 * The system call side holds a perf event descriptor, and -1 there means not counting.
 */
#include "usage_counters.h"

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <fstream>

// Forwarding to malloc itself would re-enter the replacement below without end.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);
extern "C" void __libc_free(void*);

namespace {
// Constant-initialised, so allocations made before any constructor runs are counted too.
std::atomic<uint64_t> gAllocations{0};
}

// The C library's entry points, counted (bench/CMakeLists.txt links this
// only into the programs that report the count).
extern "C" void* malloc(size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
extern "C" void* memalign(size_t alignment, size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, n);
}
extern "C" int posix_memalign(void** out, size_t alignment, size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    *out = __libc_memalign(alignment, n);
    return *out != nullptr ? 0 : ENOMEM;
}
extern "C" void* aligned_alloc(size_t alignment, size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, n);
}
extern "C" void free(void* p) { __libc_free(p); }

namespace bench {

uint64_t allocationCount() { return gAllocations.load(); }

void SyscallCounter::open() {
    std::ifstream idFile("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id");
    if (!idFile) idFile.open("/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id");
    uint64_t id = 0;
    // Without a readable id mFd stays -1, and read() then reports -1.
    if (!(idFile >> id)) return;
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = id;
    // Covers only threads and children created after this open; their counts add into this
    // descriptor.
    attr.inherit = 1;
    attr.exclude_hv = 1;
    // Pid 0 with cpu -1 follows the calling thread on whichever CPU it runs.
    mFd = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

int64_t SyscallCounter::read() const {
    uint64_t value = 0;
    if (mFd < 0 || ::read(mFd, &value, sizeof value) != sizeof value) return -1;
    return static_cast<int64_t>(value);
}

void SyscallCounter::close() {
    if (mFd >= 0) ::close(mFd);
    // Makes a repeated close() do nothing and later reads return -1.
    mFd = -1;
}

}  // namespace bench
