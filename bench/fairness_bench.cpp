// What one peer, or many, can take from the others of a service: the
// figures of the pool's fairness, of each peer's share of its threads and of
// memory on arrival (docs/reliability.md, "Shares of the process").
//
// Each benchmark runs a service in a child process, published in a socket
// directory of its own, and client processes against it:
//
//   BM_BusyClients     30 client processes call postMsg back to back for a
//                      block of 0.5 s; against 30 raw socket pairs echoing
//                      the same size in the same run, blocks interleaved.
//                      Counters: the spread of calls per client (most over
//                      fewest), the worst single call and the mean call (the
//                      block's clients times its length over its calls; the
//                      largest of the blocks), of each; and how many clients
//                      had their own worst call overlap the worst one (of the
//                      block that had it): many for a stall of the whole
//                      server, one for a single client's bad luck.
//   BM_FirstCallWhileHeld  one process holds 40 calls whose callback into
//                      it never answers; the time a new client takes to
//                      look the service up and get its first answer
//                      (capped at 5 s: a client that gets none counts 5 s).
//   BM_HeadersOnly     40 connections each send the header of a 1 MiB
//                      message, the header alone, on their primary and 16
//                      call sockets: the service's resident memory grows by
//                      (KiB), and what stays once they closed.
//
// Pin it to a few CPUs (taskset -c 0-3): the clients and the service share
// them, as on a loaded device. --benchmark_min_time=4 gives BM_BusyClients
// about four pairs of blocks; the counters give the range over them.
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnectCallback.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnectCallback.h>
#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <benchmark/benchmark.h>
#include <binder_host/service_directory.h>

#include "transport/channel.h"
#include "transport/message.h"
#include "transport/unique_fd.h"

namespace {

using aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::InfoData;
using aidl::vendor::tavix::hardware::audioremote::OptResult;
using Clock = std::chrono::steady_clock;

constexpr const char* kInstance = "fairness/default";
constexpr int kEcho = 1;
constexpr int kCallBack = 2;
constexpr int kClients = 30;
constexpr auto kBlock = std::chrono::milliseconds(500);

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fairness_bench: %s\n", what.c_str());
    std::exit(1);
}

class Service : public BnAudioRemoteConnect {
  public:
    ndk::ScopedAStatus registerSessionCallback(
            const std::shared_ptr<IAudioRemoteConnectCallback>& callback, OptResult* out) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mCallbacks[AIBinder_getCallingPid()] = callback;
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus unRegisterSessionCallback(OptResult* out) override {
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus postMsg(int32_t type, const std::string& msg, OptResult* out) override {
        if (type == kCallBack) {
            std::shared_ptr<IAudioRemoteConnectCallback> callback;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                auto it = mCallbacks.find(AIBinder_getCallingPid());
                if (it != mCallbacks.end()) callback = it->second;
            }
            OptResult ignored;
            if (callback != nullptr) callback->onMsgRecived(2, msg, &ignored);
        }
        out->code = type;
        out->message = msg;
        return ndk::ScopedAStatus::ok();
    }

  private:
    std::mutex mMutex;
    std::map<pid_t, std::shared_ptr<IAudioRemoteConnectCallback>> mCallbacks;
};

class NeverAnswers : public BnAudioRemoteConnectCallback {
  public:
    ndk::ScopedAStatus onMsgRecived(int32_t, const std::string&, OptResult*) override {
        for (;;) pause();
    }
    ndk::ScopedAStatus readStreamBuffer(InfoData*, OptResult*) override { return ndk::ScopedAStatus::ok(); }
    ndk::ScopedAStatus writeStreamBuffer(const InfoData&, OptResult*) override {
        return ndk::ScopedAStatus::ok();
    }
};

template <typename Body>
pid_t forkChild(Body body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// A socket directory of this run's own, for the service and its clients.
void useOwnSocketDirectory() {
    static std::string dir;
    if (!dir.empty()) return;
    char path[] = "/tmp/fairness-bench.XXXXXX";
    if (::mkdtemp(path) == nullptr) fail("mkdtemp");
    dir = path;
    ::setenv("BINDER_SOCKET_DIR", dir.c_str(), 1);
}

// The service, serving until stopped.
pid_t startService() {
    useOwnSocketDirectory();
    int ready[2];
    if (::pipe(ready) != 0) fail("pipe");
    const pid_t pid = forkChild([&] {
        ::close(ready[0]);
        auto service = ndk::SharedRefBase::make<Service>();
        const binder_exception_t published =
                AServiceManager_addService(service->asBinder().get(), kInstance);
        (void)!::write(ready[1], &published, sizeof published);
        ABinderProcess_joinThreadPool();
    });
    ::close(ready[1]);
    binder_exception_t published = -1;
    if (::read(ready[0], &published, sizeof published) != sizeof published || published != EX_NONE) {
        fail("the service did not start");
    }
    ::close(ready[0]);
    return pid;
}

std::shared_ptr<IAudioRemoteConnect> lookUp() {
    ndk::SpAIBinder binder(AServiceManager_waitForService(kInstance));
    return IAudioRemoteConnect::fromBinder(binder);
}

size_t residentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

// What each client of a block did, in memory the children share.
struct Tally {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<int64_t> calls[kClients];
    std::atomic<int64_t> worstNs[kClients];
    std::atomic<int64_t> worstStartNs[kClients];  // steady clock
};

Tally* sharedTally() {
    void* memory = ::mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) fail("mmap");
    return new (memory) Tally;
}

struct BlockResult {
    double spread;   // most calls of a client over fewest
    double worstMs;  // the slowest single call of any client
    double meanMs;   // the block's length times the clients over the calls of all
    int shared;      // clients whose own worst call overlapped the block's worst
};

BlockResult resultOf(const Tally& tally) {
    int64_t most = 0, fewest = INT64_MAX, worst = 0, all = 0;
    int worstClient = 0;
    for (int i = 0; i < kClients; ++i) {
        all += tally.calls[i].load();
        most = std::max<int64_t>(most, tally.calls[i].load());
        fewest = std::min<int64_t>(fewest, tally.calls[i].load());
        if (tally.worstNs[i].load() > worst) {
            worst = tally.worstNs[i].load();
            worstClient = i;
        }
    }
    // A stall of the whole server shows as many clients' worst calls at
    // once; one client's bad luck as one.
    const int64_t from = tally.worstStartNs[worstClient].load();
    int shared = 0;
    for (int i = 0; i < kClients; ++i) {
        const int64_t start = tally.worstStartNs[i].load();
        const int64_t end = start + tally.worstNs[i].load();
        if (start < from + worst && end > from) ++shared;
    }
    const double blockMs = std::chrono::duration<double, std::milli>(kBlock).count();
    return {fewest > 0 ? static_cast<double>(most) / fewest : 1e9, worst / 1e6,
            all > 0 ? blockMs * kClients / all : 1e9, shared};
}

// Runs `call` in each of kClients children for one block; `setUp` runs in
// each child first and returns the per-call function.
template <typename SetUp>
BlockResult runBlock(SetUp setUp) {
    Tally* tally = sharedTally();
    std::vector<pid_t> children;
    for (int i = 0; i < kClients; ++i) {
        children.push_back(forkChild([&, i] {
            auto call = setUp(i);
            call();  // a warm-up: the connection's call socket is made here
            ++tally->ready;
            while (!tally->go.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
            int64_t n = 0, worst = 0, worstStart = 0;
            while (!tally->stop.load()) {
                const auto start = Clock::now();
                if (!call()) break;
                const int64_t took = (Clock::now() - start).count();
                if (took > worst) {
                    worst = took;
                    worstStart = start.time_since_epoch().count();
                }
                ++n;
            }
            tally->calls[i] = n;
            tally->worstNs[i] = worst;
            tally->worstStartNs[i] = worstStart;
        }));
    }
    while (tally->ready.load() < kClients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    tally->go = true;
    std::this_thread::sleep_for(kBlock);
    tally->stop = true;
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    const BlockResult result = resultOf(*tally);
    ::munmap(tally, sizeof(Tally));
    return result;
}

void BM_BusyClients(benchmark::State& state) {
    const pid_t service = startService();
    // The raw baseline: one echo child per pair, the same bytes each way.
    std::vector<int> ends(kClients);
    std::vector<pid_t> echoes;
    for (int i = 0; i < kClients; ++i) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
        echoes.push_back(forkChild([&] {
            ::close(pair[0]);
            char buffer[128];
            for (;;) {
                const ssize_t n = ::read(pair[1], buffer, sizeof buffer);
                if (n <= 0 || ::write(pair[1], buffer, static_cast<size_t>(n)) != n) return;
            }
        }));
        ::close(pair[1]);
        ends[i] = pair[0];
    }
    std::vector<BlockResult> binder, raw;
    for (auto _ : state) {
        binder.push_back(runBlock([](int) {
            std::shared_ptr<IAudioRemoteConnect> proxy = lookUp();
            if (proxy == nullptr) fail("no service");
            return [proxy] {
                OptResult out;
                return proxy->postMsg(kEcho, "volume=42", &out).isOk();
            };
        }));
        raw.push_back(runBlock([&ends](int i) {
            const int fd = ends[i];
            return [fd] {
                char buffer[96] = {};
                return ::write(fd, buffer, sizeof buffer) == sizeof buffer &&
                       ::read(fd, buffer, sizeof buffer) > 0;
            };
        }));
    }
    auto range = [](const std::vector<BlockResult>& r, double BlockResult::*field, bool max) {
        double v = max ? 0 : 1e18;
        for (const BlockResult& b : r) v = max ? std::max(v, b.*field) : std::min(v, b.*field);
        return v;
    };
    state.counters["spread_binder_min"] = range(binder, &BlockResult::spread, false);
    state.counters["spread_binder_max"] = range(binder, &BlockResult::spread, true);
    state.counters["spread_raw_min"] = range(raw, &BlockResult::spread, false);
    state.counters["spread_raw_max"] = range(raw, &BlockResult::spread, true);
    state.counters["worst_ms_binder"] = range(binder, &BlockResult::worstMs, true);
    state.counters["worst_ms_raw"] = range(raw, &BlockResult::worstMs, true);
    state.counters["mean_ms_binder"] = range(binder, &BlockResult::meanMs, true);
    state.counters["mean_ms_raw"] = range(raw, &BlockResult::meanMs, true);
    // Of the block with the worst call: how many clients it held up.
    auto sharedOfWorst = [](const std::vector<BlockResult>& r) {
        const BlockResult* w = &r.front();
        for (const BlockResult& b : r) w = b.worstMs > w->worstMs ? &b : w;
        return static_cast<double>(w->shared);
    };
    state.counters["worst_shared_binder"] = sharedOfWorst(binder);
    state.counters["worst_shared_raw"] = sharedOfWorst(raw);
    for (int fd : ends) ::close(fd);
    for (pid_t pid : echoes) stop(pid);
    stop(service);
}
BENCHMARK(BM_BusyClients)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FirstCallWhileHeld(benchmark::State& state) {
    const pid_t service = startService();
    const pid_t holder = forkChild([] {
        std::shared_ptr<IAudioRemoteConnect> proxy = lookUp();
        if (proxy == nullptr) fail("no service");
        OptResult out;
        proxy->registerSessionCallback(ndk::SharedRefBase::make<NeverAnswers>(), &out);
        for (int i = 0; i < 40; ++i) {
            std::thread([proxy] {
                OptResult held;
                proxy->postMsg(kCallBack, "hold", &held);
            }).detach();
        }
        for (;;) pause();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the calls are held
    double worst = 0;
    for (auto _ : state) {
        // A fresh process each time: a new client, its lookup and first call.
        int out[2];
        if (::pipe(out) != 0) fail("pipe");
        const auto start = Clock::now();
        const pid_t client = forkChild([&] {
            std::shared_ptr<IAudioRemoteConnect> proxy = lookUp();
            OptResult result;
            const char ok = proxy != nullptr && proxy->postMsg(kEcho, "first", &result).isOk();
            (void)!::write(out[1], &ok, 1);
        });
        ::close(out[1]);
        pollfd p{out[0], POLLIN, 0};
        const bool answered = ::poll(&p, 1, 5000) > 0;
        const double ms = answered ? std::chrono::duration<double, std::milli>(Clock::now() - start).count()
                                   : 5000;
        stop(client);
        ::close(out[0]);
        state.SetIterationTime(ms / 1000);
        worst = std::max(worst, ms);
    }
    state.counters["worst_ms"] = worst;
    stop(holder);
    stop(service);
}
BENCHMARK(BM_FirstCallWhileHeld)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_HeadersOnly(benchmark::State& state) {
    constexpr int kConnections = 40;
    constexpr int kCallSockets = 16;
    const pid_t service = startService();
    std::string path = std::string(std::getenv("BINDER_SOCKET_DIR")) + "/" +
                       binder_host::socketFileName(kInstance);
    binder_host::MessageHeader h;
    h.type = binder_host::MessageType::kTransaction;
    h.id = 1;
    h.code = 1;
    h.payloadSize = h.dataSize = (1u << 20) - 64;
    uint8_t header[binder_host::kHeaderSize];
    binder_host::encodeHeader(h, header);
    double grewKb = 0, leftKb = 0;
    // Found once, by a child: this process keeps no connection that later
    // children would inherit.
    ::waitpid(forkChild([] { lookUp(); }), nullptr, 0);
    for (auto _ : state) {
        const size_t before = residentKb(service);
        std::vector<binder_host::UniqueFd> sockets;
        for (int c = 0; c < kConnections; ++c) {
            binder_host::UniqueFd primary(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            if (::connect(primary.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                fail("connect");
            }
            for (int s = 0; s < kCallSockets; ++s) {
                int pair[2];
                if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
                binder_host::MessageHeader offer;
                offer.type = binder_host::MessageType::kSocket;
                offer.fdCount = 1;
                uint8_t bytes[binder_host::kHeaderSize];
                binder_host::encodeHeader(offer, bytes);
                iovec piece{bytes, sizeof bytes};
                binder_host::sendAllWithDescriptors(primary.get(), &piece, 1, &pair[1], 1);
                ::close(pair[1]);
                iovec head{header, sizeof header};
                binder_host::sendAllWithDescriptors(pair[0], &head, 1, nullptr, 0);
                sockets.emplace_back(pair[0]);
            }
            iovec head{header, sizeof header};
            binder_host::sendAllWithDescriptors(primary.get(), &head, 1, nullptr, 0);
            sockets.push_back(std::move(primary));
        }
        size_t peak = before, last = 0;
        for (int i = 0; i < 40 && peak != last; ++i) {
            last = peak;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            peak = std::max(peak, residentKb(service));
        }
        sockets.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        grewKb = std::max(grewKb, static_cast<double>(peak - before));
        leftKb = std::max(leftKb, static_cast<double>(residentKb(service)) - before);
    }
    state.counters["grew_kib"] = grewKb;
    state.counters["left_kib"] = leftKb;
    stop(service);
}
BENCHMARK(BM_HeadersOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
