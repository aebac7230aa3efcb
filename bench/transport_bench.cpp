// Cross-process cost of the transport, next to a raw Unix-socket ping-pong of
// the same bytes (docs/performance.md).
//
// A forked child serves a BnAudioRemoteConnect and a BnAudioRemoteConnectCallback
// as the roots of two connections over socketpairs; this process calls them
// through their proxies. Before the benchmarks run, one call of each kind goes
// through a wire tap that counts the bytes and descriptors each way, and two
// more children are set up to echo exactly those byte counts (and the
// descriptor) over plain socketpairs with blocking writes and reads: the raw
// baseline. Each binder benchmark alternates blocks of its calls with blocks
// of raw round trips of the same bytes and reports both and their ratio.
//
//   transport_bench                         the benchmarks
//   transport_bench --calls=KIND:N          N calls of one kind and nothing
//                                           else, for counting system calls;
//                                           KIND: postmsg, stream, raw-postmsg,
//                                           raw-stream
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnectCallback.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnectCallback.h>
#include <android/binder_auto_utils.h>
#include <benchmark/benchmark.h>

#include "transport/channel.h"
#include "transport/message.h"
#include "transport/session.h"

namespace {

using aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::InfoData;
using aidl::vendor::tavix::hardware::audioremote::OptResult;
using binder_host::Session;
using binder_host::UniqueFd;

constexpr int32_t kMsgType = 7;
const std::string kMsg = "volume=42";
constexpr size_t kStreamBytes = 4096;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "transport_bench: %s\n", what.c_str());
    std::exit(1);
}

// For a failed system call: adds errno's text.
[[noreturn]] void failSys(const std::string& what) {
    fail(what + ": " + std::strerror(errno));
}

// --- the served objects ---------------------------------------------------------------------

class BenchService : public BnAudioRemoteConnect {
  public:
    ndk::ScopedAStatus registerSessionCallback(
            const std::shared_ptr<IAudioRemoteConnectCallback>&, OptResult* out) override {
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus unRegisterSessionCallback(OptResult* out) override {
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus postMsg(int32_t msgType, const std::string&, OptResult* out) override {
        out->code = msgType;
        out->message = "ok";
        return ndk::ScopedAStatus::ok();
    }
};

class BenchCallback : public BnAudioRemoteConnectCallback {
  public:
    // Fills the caller's buffer, as a stream source would; the record (with
    // its descriptor) travels back.
    ndk::ScopedAStatus readStreamBuffer(InfoData* data, OptResult* out) override {
        for (size_t i = 0; i < data->buffer.size(); i += 64) {
            data->buffer[i] = static_cast<int8_t>(i);
        }
        ++data->value;
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus writeStreamBuffer(const InfoData&, OptResult* out) override {
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus onMsgRecived(int32_t, const std::string&, OptResult* out) override {
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
};

// --- socket helpers -------------------------------------------------------------------------

struct Pair {
    int a = -1;  // this process's end
    int b = -1;  // the child's end
};

Pair makePair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) failSys("socketpair");
    return {fds[0], fds[1]};
}

// Sends `n` bytes, the descriptor `fd` (if not negative) with the first.
void sendAll(int socket, const uint8_t* data, size_t n, int fd) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    while (n > 0) {
        iovec iov{const_cast<uint8_t*>(data), n};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (fd >= 0) {
            std::memset(control, 0, sizeof control);
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
        }
        const ssize_t sent = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) failSys("sendmsg");
        fd = -1;
        data += sent;
        n -= static_cast<size_t>(sent);
    }
}

// Receives exactly `n` bytes; returns the descriptor that came with them, or
// -1. False on end of file before the first byte.
bool receiveAll(int socket, uint8_t* data, size_t n, int* fd) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    *fd = -1;
    size_t got = 0;
    while (got < n) {
        iovec iov{data + got, n - got};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t r = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) failSys("recvmsg");
        if (r == 0) {
            if (got == 0) return false;
            fail("short message");
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                std::memcpy(fd, CMSG_DATA(c), sizeof(int));
            }
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

// --- children -------------------------------------------------------------------------------

// Forks a child that runs `body` with only `keep` of `all` open, then exits.
template <typename Body>
void forkChild(const std::vector<int>& all, const std::vector<int>& keep, Body body) {
    const pid_t pid = ::fork();
    if (pid < 0) failSys("fork");
    if (pid > 0) return;
    for (int fd : all) {
        bool kept = false;
        for (int k : keep) kept = kept || k == fd;
        if (!kept) ::close(fd);
    }
    body();
    ::_exit(0);
}

// The raw echo: a 12-byte set-up (request bytes, reply bytes, whether a
// descriptor travels), then blocking read of a request, write of a reply,
// until end of file. A received descriptor goes back with the reply.
void rawEcho(int socket) {
    uint32_t config[3];
    int fd = -1;
    if (!receiveAll(socket, reinterpret_cast<uint8_t*>(config), sizeof config, &fd)) return;
    std::vector<uint8_t> request(config[0]);
    std::vector<uint8_t> reply(config[1], 0x5a);
    while (receiveAll(socket, request.data(), request.size(), &fd)) {
        sendAll(socket, reply.data(), reply.size(), fd);
        if (fd >= 0) ::close(fd);
    }
}

void serveBinders(const std::vector<int>& serviceSockets, const std::vector<int>& callbackSockets) {
    auto service = ndk::SharedRefBase::make<BenchService>();
    auto callback = ndk::SharedRefBase::make<BenchCallback>();
    ndk::SpAIBinder serviceBinder = service->asBinder();
    ndk::SpAIBinder callbackBinder = callback->asBinder();
    std::vector<std::shared_ptr<Session>> connections;
    for (int fd : serviceSockets) {
        connections.push_back(
                Session::create(UniqueFd(fd), serviceBinder.get(), Session::Side::kAccepted));
    }
    for (int fd : callbackSockets) {
        connections.push_back(
                Session::create(UniqueFd(fd), callbackBinder.get(), Session::Side::kAccepted));
    }
    for (;;) {
        bool any = false;
        for (auto& c : connections) any = any || c->alive();
        if (!any) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// --- the wire tap ---------------------------------------------------------------------------

// Relays between two sockets, counting bytes and descriptors each way, so that
// the raw baseline can carry what a binder call really puts on the wire.
class WireTap {
  public:
    struct Counts {
        std::atomic<uint64_t> bytes{0};
        std::atomic<uint64_t> fds{0};
    };

    WireTap(int near, int far) : mNear(near), mFar(far) {
        mThreads.emplace_back([this] { forward(mNear, mFar, &mOut); });
        mThreads.emplace_back([this] { forward(mFar, mNear, &mIn); });
    }
    // Call once the connection on the near side's peer has closed.
    ~WireTap() {
        for (auto& t : mThreads) t.join();
        ::close(mNear);
        ::close(mFar);
    }
    void reset() {
        for (Counts* c : {&mOut, &mIn}) c->bytes = 0, c->fds = 0;
    }
    const Counts& out() const { return mOut; }  // towards the server
    const Counts& in() const { return mIn; }    // back from it

  private:
    static void forward(int from, int to, Counts* counts) {
        std::vector<uint8_t> buffer(1 << 20);
        constexpr size_t kMaxFds = 253;
        alignas(cmsghdr) char control[CMSG_SPACE(kMaxFds * sizeof(int))];
        for (;;) {
            iovec iov{buffer.data(), buffer.size()};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(from, &msg, MSG_CMSG_CLOEXEC);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::vector<int> fds;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    fds.push_back(fd);
                }
            }
            counts->bytes += static_cast<uint64_t>(n);
            counts->fds += fds.size();
            // The server-side transport takes at most one message's worth of
            // descriptors per read, and a call here carries at most one.
            if (fds.size() > 1) fail("more than one descriptor in one read");
            sendAll(to, buffer.data(), static_cast<size_t>(n), fds.empty() ? -1 : fds[0]);
            for (int fd : fds) ::close(fd);
        }
        ::shutdown(to, SHUT_WR);
    }

    const int mNear;
    const int mFar;
    Counts mOut;
    Counts mIn;
    std::vector<std::thread> mThreads;
};

// --- the raw channel ------------------------------------------------------------------------

struct WireSize {
    uint64_t requestBytes = 0;
    uint64_t replyBytes = 0;
    uint64_t requestFds = 0;
    uint64_t replyFds = 0;
};

class RawChannel {
  public:
    RawChannel() = default;
    void open(int socket, const WireSize& size, int fd) {
        mSocket = socket;
        mRequest.assign(size.requestBytes, 0xa5);
        mReply.resize(size.replyBytes);
        mFd = size.requestFds > 0 ? fd : -1;
        const uint32_t config[3] = {static_cast<uint32_t>(size.requestBytes),
                                    static_cast<uint32_t>(size.replyBytes),
                                    static_cast<uint32_t>(size.requestFds)};
        sendAll(mSocket, reinterpret_cast<const uint8_t*>(config), sizeof config, -1);
    }
    void close() {
        ::close(mSocket);
        mSocket = -1;
    }
    void roundTrip() {
        sendAll(mSocket, mRequest.data(), mRequest.size(), mFd);
        int received = -1;
        if (!receiveAll(mSocket, mReply.data(), mReply.size(), &received)) fail("raw echo ended");
        if (received >= 0) ::close(received);
    }

  private:
    int mSocket = -1;
    int mFd = -1;
    std::vector<uint8_t> mRequest;
    std::vector<uint8_t> mReply;
};

// --- the set-up -----------------------------------------------------------------------------

InfoData makeStreamData(int fd) {
    InfoData data;
    data.tag = "pcm";
    data.value = 0;
    data.buffer.assign(kStreamBytes, 0);
    data.handle.fds.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    return data;
}

void callPostMsg(IAudioRemoteConnect& service) {
    OptResult result;
    if (!service.postMsg(kMsgType, kMsg, &result).isOk() || result.code != kMsgType) {
        fail("postMsg failed");
    }
}

void callReadStreamBuffer(IAudioRemoteConnectCallback& callback, InfoData* data) {
    OptResult result;
    if (!callback.readStreamBuffer(data, &result).isOk() || data->buffer.size() != kStreamBytes ||
        data->handle.fds.size() != 1) {
        fail("readStreamBuffer failed");
    }
}

struct World {
    std::shared_ptr<IAudioRemoteConnect> service;
    std::shared_ptr<IAudioRemoteConnectCallback> callback;
    InfoData streamData;  // used by one thread at a time
    int streamFd = -1;    // the descriptor the stream calls carry
    WireSize postMsgSize;
    WireSize streamSize;
    RawChannel rawPostMsg;
    RawChannel rawStream;
    std::shared_ptr<Session> serviceConnection;
    std::shared_ptr<Session> callbackConnection;
};

World* gWorld = nullptr;

void setUp() {
    static World world;
    gWorld = &world;

    // Every socket first, then the children, so that each child closes the
    // ends that are not its own.
    const Pair rawSmall = makePair();
    const Pair rawStream = makePair();
    const Pair service = makePair();
    const Pair callback = makePair();
    const Pair serviceTap = makePair();
    const Pair callbackTap = makePair();
    const std::vector<int> all = {rawSmall.a,   rawSmall.b,   rawStream.a,   rawStream.b,
                                  service.a,    service.b,    callback.a,    callback.b,
                                  serviceTap.a, serviceTap.b, callbackTap.a, callbackTap.b};
    forkChild(all, {rawSmall.b}, [&] { rawEcho(rawSmall.b); });
    forkChild(all, {rawStream.b}, [&] { rawEcho(rawStream.b); });
    forkChild(all, {service.b, callback.b, serviceTap.b, callbackTap.b}, [&] {
        serveBinders({service.b, serviceTap.b}, {callback.b, callbackTap.b});
    });
    for (int fd : {rawSmall.b, rawStream.b, service.b, callback.b, serviceTap.b, callbackTap.b}) {
        ::close(fd);
    }

    world.streamFd = ::memfd_create("transport_bench", MFD_CLOEXEC);
    if (world.streamFd < 0) failSys("memfd_create");

    // The real wire sizes, through a tap on a call socket: the client side
    // gets one end of a socketpair as its call socket, the service the end
    // of another (offered on the primary, as a client does), and the tap
    // relays between the two.
    auto tapped = [](int primary, auto call) {
        const Pair clientCall = makePair();
        const Pair serviceCall = makePair();
        binder_host::MessageHeader offer;
        offer.type = binder_host::MessageType::kSocket;
        offer.fdCount = 1;
        uint8_t header[binder_host::kHeaderSize];
        binder_host::encodeHeader(offer, header);
        iovec piece{header, sizeof header};
        if (!binder_host::sendAllWithDescriptors(primary, &piece, 1, &serviceCall.b, 1)) {
            failSys("offer");
        }
        ::close(serviceCall.b);
        WireSize size;
        auto tap = std::make_unique<WireTap>(clientCall.b, serviceCall.a);
        auto connection = Session::create(UniqueFd(primary), nullptr, Session::Side::kConnected);
        if (!connection->addCallSocketForTesting(UniqueFd(clientCall.a))) fail("no call socket");
        {
            ndk::SpAIBinder root(connection->rootProxy());
            call(root);  // settles the proxy's one-time queries
            tap->reset();
            call(root);
            size.requestBytes = tap->out().bytes;
            size.requestFds = tap->out().fds;
            size.replyBytes = tap->in().bytes;
            size.replyFds = tap->in().fds;
        }
        connection->close();
        connection.reset();
        tap.reset();
        return size;
    };
    world.postMsgSize = tapped(serviceTap.a, [](const ndk::SpAIBinder& root) {
        auto proxy = IAudioRemoteConnect::fromBinder(root);
        if (proxy == nullptr) fail("no service proxy");
        callPostMsg(*proxy);
    });
    world.streamSize = tapped(callbackTap.a, [&](const ndk::SpAIBinder& root) {
        auto proxy = IAudioRemoteConnectCallback::fromBinder(root);
        if (proxy == nullptr) fail("no callback proxy");
        InfoData data = makeStreamData(world.streamFd);
        callReadStreamBuffer(*proxy, &data);
    });

    // The raw echo sends back the descriptor it received, so it can only
    // mirror a call that carries as many each way.
    const WireSize& post = world.postMsgSize;
    const WireSize& stream = world.streamSize;
    if (stream.requestFds != stream.replyFds || post.requestFds != 0 || post.replyFds != 0) {
        fail("descriptor counts the raw echo cannot mirror");
    }
    world.rawPostMsg.open(rawSmall.a, world.postMsgSize, -1);
    world.rawStream.open(rawStream.a, world.streamSize, world.streamFd);

    world.serviceConnection =
            Session::create(UniqueFd(service.a), nullptr, Session::Side::kConnected);
    world.callbackConnection =
            Session::create(UniqueFd(callback.a), nullptr, Session::Side::kConnected);
    world.service = IAudioRemoteConnect::fromBinder(
            ndk::SpAIBinder(world.serviceConnection->rootProxy()));
    world.callback = IAudioRemoteConnectCallback::fromBinder(
            ndk::SpAIBinder(world.callbackConnection->rootProxy()));
    if (world.service == nullptr || world.callback == nullptr) fail("no proxies");
    world.streamData = makeStreamData(world.streamFd);
    callPostMsg(*world.service);
    callReadStreamBuffer(*world.callback, &world.streamData);
}

// --- benchmarks -----------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

void setSizeCounters(benchmark::State& state, const WireSize& size) {
    state.counters["req_bytes"] = static_cast<double>(size.requestBytes);
    state.counters["reply_bytes"] = static_cast<double>(size.replyBytes);
    state.counters["fds_each_way"] = static_cast<double>(size.requestFds);
}

// The binder calls alternate with raw round trips of the same bytes in blocks
// of kBlock calls, so that both run in a steady state and see the same
// machine (other load, frequency) over the run; the ratio compares like with
// like. The benchmark's time is the binder call's.
constexpr int64_t kBlock = 512;

template <typename BinderCall>
void compareWithRaw(benchmark::State& state, BinderCall binderCall, RawChannel& raw,
                    const WireSize& size) {
    double binderSeconds = 0;
    double rawSeconds = 0;
    int64_t rawCalls = 0;
    int64_t sinceRaw = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        binderCall();
        const double binder = std::chrono::duration<double>(Clock::now() - start).count();
        binderSeconds += binder;
        state.SetIterationTime(binder);
        if (++sinceRaw == kBlock) {
            const Clock::time_point rawStart = Clock::now();
            for (int64_t i = 0; i < kBlock; ++i) raw.roundTrip();
            rawSeconds += std::chrono::duration<double>(Clock::now() - rawStart).count();
            rawCalls += kBlock;
            sinceRaw = 0;
        }
    }
    const auto calls = static_cast<double>(state.iterations());
    if (rawCalls == 0 && calls > 0) {  // a short run: one raw block of the same length
        const Clock::time_point rawStart = Clock::now();
        for (int64_t i = 0; i < state.iterations(); ++i) raw.roundTrip();
        rawSeconds = std::chrono::duration<double>(Clock::now() - rawStart).count();
        rawCalls = state.iterations();
    }
    if (calls > 0) {
        const double binderPerCall = binderSeconds / calls;
        const double rawPerCall = rawSeconds / static_cast<double>(rawCalls);
        state.counters["binder_us"] = binderPerCall * 1e6;
        state.counters["raw_us"] = rawPerCall * 1e6;
        state.counters["ratio"] = binderPerCall / rawPerCall;
    }
    setSizeCounters(state, size);
}

void BM_PostMsgRoundTrip(benchmark::State& state) {
    World& w = *gWorld;
    compareWithRaw(state, [&] { callPostMsg(*w.service); }, w.rawPostMsg, w.postMsgSize);
}
BENCHMARK(BM_PostMsgRoundTrip)->UseManualTime();

void BM_ReadStreamBufferRoundTrip(benchmark::State& state) {
    World& w = *gWorld;
    compareWithRaw(state, [&] { callReadStreamBuffer(*w.callback, &w.streamData); }, w.rawStream,
                   w.streamSize);
}
BENCHMARK(BM_ReadStreamBufferRoundTrip)->UseManualTime();

// The raw round trips alone, as their own rows.
void BM_RawPingPong(benchmark::State& state) {
    World& w = *gWorld;
    const bool stream = state.range(0) != 0;
    RawChannel& raw = stream ? w.rawStream : w.rawPostMsg;
    for (auto _ : state) raw.roundTrip();
    setSizeCounters(state, stream ? w.streamSize : w.postMsgSize);
    state.SetLabel(stream ? "readStreamBuffer bytes" : "postMsg bytes");
}
BENCHMARK(BM_RawPingPong)->Arg(0)->Arg(1)->UseRealTime();

// Several client threads on one proxy; items_per_second is calls per second
// over all threads.
void BM_PostMsgThreads(benchmark::State& state) {
    World& w = *gWorld;
    for (auto _ : state) callPostMsg(*w.service);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostMsgThreads)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// --- fixed counts, for system call counting -------------------------------------------------

int runCalls(const std::string& request) {
    const size_t colon = request.find(':');
    if (colon == std::string::npos) {
        std::fprintf(stderr, "--calls=KIND:N\n");
        return 2;
    }
    const std::string kind = request.substr(0, colon);
    const long n = std::strtol(request.c_str() + colon + 1, nullptr, 10);
    World& w = *gWorld;
    for (long i = 0; i < n; ++i) {
        if (kind == "postmsg") {
            callPostMsg(*w.service);
        } else if (kind == "stream") {
            callReadStreamBuffer(*w.callback, &w.streamData);
        } else if (kind == "raw-postmsg") {
            w.rawPostMsg.roundTrip();
        } else if (kind == "raw-stream") {
            w.rawStream.roundTrip();
        } else {
            std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
            return 2;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string calls;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--calls=", 0) == 0) {
            calls = arg.substr(8);
        } else {
            args.push_back(argv[i]);
        }
    }
    setUp();
    const WireSize& p = gWorld->postMsgSize;
    const WireSize& s = gWorld->streamSize;
    std::fprintf(stderr,
                 "wire sizes: postMsg %llu bytes out, %llu back; readStreamBuffer %llu bytes and "
                 "%llu descriptor(s) out, %llu bytes and %llu descriptor(s) back\n",
                 static_cast<unsigned long long>(p.requestBytes),
                 static_cast<unsigned long long>(p.replyBytes),
                 static_cast<unsigned long long>(s.requestBytes),
                 static_cast<unsigned long long>(s.requestFds),
                 static_cast<unsigned long long>(s.replyBytes),
                 static_cast<unsigned long long>(s.replyFds));
    int status = 0;
    if (!calls.empty()) {
        status = runCalls(calls);
    } else {
        int count = static_cast<int>(args.size());
        benchmark::Initialize(&count, args.data());
        if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    // Ending the connections ends the children.
    gWorld->service.reset();
    gWorld->callback.reset();
    gWorld->serviceConnection->close();
    gWorld->callbackConnection->close();
    gWorld->rawPostMsg.close();
    gWorld->rawStream.close();
    while (::wait(nullptr) > 0) {
    }
    return status;
}
