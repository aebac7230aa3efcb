// What a benchmark counts beside its times: heap allocations and system
// calls, per process.
#pragma once

#include <cstdint>

namespace bench {

// Every allocation of this program so far (malloc, calloc, realloc and the
// aligned kinds, by the runtime and the libraries linked into it too),
// counted by an allocator that replaces the C library's entry points. Per
// process: a forked child counts its own.
uint64_t allocationCount();

// This process's system calls, all threads: the raw_syscalls:sys_enter
// tracepoint, opened before the process starts a thread so that they
// inherit it. read() is -1 when the kernel does not let this process count.
// The tracepoint makes every system call slower while it counts: close it
// before timing.
class SyscallCounter {
  public:
    void open();
    int64_t read() const;
    void close();

  private:
    int mFd = -1;
};

}  // namespace bench
