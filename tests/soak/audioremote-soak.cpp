// audioremote-soak: the soak test of the runtime and the interface library
// with real processes. docs/reliability.md ("Soak") says what it asserts.
//
// In a temporary socket directory of its own it starts one soak service
// (audioremote-soak-service) and several soak clients
// (audioremote-soak-client), each calling from several threads, some of
// them long-lived and the others killed with SIGKILL at random moments and
// started again; now and then it kills the service with SIGKILL and starts
// it again. At the end it stops every client, waits for the service to
// settle and checks its descriptor count and resident memory against the
// level at which that service started. Prints a summary; exits 0 when every
// check passed, 1 otherwise.
//
//   audioremote-soak [--seconds N] [--clients N] [--long-lived N] [--threads N]
//                    [--seed N] [--kill-interval-ms N] [--restarts N]
//                    [--call-timeout SECONDS] [--settle-seconds N]
//                    [--rss-tolerance-kb N] [--heap-tolerance-kb N] [--tools-dir DIR]
//                    [--emulator "CMD ARGS"]
//                    [--keep]
//
// --seconds defaults to $SOAK_SECONDS, else 60. --seed defaults to the
// time; the summary prints it, so a run can be repeated.
#include <ftw.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <memory>
#include <sstream>

#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnect.h>
#include <android/binder_manager.h>

#include "audioremote-soak.h"

namespace {

using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::OptResult;
using soak::CallGuard;
using soak::fail;
using soak::Watchdog;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOAK_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define SOAK_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SOAK_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define SOAK_TSAN 1
#endif

const char* buildName() {
#if defined(SOAK_ASAN)
    return "AddressSanitizer + UndefinedBehaviorSanitizer";
#elif defined(SOAK_TSAN)
    return "ThreadSanitizer";
#elif defined(__OPTIMIZE__)
    return "optimised";
#else
    return "unoptimised";
#endif
}

// Resident memory that a service may keep above its starting level once the
// clients are gone, in KiB. The service reads it after malloc_trim, with one
// malloc arena; what stays is the stacks of ended threads in glibc's stack
// cache and the arena's partly used pages, about 1.5 MiB in a minute's run,
// so a leak of a few bytes per call shows. Under the sanitizers it is only a
// guard against runaway growth: AddressSanitizer keeps freed blocks in its
// quarantine (256 MiB) and reuses rather than returns them, and
// ThreadSanitizer keeps shadow memory for everything once used. There the
// heap check below and LeakSanitizer are the precise ones.
long defaultRssToleranceKb() {
#if defined(SOAK_ASAN)
    return 768 * 1024;
#elif defined(SOAK_TSAN)
    return 512 * 1024;
#else
    return 8 * 1024;
#endif
}

// Under an emulator (--emulator) the resident memory is the emulator's, and
// its cache of translated code grows with the code it has run: about 50 MiB
// in a short run of qemu. The heap check below is the guest's and stays
// precise.
constexpr long kEmulatedRssToleranceKb = 256 * 1024;

// Heap in use (allocated, not freed) that a service may hold above its
// starting level once the clients are gone, in KiB. It counts only blocks
// the code holds, in every build (the sanitizers count without their
// quarantine), so a leak or a structure that grows with the calls shows:
// a run of a minute makes over a million calls. Observed: under 200 KiB
// (glibc's per-thread caches of the live threads, the list of killed
// clients); within a few KiB of the start under the sanitizers.
constexpr long kHeapToleranceKb = 1024;

struct Options {
    long long seconds = 60;
    unsigned clients = 4;
    unsigned longLived = 2;
    unsigned threads = 4;
    uint64_t seed = 0;
    long long killIntervalMs = 1000;
    long long restarts = -1;  // -1: one per 20 s of run, at least one
    long long callTimeout = 30;
    long long settleSeconds = 30;
    long rssToleranceKb = 0;
    long heapToleranceKb = kHeapToleranceKb;
    std::string toolsDir;
    std::vector<std::string> emulator;
    bool keep = false;
};

std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

std::string dirOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

int64_t nowMs() { return Watchdog::nowMs(); }

void sleepMs(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Removes `path` and everything below it (the run's own files only: no
// symlink is followed).
void removeTree(const std::string& path) {
    auto remove = [](const char* name, const struct stat*, int, struct FTW*) {
        return ::remove(name) == 0 ? 0 : -1;
    };
    if (::nftw(path.c_str(), remove, 16, FTW_DEPTH | FTW_PHYS) != 0) {
        soak::note("could not remove %s: %s", path.c_str(), std::strerror(errno));
    }
}

std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

using Stats = std::map<std::string, long long>;

class Driver {
  public:
    explicit Driver(Options options) : mOptions(std::move(options)), mRandom(mOptions.seed) {}

    int run() {
        if (!setUp()) return soak::kExitFailed;
        mStartMs = nowMs();
        const int64_t endMs = mStartMs + mOptions.seconds * 1000;
        scheduleRestarts();

        if (!startService()) return finish(false);
        for (unsigned i = 0; i < mOptions.clients; ++i) {
            Slot slot;
            slot.longLived = i < mOptions.longLived;
            mSlots.push_back(slot);
        }
        for (unsigned i = 0; i < mSlots.size(); ++i) spawnClient(i);

        while (nowMs() < endMs && !mAbort) {
            sleepMs(10);
            reapUnexpected();
            const int64_t now = nowMs();
            for (unsigned i = 0; i < mSlots.size(); ++i) {
                Slot& slot = mSlots[i];
                if (slot.longLived) continue;
                if (slot.pid < 0 && now >= slot.spawnAtMs) spawnClient(i);
                if (slot.pid > 0 && now >= slot.killAtMs) killClient(i, true);
            }
            if (!mRestartAtMs.empty() && now >= mRestartAtMs.front()) {
                mRestartAtMs.erase(mRestartAtMs.begin());
                if (!restartService()) break;
            }
        }
        mRunMs = nowMs() - mStartMs;
        return finish(true);
    }

  private:
    struct Slot {
        bool longLived = false;
        pid_t pid = -1;
        int64_t spawnAtMs = 0;
        int64_t killAtMs = 0;
    };

    // --- setting up -----------------------------------------------------------------

    bool setUp() {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                            "/audioremote-soak.XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr) {
            fail("mkdtemp %s: %s", templ.c_str(), std::strerror(errno));
            return false;
        }
        mDir = buf.data();
        const std::string sockets = mDir + "/sockets";
        if (::mkdir(sockets.c_str(), 0700) != 0) {
            fail("mkdir %s: %s", sockets.c_str(), std::strerror(errno));
            return false;
        }
        // Read by this process's service lookups and inherited by every child.
        ::setenv("BINDER_SOCKET_DIR", sockets.c_str(), 1);
        // glibc's per-thread caches of freed blocks count as heap in use; the
        // pool's threads stay, so their caches would read as memory the
        // service holds. The children run without them, so the heap figure
        // measures the service.
        std::string tunables = "glibc.malloc.tcache_count=0";
        if (const char* other = std::getenv("GLIBC_TUNABLES")) tunables = std::string(other) + ":" + tunables;
        ::setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
        mBoard = soak::mapBoard(mDir + "/board", true, mOptions.clients);
        if (mBoard == nullptr) return false;
        if (::access(program("audioremote-soak-service").c_str(), X_OK) != 0 ||
            ::access(program("audioremote-soak-client").c_str(), X_OK) != 0) {
            fail("the soak service and client are not in %s", mOptions.toolsDir.c_str());
            return false;
        }
        return true;
    }

    std::string program(const char* name) const { return mOptions.toolsDir + "/" + name; }

    void scheduleRestarts() {
        long long count = mOptions.restarts;
        if (count < 0) count = std::max<long long>(1, mOptions.seconds / 20);
        // Spread over 15%..70% of the run, so that the last service lives
        // through a good part of it (with kills) before its levels are checked.
        const int64_t from = mOptions.seconds * 150;
        const int64_t span = mOptions.seconds * 550;
        for (long long i = 0; i < count; ++i) {
            const int64_t step = span / count;
            mRestartAtMs.push_back(mStartMs + from + step * i + static_cast<int64_t>(mRandom.below(step + 1)));
        }
    }

    // --- children -------------------------------------------------------------------

    pid_t spawn(const std::vector<std::string>& args, const std::string& logName) {
        std::vector<std::string> all = mOptions.emulator;
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string logPath = mDir + "/" + logName;
        const ndk::ScopedFileDescriptor logFd(
                ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        const ndk::ScopedFileDescriptor nullFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (logFd.get() < 0 || nullFd.get() < 0) {
            fail("cannot open %s: %s", logPath.c_str(), std::strerror(errno));
            return -1;
        }
        const int log = logFd.get();
        const int null = nullFd.get();
        mLogs.push_back(logName);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls until exec. A child never outlives
            // the driver.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::dup2(null, STDIN_FILENO);
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
            ::execvp(argv[0], argv.data());
            static const char message[] = "soak-error: exec failed\n";
            (void)!::write(STDERR_FILENO, message, sizeof message - 1);
            ::_exit(127);
        }
        if (pid < 0) fail("fork: %s", std::strerror(errno));
        return pid;
    }

    void spawnClient(unsigned index) {
        Slot& slot = mSlots[index];
        std::vector<std::string> args = {program("audioremote-soak-client"),
                                         "--board", mDir + "/board",
                                         "--slot", std::to_string(index),
                                         "--threads", std::to_string(mOptions.threads),
                                         "--seed", std::to_string(mRandom.next() & 0xffffffff),
                                         "--call-timeout", std::to_string(mOptions.callTimeout)};
        if (slot.longLived) args.push_back("--long-lived");
        const unsigned n = mClientProcesses++;
        slot.pid = spawn(args, "client-" + std::to_string(index) + "-" + std::to_string(n) + ".log");
        const int64_t life = 50 + static_cast<int64_t>(mRandom.below(2 * mOptions.killIntervalMs));
        slot.killAtMs = nowMs() + life;
        if (slot.pid < 0) {
            mAbort = true;
            return;
        }
        tell(soak::kClientStarted, std::to_string(slot.pid));
        if (slot.longLived) tell(soak::kLongLived, std::to_string(slot.pid));
    }

    // Kills a client with SIGKILL and reaps it. A client that had already
    // ended by itself failed (the watchdog, a sanitizer, a crash).
    void killClient(unsigned index, bool respawn) {
        Slot& slot = mSlots[index];
        ::kill(slot.pid, SIGKILL);
        int status = 0;
        ::waitpid(slot.pid, &status, 0);
        if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
            fail("client %u (pid %d) ended by itself with %s", index, slot.pid,
                 describeStatus(status).c_str());
        }
        tell(soak::kClientGone, std::to_string(slot.pid));
        ++mKills;
        slot.pid = -1;
        if (respawn) slot.spawnAtMs = nowMs() + static_cast<int64_t>(mRandom.below(200));
    }

    // Children that ended without being asked fail the run; killed clients
    // are started again, and a failed long-lived client or service ends it.
    void reapUnexpected() {
        int status = 0;
        for (unsigned i = 0; i < mSlots.size(); ++i) {
            Slot& slot = mSlots[i];
            if (slot.pid <= 0 || ::waitpid(slot.pid, &status, WNOHANG) != slot.pid) continue;
            fail("client %u (pid %d%s) ended by itself with %s", i, slot.pid,
                 slot.longLived ? ", long-lived" : "", describeStatus(status).c_str());
            tell(soak::kClientGone, std::to_string(slot.pid));
            slot.pid = -1;
            if (slot.longLived) mAbort = true;
            slot.spawnAtMs = nowMs();
        }
        if (mServicePid > 0 && ::waitpid(mServicePid, &status, WNOHANG) == mServicePid) {
            fail("the service (pid %d) ended by itself with %s", mServicePid,
                 describeStatus(status).c_str());
            mServicePid = -1;
            mService.reset();
            mAbort = true;
        }
    }

    // --- the service ----------------------------------------------------------------

    bool startService() {
        mServicePid = spawn({program("audioremote-soak-service"), "--board", mDir + "/board",
                             "--call-timeout", std::to_string(mOptions.callTimeout),
                             "--seed", std::to_string(mRandom.next() & 0xffffffff)},
                            "service-" + std::to_string(mServiceStarts++) + ".log");
        if (mServicePid < 0) return false;
        // Up to the call timeout for the service to publish itself: a
        // sanitized build under emulation starts slowly.
        const int64_t deadline = nowMs() + mOptions.callTimeout * 1000;
        while (nowMs() < deadline) {
            int status = 0;
            if (::waitpid(mServicePid, &status, WNOHANG) == mServicePid) {
                fail("the service ended at start with %s", describeStatus(status).c_str());
                mServicePid = -1;
                return false;
            }
            ndk::SpAIBinder binder;
            {
                CallGuard guard("driver checkService");
                binder.set(AServiceManager_checkService(soak::kInstance));
            }
            if (binder.get() != nullptr) {
                CallGuard guard("driver fromBinder");
                mService = IAudioRemoteConnect::fromBinder(binder);
                if (mService != nullptr) break;
            }
            sleepMs(20);
        }
        if (mService == nullptr) {
            fail("the service did not publish itself within %lld s", mOptions.callTimeout);
            return false;
        }
        if (!stats(&mBaseline)) return false;
        mBaselineFds = call(soak::kFdList, "");
        return true;
    }

    // Freezes the clients (SIGSTOP), checks the running service, kills it,
    // starts a new one and reads its starting level while no client can
    // connect, then lets the clients go on (SIGCONT). They find the old
    // service dead and register with the new one.
    bool restartService() {
        for (Slot& slot : mSlots) {
            if (slot.pid <= 0) continue;
            ::kill(slot.pid, SIGSTOP);
            siginfo_t info{};
            ::waitid(P_PID, static_cast<id_t>(slot.pid), &info, WSTOPPED | WEXITED | WNOWAIT);
        }
        waitForDeathsProcessed();
        mService.reset();
        if (mServicePid > 0) {  // kill(-1) would reach every process we may signal
            ::kill(mServicePid, SIGKILL);
            int status = 0;
            ::waitpid(mServicePid, &status, 0);
        }
        mServicePid = -1;
        ++mRestarts;
        const bool started = startService();
        if (started) {
            for (Slot& slot : mSlots) {
                if (slot.pid > 0 && slot.longLived) tell(soak::kLongLived, std::to_string(slot.pid));
            }
        }
        for (Slot& slot : mSlots) {
            if (slot.pid > 0) ::kill(slot.pid, SIGCONT);
        }
        if (!started) mAbort = true;
        return started;
    }

    std::string call(int32_t type, const std::string& text, bool* ok = nullptr) {
        if (ok != nullptr) *ok = false;
        if (mService == nullptr) return "";
        OptResult result;
        ndk::ScopedAStatus status;
        {
            CallGuard guard("driver postMsg");
            status = mService->postMsg(type, text, &result);
        }
        if (!status.isOk()) {
            fail("postMsg %d to the service returned %s", type, status.getDescription().c_str());
            return "";
        }
        if (ok != nullptr) *ok = true;
        return result.message;
    }

    void tell(int32_t type, const std::string& text) { call(type, text); }

    bool stats(Stats* out) {
        bool ok = false;
        const std::string text = call(soak::kStats, "", &ok);
        if (!ok) return false;
        *out = soak::parseStats(text);
        return true;
    }

    // Until every link of a killed client has run in the service.
    bool waitForDeathsProcessed() {
        const int64_t deadline = nowMs() + mOptions.settleSeconds * 1000;
        Stats s;
        while (stats(&s)) {
            if (s["pending"] == 0) return true;
            if (nowMs() > deadline) {
                fail("%lld links of killed clients have not run after %lld s", s["pending"],
                     mOptions.settleSeconds);
                return false;
            }
            sleepMs(20);
        }
        return false;
    }

    // --- the end --------------------------------------------------------------------

    int finish(bool ran) {
        if (ran) {
            for (unsigned i = 0; i < mSlots.size(); ++i) {
                if (!mSlots[i].longLived && mSlots[i].pid > 0) killClient(i, false);
            }
            waitForDeathsProcessed();
            stopLongLived();
            settle();
        }
        stopService();
        for (unsigned i = 0; i < mSlots.size(); ++i) {
            if (mSlots[i].pid > 0) killClient(i, false);
        }
        scanLogs();
        return summary();
    }

    void stopLongLived() {
        for (Slot& slot : mSlots) {
            if (slot.longLived && slot.pid > 0) ::kill(slot.pid, SIGTERM);
        }
        // A client ends once its calls in progress return, each bounded by
        // its watchdog; then it waits (bounded too) for its descriptors.
        const int64_t deadline = nowMs() + (2 * mOptions.callTimeout + 30) * 1000;
        for (unsigned i = 0; i < mSlots.size(); ++i) {
            Slot& slot = mSlots[i];
            if (!slot.longLived || slot.pid <= 0) continue;
            int status = 0;
            pid_t done = 0;
            while ((done = ::waitpid(slot.pid, &status, WNOHANG)) == 0 && nowMs() < deadline) sleepMs(20);
            if (done != slot.pid) {
                fail("long-lived client %u (pid %d) did not end after SIGTERM", i, slot.pid);
                ::kill(slot.pid, SIGKILL);
                ::waitpid(slot.pid, &status, 0);
            } else if (!WIFEXITED(status) || WEXITSTATUS(status) != soak::kExitOk) {
                fail("long-lived client %u (pid %d) ended with %s", i, slot.pid,
                     describeStatus(status).c_str());
            }
            slot.pid = -1;
        }
    }

    // With every client gone: the service must come back to its starting
    // level of descriptors (exactly) and of resident memory (within the
    // tolerance), with no session and no link left open.
    void settle() {
        const int64_t deadline = nowMs() + mOptions.settleSeconds * 1000;
        Stats s;
        bool settled = false;
        while (stats(&s)) {
            settled = s["sessions"] == 0 && s["open"] == 0 && s["fds"] == mBaseline["fds"];
            if (settled || nowMs() > deadline) break;
            sleepMs(50);
        }
        mFinal = s;
        if (s.empty()) return;
        if (s["sessions"] != 0 || s["open"] != 0) {
            fail("the service still has %lld sessions and %lld open links with no client left",
                 s["sessions"], s["open"]);
        }
        if (s["fds"] != mBaseline["fds"]) {
            fail("the service has %lld descriptors open, %lld when it started; now: %s; at start: %s",
                 s["fds"], mBaseline["fds"], call(soak::kFdList, "").c_str(), mBaselineFds.c_str());
        }
        if (s["rss_kb"] - mBaseline["rss_kb"] > mOptions.rssToleranceKb) {
            fail("the service's resident memory is %lld KiB, %lld KiB when it started (tolerance %ld KiB)",
                 s["rss_kb"], mBaseline["rss_kb"], mOptions.rssToleranceKb);
        }
        if (s["heap"] - mBaseline["heap"] > mOptions.heapToleranceKb * 1024) {
            fail("the service holds %lld bytes of heap, %lld when it started (tolerance %ld KiB)",
                 s["heap"], mBaseline["heap"], mOptions.heapToleranceKb);
        }
        if (s["null_live"] != 0) {
            fail("%lld clients that were not killed registered a null callback", s["null_live"]);
        }
        if (s["errors"] != 0) fail("the service counted %lld failed checks", s["errors"]);
    }

    void stopService() {
        mService.reset();
        if (mServicePid <= 0) return;
        ::kill(mServicePid, SIGTERM);
        const int64_t deadline = nowMs() + (mOptions.callTimeout + 30) * 1000;
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(mServicePid, &status, WNOHANG)) == 0 && nowMs() < deadline) sleepMs(20);
        if (done != mServicePid) {
            fail("the service (pid %d) did not end after SIGTERM", mServicePid);
            ::kill(mServicePid, SIGKILL);
            ::waitpid(mServicePid, &status, 0);
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != soak::kExitOk) {
            fail("the service ended with %s", describeStatus(status).c_str());
        }
        mServicePid = -1;
    }

    // Every line of a child's log that reports a fault: the soak's own
    // checks, the sanitizers, a failed close of an owned descriptor (syslog
    // is copied to stderr), and any line of the runtime ("binder: ..."),
    // which logs only faults such as malformed input from a peer, but for
    // its slow-call lines: the soak's stalled peers make slow calls on purpose.
    void scanLogs() {
        static const char* const kMarkers[] = {
                "soak-error:",        "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                "WARNING: ThreadSanitizer", "runtime error:", "Could not close FD",
                "binder: ", "AddressSanitizer:DEADLYSIGNAL", "ThreadSanitizer:DEADLYSIGNAL"};
        for (const std::string& name : mLogs) {
            std::ifstream in(mDir + "/" + name);
            std::string line;
            while (std::getline(in, line)) {
                if (line.rfind("binder: slow call ", 0) == 0) continue;
                for (const char* marker : kMarkers) {
                    if (line.find(marker) == std::string::npos) continue;
                    ++mLogFaults;
                    if (mLogFaults <= 30) mFaultLines.push_back(name + ": " + line);
                    break;
                }
            }
        }
    }

    int summary() {
        soak::Counters total{};
        uint64_t longLivedErrors = 0, longLivedOk = 0;
        for (unsigned i = 0; i < mOptions.clients; ++i) {
            const soak::Counters& c = mBoard->slot[i];
            total.calls += c.calls.load();
            total.ok += c.ok.load();
            total.dead += c.dead.load();
            total.errors += c.errors.load();
            total.noSession += c.noSession.load();
            total.served += c.served.load();
            total.fdsSent += c.fdsSent.load();
            total.fdsChecked += c.fdsChecked.load();
            total.registrations += c.registrations.load();
            total.links += c.links.load();
            total.linkFires += c.linkFires.load();
            total.unlinks += c.unlinks.load();
            if (i < mOptions.longLived) {
                longLivedErrors += c.errors.load();
                longLivedOk += c.ok.load();
            }
        }
        // A long-lived client links to each incarnation of the service that
        // it finds; each link but the last ran once, and it unlinked the last.
        for (unsigned i = 0; i < mOptions.longLived; ++i) {
            const soak::Counters& c = mBoard->slot[i];
            if (c.linkFires.load() + c.unlinks.load() != c.links.load() || c.linkFires.load() > mRestarts) {
                fail("long-lived client %u made %llu links to the service, of which %llu ran and %llu "
                     "were unlinked, with %u restarts",
                     i, ull(c.links), ull(c.linkFires), ull(c.unlinks), mRestarts);
            }
        }
        const soak::Counters& svc = mBoard->slot[mOptions.clients];
        if (longLivedOk == 0 && mOptions.longLived > 0) fail("the long-lived clients made no call");
        if (longLivedErrors != 0) {
            fail("the long-lived clients counted %llu errors", static_cast<unsigned long long>(longLivedErrors));
        }
        // Every killed client and every service incarnation ends at least
        // one link, and the long-lived clients link once per incarnation
        // they saw.
        if (mRestarts > 0 && mOptions.longLived > 0 && total.linkFires.load() == 0) {
            fail("no client's link to the service ran, after %u restarts", mRestarts);
        }
        if (mKills > 0 && svc.linkFires.load() == 0) {
            fail("none of the service's links to %u killed clients ran", mKills);
        }
        const uint64_t errors = soak::localErrors().load();

        std::printf("soak: %s build, seed %llu, directory %s\n", buildName(),
                    static_cast<unsigned long long>(mOptions.seed), mDir.c_str());
        std::printf("soak: ran %.1f s: %u clients x %u threads (%u long-lived), %u client processes, "
                    "%u kills, %u service restarts\n",
                    mRunMs / 1000.0, mOptions.clients, mOptions.threads, mOptions.longLived,
                    mClientProcesses, mKills, mRestarts);
        std::printf("soak: client calls %llu: ok %llu, dead object %llu, errors %llu; round trips "
                    "without a session %llu; callbacks served %llu\n",
                    ull(total.calls), ull(total.ok), ull(total.dead), ull(total.errors),
                    ull(total.noSession), ull(total.served));
        std::printf("soak: service calls to callbacks %llu: ok %llu, dead object %llu, errors %llu; "
                    "service methods served %llu\n",
                    ull(svc.calls), ull(svc.ok), ull(svc.dead), ull(svc.errors), ull(svc.served));
        std::printf("soak: descriptors sent %llu, received and checked %llu\n",
                    ull(total.fdsSent + svc.fdsSent), ull(total.fdsChecked + svc.fdsChecked));
        std::printf("soak: death links: service made %llu, ran %llu, unlinked %llu; clients made %llu, "
                    "ran %llu, unlinked %llu\n",
                    ull(svc.links), ull(svc.linkFires), ull(svc.unlinks), ull(total.links),
                    ull(total.linkFires), ull(total.unlinks));
        std::printf("soak: last service: descriptors %lld at start, %lld at end; resident memory "
                    "%lld KiB at start, %lld KiB at end (tolerance %ld KiB); heap in use %lld KiB "
                    "at start, %lld KiB at end (tolerance %ld KiB); threads %lld, %lld\n",
                    mBaseline["fds"], value(mFinal, "fds"), mBaseline["rss_kb"],
                    value(mFinal, "rss_kb"), mOptions.rssToleranceKb, mBaseline["heap"] / 1024,
                    value(mFinal, "heap") / 1024, mOptions.heapToleranceKb, mBaseline["threads"],
                    value(mFinal, "threads"));
        for (const std::string& line : mFaultLines) std::printf("soak: fault: %s\n", line.c_str());
        if (mLogFaults > mFaultLines.size()) {
            std::printf("soak: ... %zu fault lines in all\n", mLogFaults);
        }
        const bool pass = errors == 0 && mLogFaults == 0 && !mAbort;
        std::printf("soak: %s\n", pass ? "PASS" : "FAIL");
        std::fflush(stdout);
        if (pass && !mOptions.keep) removeTree(mDir);
        return pass ? soak::kExitOk : soak::kExitFailed;
    }

    static unsigned long long ull(const std::atomic<uint64_t>& v) { return v.load(); }
    static long long value(const Stats& s, const char* key) {
        auto it = s.find(key);
        return it == s.end() ? -1 : it->second;
    }

    const Options mOptions;
    soak::Random mRandom;
    std::string mDir;
    soak::Board* mBoard = nullptr;
    std::vector<std::string> mLogs;

    int64_t mStartMs = 0;
    int64_t mRunMs = 0;
    std::vector<int64_t> mRestartAtMs;
    bool mAbort = false;

    pid_t mServicePid = -1;
    unsigned mServiceStarts = 0;
    std::shared_ptr<IAudioRemoteConnect> mService;
    Stats mBaseline;
    std::string mBaselineFds;
    Stats mFinal;

    std::vector<Slot> mSlots;
    unsigned mClientProcesses = 0;
    unsigned mKills = 0;
    unsigned mRestarts = 0;

    size_t mLogFaults = 0;
    std::vector<std::string> mFaultLines;
};

}  // namespace

int main(int argc, char** argv) {
    soak::Args args(argc, argv);
    const auto unknown = args.unknown({"seconds", "clients", "long-lived", "threads", "seed",
                                       "kill-interval-ms", "restarts", "call-timeout",
                                       "settle-seconds", "rss-tolerance-kb", "heap-tolerance-kb", "tools-dir",
                                       "emulator", "keep", "help"});
    if (args.bad() || !unknown.empty() || args.has("help")) {
        std::fprintf(stderr,
                     "usage: %s [--seconds N] [--clients N] [--long-lived N] [--threads N] [--seed N]\n"
                     "          [--kill-interval-ms N] [--restarts N] [--call-timeout SECONDS]\n"
                     "          [--settle-seconds N] [--rss-tolerance-kb N] [--heap-tolerance-kb N]\n"
                     "          [--tools-dir DIR] [--emulator \"CMD ARGS\"] [--keep]\n"
                     "--seconds defaults to $SOAK_SECONDS, else 60.\n",
                     argv[0]);
        return args.has("help") ? soak::kExitOk : soak::kExitUsage;
    }
    soak::processName() = "driver";
    Options o;
    const char* env = std::getenv("SOAK_SECONDS");
    o.seconds = args.number("seconds", env != nullptr && *env != '\0' ? std::atoll(env) : 60);
    o.clients = static_cast<unsigned>(args.number("clients", o.clients));
    o.longLived = static_cast<unsigned>(args.number("long-lived", o.longLived));
    o.threads = static_cast<unsigned>(args.number("threads", o.threads));
    o.seed = static_cast<uint64_t>(args.number("seed", static_cast<long long>(::time(nullptr))));
    o.killIntervalMs = args.number("kill-interval-ms", o.killIntervalMs);
    o.restarts = args.number("restarts", o.restarts);
    o.callTimeout = args.number("call-timeout", o.callTimeout);
    o.settleSeconds = args.number("settle-seconds", o.settleSeconds);
    o.toolsDir = args.text("tools-dir", dirOf(argv[0]));
    o.emulator = splitWords(args.text("emulator"));
    o.rssToleranceKb = static_cast<long>(args.number(
            "rss-tolerance-kb",
            o.emulator.empty() ? defaultRssToleranceKb()
                               : std::max(defaultRssToleranceKb(), kEmulatedRssToleranceKb)));
    o.heapToleranceKb = static_cast<long>(args.number("heap-tolerance-kb", o.heapToleranceKb));
    o.keep = args.has("keep");
    if (o.seconds < 1 || o.clients < 1 || o.clients > soak::kMaxSlots || o.longLived > o.clients ||
        o.threads < 1 || o.killIntervalMs < 1 || o.callTimeout < 1 || o.settleSeconds < 1) {
        std::fprintf(stderr, "%s: a setting is out of range\n", argv[0]);
        return soak::kExitUsage;
    }
    soak::Watchdog::instance().start(std::chrono::seconds(o.callTimeout));
    Driver driver(std::move(o));
    const int code = driver.run();
    std::fflush(stdout);
    // Exit without running static destructors under the runtime's threads.
    soak::checkLeaksNow();
    ::_exit(code);
}
