// What the three soak programs share: audioremote-soak (the driver),
// audioremote-soak-service and audioremote-soak-client. See
// docs/reliability.md ("Soak") for what the soak asserts and how to run it.
//
// - The message types of postMsg that the soak service answers.
// - The board: a file of atomic counters that every soak process maps, one
//   slot per client and one for the service, so that what a process did is
//   still known after it was killed with SIGKILL.
// - Failures: one "soak-error:" line on stderr (the driver sends every
//   child's stderr to a log file and scans it) plus the slot's error count.
// - The call watchdog: every call a soak process makes runs under a guard;
//   a guard older than the limit ends the process with kExitHang, so a hang
//   fails the run instead of stalling it.
// - Descriptors for InfoData records (memfd and pipe, each carrying a text),
//   and the process's descriptor count, resident memory and heap in use.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <android/binder_auto_utils.h>
#include <android/binder_status.h>

namespace soak {

// The instance name under which the soak service publishes itself.
inline constexpr const char* kInstance =
        "vendor.tavix.hardware.audioremote.IAudioRemoteConnect/soak";

// postMsg message types of the soak service.
enum MsgType : int32_t {
    kEcho = 1,          // replies {kEcho, msg}
    kRoundTrip = 2,     // msg is a sequence number; inside the call the service
                        // calls the caller's registered callback with
                        // writeStreamBuffer and readStreamBuffer (descriptors
                        // both ways) and replies kResultOk or kResultNoSession
    kStats = 100,       // replies "key=value ..." (see the service)
    kClientGone = 101,  // msg is the pid of a client the driver killed and reaped
    kLongLived = 102,   // msg is the pid of a client that is never killed
    kFdList = 103,      // replies the targets of the service's descriptors
    kClientStarted = 104,  // msg is the pid of a new client (pids are reused)
};

// OptResult codes of the soak service and client.
enum ResultCode : int32_t {
    kResultOk = 0,
    kResultNoSession = 1,  // kRoundTrip: the caller has no callback registered now
    kResultFailed = 2,     // a check failed on the answering side (it logged why)
};

// Exit codes of the soak children.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailed = 1,  // a check failed (the log says which)
    kExitUsage = 2,
    kExitHang = 3,  // the watchdog saw a call that did not return
};

// --- the board ---------------------------------------------------------------------

struct Counters {
    std::atomic<uint64_t> calls;       // calls made
    std::atomic<uint64_t> ok;          // returned OK with the expected result
    std::atomic<uint64_t> dead;        // returned STATUS_DEAD_OBJECT
    std::atomic<uint64_t> errors;      // anything else, or a failed check
    std::atomic<uint64_t> noSession;   // kRoundTrip answered kResultNoSession
    std::atomic<uint64_t> served;      // calls this process served (callbacks, service methods)
    std::atomic<uint64_t> fdsSent;     // descriptors sent in InfoData records
    std::atomic<uint64_t> fdsChecked;  // descriptors received and their contents checked
    std::atomic<uint64_t> registrations;
    std::atomic<uint64_t> links;       // death links made
    std::atomic<uint64_t> linkFires;   // death recipients run
    std::atomic<uint64_t> unlinks;     // links removed with AIBinder_unlinkToDeath
    std::atomic<uint64_t> processes;   // processes that used the slot
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "counters must work across processes");

inline constexpr uint32_t kBoardMagic = 0x50414f53;  // "SOAP"
inline constexpr size_t kMaxSlots = 64;

struct Board {
    uint32_t magic;
    uint32_t slots;  // client slots; the service's slot is slots[slots]
    Counters slot[kMaxSlots + 1];
};

// Maps the board file at `path` (created by the driver with `create`). Null
// on failure, with the reason on stderr.
// The mapping lasts as long as the process.
// Blocks SIGTERM in the calling thread and every thread it starts later, so
// that one thread can take it with sigwait on the set returned.
inline sigset_t blockSigterm() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    return term;
}

inline Board* mapBoard(const std::string& path, bool create, uint32_t slots) {
    ndk::ScopedFileDescriptor fd(
            ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0), 0600));
    if (fd.get() < 0) {
        std::fprintf(stderr, "soak-error: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    if (create && ::ftruncate(fd.get(), sizeof(Board)) != 0) {
        std::fprintf(stderr, "soak-error: cannot size %s: %s\n", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    void* map = ::mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) {
        std::fprintf(stderr, "soak-error: cannot map %s: %s\n", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    auto* board = static_cast<Board*>(map);  // a new file is zero: every counter starts at 0
    if (create) {
        board->slots = slots;
        board->magic = kBoardMagic;
    } else if (board->magic != kBoardMagic) {
        std::fprintf(stderr, "soak-error: %s is not a soak board\n", path.c_str());
        return nullptr;
    }
    return board;
}

// --- failures ----------------------------------------------------------------------

// Who this process is, for its log lines ("service", "client 3 (long-lived)").
inline std::string& processName() {
    static std::string name = "soak";
    return name;
}

// The counters of this process's slot; a dummy until the process sets it.
inline Counters*& myCounters() {
    static Counters dummy{};
    static Counters* counters = &dummy;
    return counters;
}

// Failures recorded by this process (the slot's count also holds those of
// earlier processes of the slot).
inline std::atomic<uint64_t>& localErrors() {
    static std::atomic<uint64_t> errors{0};
    return errors;
}

// Records one failure: a "soak-error:" line on stderr and both counts.
inline void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void fail(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const std::string line =
            "soak-error: " + processName() + " (pid " + std::to_string(::getpid()) + "): " + text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    myCounters()->errors.fetch_add(1, std::memory_order_relaxed);
    localErrors().fetch_add(1, std::memory_order_relaxed);
}

inline void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void note(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const std::string line = "soak: " + processName() + ": " + text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// True for the two outcomes a call may have in the soak: OK, or
// STATUS_DEAD_OBJECT (the peer's process is gone).
inline bool isDead(const ndk::ScopedAStatus& status) {
    return !status.isOk() && status.getExceptionCode() == EX_TRANSACTION_FAILED &&
           status.getStatus() == STATUS_DEAD_OBJECT;
}

// --- the call watchdog -------------------------------------------------------------

// A process-wide table of calls in progress, checked by one thread. A call
// that stays in the table longer than the limit ends the process with
// kExitHang after naming every call in progress.
//
// The limit counts only time in which the process ran: when the watchdog's
// own thread wakes much later than it asked (the process was stopped with
// SIGSTOP by the driver, or the machine was too loaded to run it), it
// restarts the clocks of the calls in progress instead of blaming them.
class Watchdog {
  public:
    static Watchdog& instance() {
        static Watchdog* watchdog = new Watchdog;  // never destroyed: used until _exit
        return *watchdog;
    }

    // Starts the checking thread once; later calls change the limit only.
    void start(std::chrono::seconds limit) {
        mLimitMs.store(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
        if (mStarted.exchange(true)) return;
        std::thread([this] { run(); }).detach();
    }

    // A slot for one call; -1 when the table is full (the call then goes
    // unwatched, which is logged once).
    int enter(const char* what) {
        for (size_t i = 0; i < kSlots; ++i) {
            bool expected = false;
            if (mEntries[i].used.compare_exchange_strong(expected, true)) {
                mEntries[i].what.store(what, std::memory_order_relaxed);
                mEntries[i].startMs.store(nowMs(), std::memory_order_release);
                return static_cast<int>(i);
            }
        }
        if (!mFullLogged.exchange(true)) note("watchdog table full; some calls go unwatched");
        return -1;
    }
    void leave(int slot) {
        if (slot < 0) return;
        mEntries[slot].startMs.store(0, std::memory_order_relaxed);
        mEntries[slot].used.store(false, std::memory_order_release);
    }

    static int64_t nowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
    }

  private:
    static constexpr size_t kSlots = 512;
    static constexpr int64_t kTickMs = 200;
    // A tick that came this late means the process did not run meanwhile.
    static constexpr int64_t kStallMs = 2000;

    struct Entry {
        std::atomic<bool> used{false};
        std::atomic<const char*> what{nullptr};
        std::atomic<int64_t> startMs{0};
    };

    Watchdog() = default;

    void run() {
        int64_t last = nowMs();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
            const int64_t now = nowMs();
            const bool stalled = now - last > kStallMs;
            last = now;
            const int64_t limit = mLimitMs.load();
            for (Entry& e : mEntries) {
                if (!e.used.load(std::memory_order_acquire)) continue;
                const int64_t start = e.startMs.load(std::memory_order_acquire);
                if (start == 0) continue;
                if (stalled) {
                    // Only restart a clock that has not been replaced meanwhile.
                    int64_t expected = start;
                    e.startMs.compare_exchange_strong(expected, now);
                } else if (now - start > limit) {
                    hang(now);
                }
            }
        }
    }

    [[noreturn]] void hang(int64_t now) {
        std::string text = "soak-error: " + processName() + " (pid " + std::to_string(::getpid()) +
                           "): calls did not return within " + std::to_string(mLimitMs.load()) +
                           " ms:";
        for (Entry& e : mEntries) {
            if (!e.used.load()) continue;
            const int64_t start = e.startMs.load();
            const char* what = e.what.load();
            if (start == 0 || what == nullptr) continue;
            text += " [" + std::string(what) + " for " + std::to_string(now - start) + " ms]";
        }
        text += "\n";
        (void)!::write(STDERR_FILENO, text.data(), text.size());
        myCounters()->errors.fetch_add(1, std::memory_order_relaxed);
        ::_exit(kExitHang);
    }

    std::atomic<bool> mStarted{false};
    std::atomic<bool> mFullLogged{false};
    std::atomic<int64_t> mLimitMs{30000};
    std::array<Entry, kSlots> mEntries;
};

// Watches one call for the lifetime of the guard. `what` must outlive it (a
// string literal).
class CallGuard {
  public:
    explicit CallGuard(const char* what) : mSlot(Watchdog::instance().enter(what)) {}
    ~CallGuard() { Watchdog::instance().leave(mSlot); }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

  private:
    const int mSlot;
};

// --- descriptors -------------------------------------------------------------------

// A memfd holding `text`; empty on failure (logged).
inline ndk::ScopedFileDescriptor memfdWith(const std::string& text) {
    ndk::ScopedFileDescriptor fd(static_cast<int>(::syscall(SYS_memfd_create, "soak", MFD_CLOEXEC)));
    if (fd.get() < 0) {
        fail("memfd_create: %s", std::strerror(errno));
        return fd;
    }
    if (::pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        fail("memfd write: %s", std::strerror(errno));
        return ndk::ScopedFileDescriptor();
    }
    return fd;
}

// The read end of a pipe whose write end has written `text` (at most a few
// hundred bytes, so the write never blocks) and is closed; empty on failure.
inline ndk::ScopedFileDescriptor pipeWith(const std::string& text) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        fail("pipe2: %s", std::strerror(errno));
        return ndk::ScopedFileDescriptor();
    }
    ndk::ScopedFileDescriptor readEnd(ends[0]);
    ndk::ScopedFileDescriptor writeEnd(ends[1]);
    if (::write(writeEnd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        fail("pipe write: %s", std::strerror(errno));
        return ndk::ScopedFileDescriptor();
    }
    return readEnd;
}

// What a received memfd holds (read from offset 0, at most 4 KiB).
inline std::string memfdText(int fd) {
    char buf[4096];
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Everything a received pipe's read end yields until end of file (at most
// 4 KiB). The writer closed its end before sending, so this never blocks.
inline std::string pipeText(int fd) {
    std::string text;
    char buf[512];
    while (text.size() < 4096) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

// A byte pattern that depends on `seed`, for InfoData buffers.
inline std::vector<int8_t> pattern(uint32_t seed, size_t size) {
    std::vector<int8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<int8_t>(x >> 24);
    }
    return bytes;
}

// --- the process's resources -------------------------------------------------------

// Open descriptors of this process (the entries of /proc/self/fd, less the
// one that reading the directory opens); -1 when it cannot be read.
inline int countFds() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count - 1;
}

// "fd -> target" for every open descriptor, for a report when counts differ.
inline std::string listFds() {
    std::string text;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return text;
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
        char target[256] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        text += std::string(entry->d_name) + "->" + (n > 0 ? std::string(target, n) : "?") + " ";
    }
    ::closedir(dir);
    return text;
}

// Resident memory of this process in KiB (/proc/self/statm); -1 on failure.
inline long rssKb() {
    FILE* f = std::fopen("/proc/self/statm", "re");
    if (f == nullptr) return -1;
    long size = 0;
    long resident = -1;
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
    std::fclose(f);
    return resident < 0 ? -1 : resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Bytes of heap that the process's code holds now (allocated and not yet
// freed): the sanitizers' count where a sanitizer runs (it leaves out their
// quarantine and caches), else glibc's count over every arena; -1 when
// neither is there.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void) __attribute__((weak));
inline long long heapBytes() {
    if (__sanitizer_get_current_allocated_bytes != nullptr) {
        return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
#else
    return -1;
#endif
}

// --- small helpers -----------------------------------------------------------------

// Runs LeakSanitizer's check now when the process has it (the ASan build):
// the soak children end with _exit, past the check that exit would run. A
// leak ends the process with LeakSanitizer's exit code.
extern "C" void __lsan_do_leak_check(void) __attribute__((weak));
inline void checkLeaksNow() {
    if (__lsan_do_leak_check != nullptr) __lsan_do_leak_check();
}

// "--name value" and "--flag" arguments. Unknown names are the caller's to refuse.
class Args {
  public:
    Args(int argc, char** argv) {
        for (int i = 1; i < argc; ++i) {
            std::string name = argv[i];
            if (name.rfind("--", 0) != 0) {
                mBad = true;
                continue;
            }
            name = name.substr(2);
            const size_t eq = name.find('=');
            if (eq != std::string::npos) {
                mValues[name.substr(0, eq)] = name.substr(eq + 1);
            } else if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
                mValues[name] = argv[++i];
            } else {
                mValues[name] = "";
            }
        }
    }
    bool bad() const { return mBad; }
    bool has(const std::string& name) const { return mValues.count(name) != 0; }
    std::string text(const std::string& name, const std::string& fallback = "") const {
        auto it = mValues.find(name);
        return it == mValues.end() ? fallback : it->second;
    }
    long long number(const std::string& name, long long fallback) const {
        auto it = mValues.find(name);
        if (it == mValues.end() || it->second.empty()) return fallback;
        return std::strtoll(it->second.c_str(), nullptr, 0);
    }
    // Names given that are not in `known`.
    std::vector<std::string> unknown(const std::vector<std::string>& known) const {
        std::vector<std::string> names;
        for (const auto& [name, value] : mValues) {
            bool found = false;
            for (const std::string& k : known) found = found || k == name;
            if (!found) names.push_back(name);
        }
        return names;
    }

  private:
    std::map<std::string, std::string> mValues;
    bool mBad = false;
};

// "key=value key=value" parsed into a map.
inline std::map<std::string, long long> parseStats(const std::string& text) {
    std::map<std::string, long long> values;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = std::min(text.find(' ', pos), text.size());
        const std::string item = text.substr(pos, end - pos);
        const size_t eq = item.find('=');
        if (eq != std::string::npos) {
            values[item.substr(0, eq)] = std::strtoll(item.c_str() + eq + 1, nullptr, 10);
        }
        pos = end + 1;
    }
    return values;
}

// A small, fast generator for random choices (one per thread).
class Random {
  public:
    explicit Random(uint64_t seed) : mState(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next() {
        mState ^= mState << 13;
        mState ^= mState >> 7;
        mState ^= mState << 17;
        return mState;
    }
    // Uniform in [0, bound).
    uint64_t below(uint64_t bound) { return bound == 0 ? 0 : next() % bound; }
    bool chance(unsigned percent) { return below(100) < percent; }

  private:
    uint64_t mState;
};

}  // namespace soak
