// Latency of the calls an audio client makes (docs/performance.md,
// "Latency"), next to baselines measured in the same run:
//
//   BM_Periodic/period_ms:P   one postMsg every P ms (2, 10, 20), against a
//                             raw ping-pong of the same message sizes every
//                             P ms, the two half a period apart; system calls
//                             and heap allocations per call of each side,
//                             counted at start-up
//   BM_Spin/spin_us:S         back-to-back postMsg with the spin before
//                             blocking (BINDER_SPIN_US) at S µs on both
//                             sides, in blocks interleaved with the same
//                             calls without it and with blocking raw
//                             exchanges; CPU time per call of both processes
//   BM_Priority/inherit:I     a SCHED_FIFO 10 caller (root only), back-to-
//                             back postMsg, in blocks with and without a
//                             CPU hog on the service's CPU; p99.9 and max of
//                             each, to an object that inherits realtime
//                             priority (I = 1) or one set not to (I = 0)
//
// The client runs on the first CPU the program may use; the service, the
// raw echo and the hog share the second (all on one when there is only
// one: run it under `taskset -c N` for the one-CPU figures).
#include <fcntl.h>
#include <linux/perf_event.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnect.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder_platform.h>
#include <benchmark/benchmark.h>

#include "transport/channel.h"
#include "transport/limits.h"
#include "transport/session.h"
#include "support/minimal_service.h"
#include "support/usage_counters.h"

namespace {

using aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::OptResult;
using binder_host::Session;
using binder_host::UniqueFd;
using Clock = std::chrono::steady_clock;

// The sizes of postMsg(7, "volume=42")'s two messages on the wire
// (transport_bench prints them from a tap of a real call).
constexpr size_t kRequestBytes = 124;
constexpr size_t kReplyBytes = 68;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "latency_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// --- system calls and allocations ---------------------------------------------------------

bench::SyscallCounter gSyscalls;

struct Usage {
    int64_t syscalls;
    uint64_t allocations;
};
Usage usageNow() { return {gSyscalls.read(), bench::allocationCount()}; }

// A child's control line: the parent writes a request, the child answers
// with its Usage (from a thread of its own, 2 system calls per request).
// '?' asks; 'x' stops counting; 'S' with a uint32 sets the spin budget.
struct Control {
    int request[2];
    int answer[2];
};
Control makeControl() {
    Control c;
    if (::pipe2(c.request, O_CLOEXEC) != 0 || ::pipe2(c.answer, O_CLOEXEC) != 0) fail("pipe2");
    return c;
}
void answerControl(const Control& c) {
    std::thread([c] {
        char op;
        while (::read(c.request[0], &op, 1) == 1) {
            if (op == 'x') gSyscalls.close();
            uint32_t spin = 0;
            if (op == 'S' && ::read(c.request[0], &spin, sizeof spin) == sizeof spin) {
                binder_host::setSpinMicrosForTesting(spin);
            }
            const Usage u = usageNow();
            if (::write(c.answer[1], &u, sizeof u) != sizeof u) return;
        }
    }).detach();
}
Usage ask(const Control& c, char op = '?', uint32_t spin = 0) {
    char request[1 + sizeof spin];
    request[0] = op;
    std::memcpy(request + 1, &spin, sizeof spin);
    const size_t n = op == 'S' ? sizeof request : 1;
    if (::write(c.request[1], request, n) != static_cast<ssize_t>(n)) fail("control request");
    Usage u{};
    if (::read(c.answer[0], &u, sizeof u) != sizeof u) fail("control answer");
    return u;
}

// --- the processes ----------------------------------------------------------------------------

using Service = bench::MinimalService;

void callPostMsg(IAudioRemoteConnect& service) {
    OptResult result;
    if (!service.postMsg(7, "volume=42", &result).isOk() || result.code != 7)
        fail("postMsg failed");
}

bool receiveAll(int socket, uint8_t* data, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(socket, data + got, n - got, 0);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;  // a receive timeout
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}
void sendAll(int socket, const uint8_t* data, size_t n) {
    if (::send(socket, data, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) fail("send");
}

// A raw ping-pong of postMsg's sizes: blocking send and receive each side.
// With LATENCY_RAW_LINGER_MS set, the echo waits with that receive timeout
// (and waits again when it passes), as the runtime's serving thread does: to
// tell the cost of the armed timeout from the rest.
void rawEcho(int socket) {
    if (const char* ms = std::getenv("LATENCY_RAW_LINGER_MS")) {
        const long linger = std::strtol(ms, nullptr, 10);
        const timeval t{linger / 1000, (linger % 1000) * 1000};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    }
    uint8_t buffer[kRequestBytes];
    while (receiveAll(socket, buffer, kRequestBytes)) sendAll(socket, buffer, kReplyBytes);
}
void rawExchange(int socket) {
    static uint8_t buffer[kRequestBytes];
    sendAll(socket, buffer, kRequestBytes);
    if (!receiveAll(socket, buffer, kReplyBytes)) fail("raw echo ended");
}

cpu_set_t gClientCpu;
cpu_set_t gServerCpu;

void chooseCpus() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) fail("sched_getaffinity");
    CPU_ZERO(&gClientCpu);
    CPU_ZERO(&gServerCpu);
    int found = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, found == 0 ? &gClientCpu : &gServerCpu);
        ++found;
    }
    if (found == 1) gServerCpu = gClientCpu;
}

int cpuOf(const cpu_set_t& set) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) return cpu;
    }
    return -1;
}

struct World {
    std::shared_ptr<Session> inheriting;  // to an object that inherits realtime priority
    std::shared_ptr<Session> notInheriting;
    std::shared_ptr<IAudioRemoteConnect> service;
    std::shared_ptr<IAudioRemoteConnect> serviceNoRt;
    int raw = -1;
    pid_t servicePid = -1;
    pid_t rawPid = -1;
    pid_t hogPid = -1;
    std::atomic<int>* hogRuns = nullptr;  // shared with the hog
    int hogGo[2] = {-1, -1};              // a byte lets a waiting hog run
    Control serviceControl;
    Control rawControl;
    struct Costs {
        double clientSyscalls = -1, serviceSyscalls = -1, clientAllocs = 0, serviceAllocs = 0;
    };
    Costs periodic[3], rawPeriodic[3];  // 2, 10, 20 ms
};
World gWorld;

template <typename Body>
pid_t forkPinned(Body body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid > 0) return pid;
    if (sched_setaffinity(0, sizeof gServerCpu, &gServerCpu) != 0) fail("sched_setaffinity");
    body();
    ::_exit(0);
}

void sleepUntil(Clock::time_point t) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

constexpr int kPeriodsMs[3] = {2, 10, 20};

// System calls and allocations per call, `calls` periodic calls after a
// warm-up, for one side pair.
template <typename Call>
World::Costs countPeriodic(const Control& peer, int periodMs, Call call, int calls = 20) {
    auto next = Clock::now();
    const auto period = std::chrono::milliseconds(periodMs);
    for (int i = 0; i < 5; ++i) {
        sleepUntil(next += period);
        call();
    }
    const Usage c0 = usageNow();
    const Usage s0 = ask(peer);
    for (int i = 0; i < calls; ++i) {
        sleepUntil(next += period);
        call();
    }
    const Usage s1 = ask(peer);
    const Usage c1 = usageNow();
    World::Costs costs;
    if (c0.syscalls >= 0 && s0.syscalls >= 0) {
        // Less the counting (our read of the counter, the ask's write and
        // read, twice; the peer's answer and next read) and the client's
        // sleep until each call (one clock_nanosleep).
        costs.clientSyscalls = static_cast<double>(c1.syscalls - c0.syscalls - 5 - calls) / calls;
        costs.serviceSyscalls = static_cast<double>(s1.syscalls - s0.syscalls - 2) / calls;
    }
    costs.clientAllocs = static_cast<double>(c1.allocations - c0.allocations) / calls;
    costs.serviceAllocs = static_cast<double>(s1.allocations - s0.allocations) / calls;
    return costs;
}

void setUp() {
    chooseCpus();
    int service[2], serviceNoRt[2], raw[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, service) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, serviceNoRt) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, raw) != 0) {
        fail("socketpair");
    }
    World& w = gWorld;
    w.serviceControl = makeControl();
    w.rawControl = makeControl();
    w.rawPid = forkPinned([&] {
        for (int fd : {raw[0], service[0], service[1], serviceNoRt[0], serviceNoRt[1]}) ::close(fd);
        gSyscalls.open();
        answerControl(w.rawControl);
        rawEcho(raw[1]);
    });
    ::close(raw[1]);
    w.servicePid = forkPinned([&] {
        ::close(service[0]);
        ::close(serviceNoRt[0]);
        ::close(raw[0]);
        gSyscalls.open();
        answerControl(w.serviceControl);
        auto object = ndk::SharedRefBase::make<Service>();
        auto objectNoRt = ndk::SharedRefBase::make<Service>();
        AIBinder_setInheritRt(objectNoRt->asBinder().get(), false);
        auto a = Session::create(UniqueFd(service[1]), object->asBinder().get(),
                                 Session::Side::kAccepted);
        auto b = Session::create(UniqueFd(serviceNoRt[1]), objectNoRt->asBinder().get(),
                                 Session::Side::kAccepted);
        while (a->alive() || b->alive()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    ::close(service[1]);
    ::close(serviceNoRt[1]);
    // A hog of the service's CPU: it spins while the shared flag is set and
    // waits in a read of its pipe otherwise (not stopped by a signal: a
    // stopped process is sent SIGHUP when its process group is orphaned).
    void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) fail("mmap");
    w.hogRuns = new (shared) std::atomic<int>(0);
    if (::pipe2(w.hogGo, O_CLOEXEC) != 0) fail("pipe2");
    w.hogPid = forkPinned([&] {
        for (int fd : {raw[0], service[0], serviceNoRt[0], w.hogGo[1]}) ::close(fd);
        for (;;) {
            if (w.hogRuns->load(std::memory_order_relaxed) == 0) {
                char go;
                if (::read(w.hogGo[0], &go, 1) != 1) ::_exit(0);
                continue;
            }
            for (volatile int i = 0; i < 10000; i = i + 1) {
            }
        }
    });
    ::close(w.hogGo[0]);
    if (sched_setaffinity(0, sizeof gClientCpu, &gClientCpu) != 0) fail("sched_setaffinity");
    gSyscalls.open();
    w.raw = raw[0];
    w.inheriting = Session::create(UniqueFd(service[0]), nullptr, Session::Side::kConnected);
    w.notInheriting = Session::create(UniqueFd(serviceNoRt[0]), nullptr, Session::Side::kConnected);
    w.service = IAudioRemoteConnect::fromBinder(ndk::SpAIBinder(w.inheriting->rootProxy()));
    w.serviceNoRt = IAudioRemoteConnect::fromBinder(ndk::SpAIBinder(w.notInheriting->rootProxy()));
    if (w.service == nullptr || w.serviceNoRt == nullptr) fail("no proxies");
    callPostMsg(*w.service);
    callPostMsg(*w.serviceNoRt);

    for (int i = 0; i < 3; ++i) {
        w.periodic[i] =
            countPeriodic(w.serviceControl, kPeriodsMs[i], [&] { callPostMsg(*w.service); });
        w.rawPeriodic[i] = countPeriodic(w.rawControl, kPeriodsMs[i], [&] { rawExchange(w.raw); });
    }
    gSyscalls.close();
    ask(w.serviceControl, 'x');
    ask(w.rawControl, 'x');

    std::fprintf(stderr, "cpus: client %d, service, raw echo and hog %d\n", cpuOf(gClientCpu),
                 cpuOf(gServerCpu));
    std::fprintf(stderr,
                 "periodic postMsg, per call: system calls client / service, "
                 "allocations client / service (raw: system calls)\n");
    for (int i = 0; i < 3; ++i) {
        std::fprintf(stderr, "  %2d ms: %.2f / %.2f, %.2f / %.2f (raw %.2f / %.2f)\n",
                     kPeriodsMs[i], w.periodic[i].clientSyscalls, w.periodic[i].serviceSyscalls,
                     w.periodic[i].clientAllocs, w.periodic[i].serviceAllocs,
                     w.rawPeriodic[i].clientSyscalls, w.rawPeriodic[i].serviceSyscalls);
    }
}

// --- benchmarks -------------------------------------------------------------------------------

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuSeconds(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU time of a call, each side: the calling thread's, and all of the
// peer process's threads' (read outside the timed part).
struct CpuSplit {
    double client = 0, peer = 0;
};
template <typename Call>
double timedCall(clockid_t peerClock, CpuSplit* cpu, Call call) {
    const double client0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const double peer0 = cpuSeconds(peerClock);
    const auto start = Clock::now();
    call();
    const double wall = seconds(Clock::now() - start);
    cpu->client += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - client0;
    cpu->peer += cpuSeconds(peerClock) - peer0;
    return wall;
}

void BM_Periodic(benchmark::State& state) {
    World& w = gWorld;
    const int index = static_cast<int>(state.range(0));
    const auto period = std::chrono::milliseconds(kPeriodsMs[index]);
    clockid_t serviceClock, rawClock;
    if (::clock_getcpuclockid(w.servicePid, &serviceClock) != 0 ||
        ::clock_getcpuclockid(w.rawPid, &rawClock) != 0) {
        fail("clock_getcpuclockid");
    }
    double binder = 0, raw = 0;
    CpuSplit binderCpu, rawCpu;
    auto next = Clock::now() + period;
    for (auto _ : state) {
        sleepUntil(next);
        binder += timedCall(serviceClock, &binderCpu, [&] { callPostMsg(*w.service); });
        // The raw ping-pong half a period later: each sees the same pause.
        sleepUntil(next + period / 2);
        raw += timedCall(rawClock, &rawCpu, [&] { rawExchange(w.raw); });
        next += period;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["period_ms"] = static_cast<double>(kPeriodsMs[index]);
    state.counters["binder_us"] = binder / n * 1e6;
    state.counters["raw_us"] = raw / n * 1e6;
    state.counters["ratio"] = binder / raw;
    // Where the time goes: each side's CPU time per call (the peer's is
    // every thread's of its process, so it holds whatever else they run).
    state.counters["client_cpu_us"] = binderCpu.client / n * 1e6;
    state.counters["service_cpu_us"] = binderCpu.peer / n * 1e6;
    state.counters["raw_client_cpu_us"] = rawCpu.client / n * 1e6;
    state.counters["raw_echo_cpu_us"] = rawCpu.peer / n * 1e6;
    const World::Costs& c = w.periodic[index];
    state.counters["client_syscalls"] = c.clientSyscalls;
    state.counters["service_syscalls"] = c.serviceSyscalls;
    state.counters["client_allocs"] = c.clientAllocs;
    state.counters["service_allocs"] = c.serviceAllocs;
    state.counters["raw_client_syscalls"] = w.rawPeriodic[index].clientSyscalls;
    state.counters["raw_service_syscalls"] = w.rawPeriodic[index].serviceSyscalls;
}
// Real time: an iteration is one period, so that --benchmark_min_time counts
// periods, not the calls within them.
BENCHMARK(BM_Periodic)->ArgName("period")->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

void BM_Spin(benchmark::State& state) {
    World& w = gWorld;
    const auto budget = static_cast<uint32_t>(state.range(0));
    clockid_t serviceClock;
    if (::clock_getcpuclockid(w.servicePid, &serviceClock) != 0) fail("clock_getcpuclockid");
    constexpr int64_t kBlock = 256;
    struct Side {
        double wall = 0, cpu = 0;
        int64_t calls = 0;
    } spin, block, raw;
    auto runBlock = [&](Side& side, uint32_t micros, bool rawCalls) {
        binder_host::setSpinMicrosForTesting(micros);
        ask(w.serviceControl, 'S', micros);
        const double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) + cpuSeconds(serviceClock);
        const auto start = Clock::now();
        for (int64_t i = 0; i < kBlock; ++i) {
            if (rawCalls) {
                rawExchange(w.raw);
            } else {
                callPostMsg(*w.service);
            }
        }
        side.wall += seconds(Clock::now() - start);
        side.cpu += cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) + cpuSeconds(serviceClock) - cpu0;
        side.calls += kBlock;
    };
    for (auto _ : state) {
        // An iteration is the three blocks, so that --benchmark_min_time
        // counts all of them.
        const auto start = Clock::now();
        runBlock(spin, budget, false);
        runBlock(block, 0, false);
        runBlock(raw, 0, true);
        state.SetIterationTime(seconds(Clock::now() - start));
    }
    binder_host::setSpinMicrosForTesting(0);
    ask(w.serviceControl, 'S', 0);
    auto perCall = [](const Side& s, double v) { return v / static_cast<double>(s.calls) * 1e6; };
    state.counters["spin_us"] = perCall(spin, spin.wall);
    state.counters["block_us"] = perCall(block, block.wall);
    state.counters["raw_us"] = perCall(raw, raw.wall);
    state.counters["ratio_vs_raw"] = perCall(spin, spin.wall) / perCall(raw, raw.wall);
    state.counters["ratio_vs_block"] = perCall(spin, spin.wall) / perCall(block, block.wall);
    // Both processes' CPU time (the raw echo's is not counted: raw_cpu_us is
    // the client's share only plus nothing of the echo).
    state.counters["spin_cpu_us"] = perCall(spin, spin.cpu);
    state.counters["block_cpu_us"] = perCall(block, block.cpu);
}
BENCHMARK(BM_Spin)->ArgName("spin_us")->Arg(20)->Arg(50)->UseManualTime();

void BM_Priority(benchmark::State& state) {
    World& w = gWorld;
    const bool inherit = state.range(0) != 0;
    IAudioRemoteConnect& service = inherit ? *w.service : *w.serviceNoRt;
    sched_param param{};
    param.sched_priority = 10;
    if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) != 0) {
        state.SkipWithError("needs root (SCHED_FIFO for the caller)");
        for (auto _ : state) {
        }
        return;
    }
    clockid_t hogClock;
    if (::clock_getcpuclockid(w.hogPid, &hogClock) != 0) fail("clock_getcpuclockid");
    double hogCpu = 0, hogWall = 0;
    constexpr int64_t kBlock = 1000;
    std::vector<double> quiet, hogged;
    quiet.reserve(1 << 16);
    hogged.reserve(1 << 16);
    auto runBlock = [&](std::vector<double>& into) {
        for (int64_t i = 0; i < kBlock; ++i) {
            const auto start = Clock::now();
            callPostMsg(service);
            into.push_back(seconds(Clock::now() - start) * 1e6);
        }
    };
    for (auto _ : state) {
        const auto start = Clock::now();
        runBlock(quiet);
        state.SetIterationTime(seconds(Clock::now() - start));  // the quiet block
        w.hogRuns->store(1);
        if (::write(w.hogGo[1], "g", 1) != 1) fail("hog");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the hog has its CPU
        const double cpu0 = cpuSeconds(hogClock);
        const auto hogStart = Clock::now();
        runBlock(hogged);
        hogWall += seconds(Clock::now() - hogStart);
        hogCpu += cpuSeconds(hogClock) - cpu0;
        w.hogRuns->store(0);
    }
    param.sched_priority = 0;
    ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &param);
    auto tail = [](std::vector<double>& v, double q) {
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
    };
    const double quietP999 = tail(quiet, 0.999), hogP999 = tail(hogged, 0.999);
    state.counters["quiet_p50_us"] = tail(quiet, 0.5);
    state.counters["hog_p50_us"] = tail(hogged, 0.5);
    state.counters["quiet_p999_us"] = quietP999;
    state.counters["hog_p999_us"] = hogP999;
    state.counters["quiet_max_us"] = quiet.back();
    state.counters["hog_max_us"] = hogged.back();
    state.counters["ratio_p999"] = hogP999 / quietP999;
    // The share of its CPU the hog had while the calls ran beside it.
    state.counters["hog_cpu_share"] = hogWall > 0 ? hogCpu / hogWall : 0;
    state.counters["ratio_max"] = hogged.back() / quiet.back();
}
BENCHMARK(BM_Priority)->ArgName("inherit")->Arg(1)->Arg(0)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    setUp();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    World& w = gWorld;
    w.service.reset();
    w.serviceNoRt.reset();
    w.inheriting->close();
    w.notInheriting->close();
    ::close(w.raw);
    ::close(w.hogGo[1]);  // the hog ends
    ::close(w.serviceControl.request[1]);
    ::close(w.rawControl.request[1]);
    while (::wait(nullptr) > 0) {
    }
    return 0;
}
