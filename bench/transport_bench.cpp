// Cross-process cost of the transport, next to a raw Unix-socket ping-pong of
// the same bytes (docs/performance.md).
//
// A forked child serves a BnAudioRemoteConnect and a
// BnAudioRemoteConnectCallback as the roots of sessions over socketpairs (as a
// service's accepted connections, served by its process pool); this process
// calls them through their proxies, as a client without a thread pool does.
// Before the benchmarks run, one call of each kind goes through a wire tap on
// its call socket that records every message each way, and a second child
// echoes exactly those messages over plain socketpairs with blocking sendmsg
// and recvmsg (a descriptor travels with SCM_RIGHTS where the call carries
// one): the raw baseline. Each benchmark alternates blocks of its binder
// calls with blocks of raw exchanges of the same bytes, in one run, and
// reports both and their ratio.
//
//   BM_PostMsg              postMsg(7, "volume=42")
//   BM_ReadStreamBuffer     readStreamBuffer with 4 KiB and one descriptor
//   BM_NestedCallback       postMsg that makes the service call the caller's
//                           callback (onMsgRecived) inside the call: two
//                           exchanges each way, against two raw round trips
//   BM_Threads/threads:N    N client threads on one proxy, against N raw
//                           pairs (one per thread); calls per second of each
//
// System calls (a kernel tracepoint counter per process, where the kernel
// lets this process open one) and heap allocations (this program's own
// malloc) per round trip on each side are printed at start-up and given as
// counters.
//
//   transport_bench                         the benchmarks
//   transport_bench --calls=KIND:N          N calls of one kind and nothing
//                                           else, for counting system calls
//                                           from outside (strace -f -c);
//                                           KIND: postmsg, stream, nested,
//                                           raw-postmsg, raw-stream, raw-nested
#include <fcntl.h>
#include <linux/perf_event.h>
#include <malloc.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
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
#include "support/usage_counters.h"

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
constexpr int32_t kNestedMsgType = 8;  // the service calls the registered callback inside
const std::string kMsg = "volume=42";
constexpr size_t kStreamBytes = 4096;
constexpr int kMaxThreads = 8;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "transport_bench: %s\n", what.c_str());
    std::exit(1);
}

// For a failed system call: adds errno's text.
[[noreturn]] void failSys(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

// --- system calls and allocations ---------------------------------------------------------

bench::SyscallCounter gSyscalls;

struct Usage {
    int64_t syscalls;
    uint64_t allocations;
};

Usage usageNow() { return {gSyscalls.read(), bench::allocationCount()}; }

// A child's usage, on request: the parent writes a byte on `request`, the
// child answers with its Usage on `answer` (from a thread of its own, whose
// two system calls per request are subtracted by the caller).
struct UsageLine {
    int request[2];
    int answer[2];
};

UsageLine makeUsageLine() {
    UsageLine line;
    if (::pipe2(line.request, O_CLOEXEC) != 0 || ::pipe2(line.answer, O_CLOEXEC) != 0) {
        failSys("pipe2");
    }
    return line;
}

// A request is '?' (answer the usage) or 'x' (stop counting, answer
// zeros).
void answerUsage(const UsageLine& line) {
    std::thread([line] {
        char c;
        while (::read(line.request[0], &c, 1) == 1) {
            if (c == 'x') gSyscalls.close();
            const Usage u = usageNow();
            if (::write(line.answer[1], &u, sizeof u) != sizeof u) return;
        }
    }).detach();
}

Usage askUsage(const UsageLine& line, char request = '?') {
    if (::write(line.request[1], &request, 1) != 1) failSys("usage request");
    Usage u{};
    if (::read(line.answer[0], &u, sizeof u) != sizeof u) failSys("usage answer");
    return u;
}

// --- the served objects ---------------------------------------------------------------------

class BenchService : public BnAudioRemoteConnect {
  public:
    ndk::ScopedAStatus registerSessionCallback(
            const std::shared_ptr<IAudioRemoteConnectCallback>& callback, OptResult* out) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mCallback = callback;
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus unRegisterSessionCallback(OptResult* out) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mCallback.reset();
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus postMsg(int32_t msgType, const std::string&, OptResult* out) override {
        if (msgType == kNestedMsgType) {
            std::shared_ptr<IAudioRemoteConnectCallback> callback;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                callback = mCallback;
            }
            if (callback == nullptr) return ndk::ScopedAStatus::fromStatus(STATUS_DEAD_OBJECT);
            OptResult heard;
            ndk::ScopedAStatus status = callback->onMsgRecived(1, "tick", &heard);
            if (!status.isOk()) return status;
        }
        out->code = msgType;
        out->message = "ok";
        return ndk::ScopedAStatus::ok();
    }

  private:
    std::mutex mMutex;
    std::shared_ptr<IAudioRemoteConnectCallback> mCallback;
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

// --- sockets --------------------------------------------------------------------------------

struct Pair {
    int a = -1;  // this process's end
    int b = -1;  // the child's end
};

Pair makePair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) failSys("socketpair");
    return {fds[0], fds[1]};
}

// Sends `n` bytes with one descriptor (when `fd` is not negative) through
// the transport's channel functions.
void sendAll(int socket, const uint8_t* data, size_t n, int fd) {
    iovec piece{const_cast<uint8_t*>(data), n};
    if (!binder_host::sendAllWithDescriptors(socket, &piece, 1, &fd, fd >= 0 ? 1 : 0)) {
        failSys("sendmsg");
    }
}

// Receives exactly `n` bytes; *fd is the descriptor that came with them, or
// -1. False on end of file before the first byte.
bool receiveAll(int socket, uint8_t* data, size_t n, int* fd) {
    *fd = -1;
    size_t got = 0;
    static thread_local std::vector<UniqueFd> fds;  // reused: the baseline allocates nothing
    fds.clear();
    while (got < n) {
        const binder_host::ReceivedBytes r =
                binder_host::receiveWithDescriptors(socket, data + got, n - got, &fds, 1);
        if (r.bytes < 0) failSys("recvmsg");
        if (r.bytes == 0) {
            if (got == 0) return false;
            fail("short message");
        }
        got += static_cast<size_t>(r.bytes);
    }
    if (!fds.empty()) *fd = fds.front().release();
    return true;
}

// --- the raw baseline -----------------------------------------------------------------------

// The messages of one call as they crossed: client to service and back, in
// order (one step per round trip), each with the descriptors it carried.
struct Step {
    uint32_t request = 0;
    uint32_t reply = 0;
    uint32_t fds = 0;  // descriptors each way
};
using Script = std::vector<Step>;

// The raw echo: a script (step count, then the steps), then for each step a
// blocking read of the request and a write of the reply, until end of file.
// A received descriptor goes back with the reply.
void rawEcho(int socket) {
    uint32_t count = 0;
    int fd = -1;
    if (!receiveAll(socket, reinterpret_cast<uint8_t*>(&count), sizeof count, &fd)) return;
    Script script(count);
    if (count > 0 && !receiveAll(socket, reinterpret_cast<uint8_t*>(script.data()),
                                 count * sizeof(Step), &fd)) {
        return;
    }
    size_t largest = 0;
    for (const Step& s : script) largest = std::max<size_t>({largest, s.request, s.reply});
    std::vector<uint8_t> buffer(largest, 0x5a);
    for (;;) {
        for (const Step& s : script) {
            if (!receiveAll(socket, buffer.data(), s.request, &fd)) return;
            sendAll(socket, buffer.data(), s.reply, fd);
            if (fd >= 0) ::close(fd);
        }
    }
}

class RawChannel {
  public:
    void open(int socket, const Script& script, int fd) {
        mSocket = socket;
        mScript = script;
        size_t largest = 0;
        for (const Step& s : script) largest = std::max<size_t>({largest, s.request, s.reply});
        mBuffer.assign(largest, 0xa5);
        mFd = fd;
        const uint32_t count = static_cast<uint32_t>(script.size());
        sendAll(mSocket, reinterpret_cast<const uint8_t*>(&count), sizeof count, -1);
        sendAll(mSocket, reinterpret_cast<const uint8_t*>(script.data()),
                script.size() * sizeof(Step), -1);
    }
    void close() {
        if (mSocket >= 0) ::close(mSocket);
        mSocket = -1;
    }
    void exchange() {
        for (const Step& s : mScript) {
            sendAll(mSocket, mBuffer.data(), s.request, s.fds > 0 ? mFd : -1);
            int received = -1;
            if (!receiveAll(mSocket, mBuffer.data(), s.reply, &received)) fail("raw echo ended");
            if (received >= 0) ::close(received);
        }
    }

  private:
    int mSocket = -1;
    int mFd = -1;
    Script mScript;
    std::vector<uint8_t> mBuffer;
};

// --- the wire tap -----------------------------------------------------------------------------

// Relays one call socket between the client's end and the service's,
// message by message (each is a header and its payload), recording each
// message's size and descriptors, so that the raw baseline can carry what a
// call really puts on the wire.
class WireTap {
  public:
    struct Message {
        bool toService;
        uint32_t bytes;
        uint32_t fds;
    };

    WireTap(int client, int service) : mClient(client), mService(service) {
        mThreads.emplace_back([this] { relay(mClient, mService, true); });
        mThreads.emplace_back([this] { relay(mService, mClient, false); });
    }
    // Once the client's session is closed.
    ~WireTap() {
        for (auto& t : mThreads) t.join();
        ::close(mClient);
        ::close(mService);
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mMutex);
        mMessages.clear();
    }
    std::vector<Message> messages() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mMessages;
    }

  private:
    void relay(int from, int to, bool toService) {
        std::vector<uint8_t> buffer;
        std::vector<UniqueFd> fds;
        for (;;) {
            buffer.resize(binder_host::kHeaderSize);
            if (!readExactly(from, buffer.data(), buffer.size(), &fds)) break;
            const binder_host::MessageHeader h = binder_host::decodeHeader(buffer.data());
            buffer.resize(binder_host::kHeaderSize + h.payloadSize);
            if (!readExactly(from, buffer.data() + binder_host::kHeaderSize, h.payloadSize, &fds)) {
                break;
            }
            // Recorded before it goes on, so that a call that returned was
            // recorded whole.
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mMessages.push_back({toService, static_cast<uint32_t>(buffer.size()),
                                     static_cast<uint32_t>(fds.size())});
            }
            std::vector<int> numbers;
            for (const UniqueFd& fd : fds) numbers.push_back(fd.get());
            iovec piece{buffer.data(), buffer.size()};
            if (!binder_host::sendAllWithDescriptors(to, &piece, 1, numbers.data(), numbers.size())) {
                break;
            }
            fds.clear();
        }
        ::shutdown(to, SHUT_WR);
    }
    static bool readExactly(int fd, uint8_t* out, size_t n, std::vector<UniqueFd>* fds) {
        size_t got = 0;
        while (got < n) {
            const binder_host::ReceivedBytes r =
                    binder_host::receiveWithDescriptors(fd, out + got, n - got, fds, 253);
            if (r.bytes <= 0) return false;
            got += static_cast<size_t>(r.bytes);
        }
        return true;
    }

    const int mClient;
    const int mService;
    std::mutex mMutex;
    std::vector<Message> mMessages;
    std::vector<std::thread> mThreads;
};

// The steps of a call from what the tap saw: each message to the service
// starts a step, the next one back ends it.
Script scriptOf(const std::vector<WireTap::Message>& messages) {
    Script script;
    if (std::getenv("BENCH_DEBUG")) {
        for (const WireTap::Message& m : messages) {
            std::fprintf(stderr, "tap: %s %u bytes %u fds\n", m.toService ? "out" : "back", m.bytes, m.fds);
        }
    }
    for (const WireTap::Message& m : messages) {
        if (m.toService) {
            script.push_back({m.bytes, 0, m.fds});
        } else {
            if (script.empty() || script.back().reply != 0) fail("a message back without a request");
            script.back().reply = m.bytes;
            if (m.fds != script.back().fds) fail("descriptor counts the raw echo cannot mirror");
        }
    }
    for (const Step& s : script) {
        if (s.reply == 0) fail("a request without a reply");
    }
    return script;
}

std::string describe(const Script& script) {
    std::string text;
    for (const Step& s : script) {
        if (!text.empty()) text += ", then ";
        text += std::to_string(s.request) + " bytes out, " + std::to_string(s.reply) + " back";
        if (s.fds > 0) text += " (" + std::to_string(s.fds) + " descriptor each way)";
    }
    return text;
}

// --- the set-up -----------------------------------------------------------------------------

InfoData makeStreamData(int fd) {
    InfoData data;
    data.tag = "pcm";
    data.value = 0;
    data.buffer.assign(kStreamBytes, 0);
    data.handle.fds.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    return data;
}

void callPostMsg(IAudioRemoteConnect& service, int32_t type = kMsgType) {
    OptResult result;
    if (!service.postMsg(type, kMsg, &result).isOk() || result.code != type) fail("postMsg failed");
}

void callReadStreamBuffer(IAudioRemoteConnectCallback& callback, InfoData* data) {
    OptResult result;
    if (!callback.readStreamBuffer(data, &result).isOk() || data->buffer.size() != kStreamBytes ||
        data->handle.fds.size() != 1) {
        fail("readStreamBuffer failed");
    }
}

// One client session to the child's service (or callback) root, with its
// proxy's one-time queries settled.
struct Client {
    std::shared_ptr<Session> session;
    ndk::SpAIBinder root;
};

Client connect(int primary) {
    Client c;
    c.session = Session::create(UniqueFd(primary), nullptr, Session::Side::kConnected);
    c.root.set(c.session->rootProxy());
    return c;
}

struct Costs {
    double clientSyscalls = -1;
    double serviceSyscalls = -1;
    double clientAllocations = 0;
    double serviceAllocations = 0;
};

struct World {
    std::shared_ptr<IAudioRemoteConnect> service;
    std::shared_ptr<IAudioRemoteConnectCallback> callback;
    std::shared_ptr<BenchCallback> localCallback;  // registered for the nested calls
    InfoData streamData;  // used by one thread at a time
    int streamFd = -1;    // the descriptor the stream calls carry
    Script postMsg;
    Script stream;
    Script nested;
    RawChannel rawPostMsg;
    RawChannel rawStream;
    RawChannel rawNested;
    RawChannel rawThreads[kMaxThreads];
    Client serviceClient;
    Client callbackClient;
    UsageLine serviceUsage;  // of the binder service child
    UsageLine rawUsage;      // of the raw echo child
    Costs postMsgCosts, streamCosts, nestedCosts;
    Costs rawPostMsgCosts, rawStreamCosts, rawNestedCosts;
};

World* gWorld = nullptr;

// Where the processes run: the client (this process) on the first CPU it
// may use, the service and the raw echo on the others (when there is only
// one, everything shares it). Every wake-up of a call then crosses CPUs, for
// the binder calls and the raw baseline alike, rather than depending on
// where the scheduler happens to place two threads.
cpu_set_t gClientCpus;
cpu_set_t gServerCpus;

void chooseCpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) failSys("sched_getaffinity");
    CPU_ZERO(&gClientCpus);
    CPU_ZERO(&gServerCpus);
    int first = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        if (first < 0) {
            first = cpu;
            CPU_SET(cpu, &gClientCpus);
        } else {
            CPU_SET(cpu, &gServerCpus);
        }
    }
    if (CPU_COUNT(&gServerCpus) == 0) gServerCpus = gClientCpus;
}

std::string cpuList(const cpu_set_t& set) {
    std::string text;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) text += (text.empty() ? "" : ",") + std::to_string(cpu);
    }
    return text;
}

// Forks a child that runs `body` with only `keep` of `all` open, then exits.
template <typename Body>
void forkChild(const std::vector<int>& all, const std::vector<int>& keep, Body body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) failSys("fork");
    if (pid > 0) return;
    if (sched_setaffinity(0, sizeof gServerCpus, &gServerCpus) != 0) failSys("sched_setaffinity");
    for (int fd : all) {
        bool kept = false;
        for (int k : keep) kept = kept || k == fd;
        if (!kept) ::close(fd);
    }
    gSyscalls.open();  // the child's own, before it starts a thread
    body();
    ::_exit(0);
}

// The messages of `call` through a tap on a call socket: a client session on
// `primary` gets one end of a socketpair as its call socket, the service the
// end of another (offered on the primary, as a client does), and the tap
// relays between the two. The call runs twice (the first settles the proxy's
// one-time queries); the second is recorded.
template <typename Call>
Script tapped(int primary, Call call) {
    const Pair clientCall = makePair();
    const Pair serviceCall = makePair();
    binder_host::MessageHeader offer;
    offer.type = binder_host::MessageType::kSocket;
    offer.fdCount = 1;
    uint8_t header[binder_host::kHeaderSize];
    binder_host::encodeHeader(offer, header);
    sendAll(primary, header, sizeof header, serviceCall.b);
    ::close(serviceCall.b);
    auto tap = std::make_unique<WireTap>(clientCall.b, serviceCall.a);
    Client client;
    client.session = Session::create(UniqueFd(primary), nullptr, Session::Side::kConnected);
    if (!client.session->addCallSocketForTesting(UniqueFd(clientCall.a))) fail("no call socket");
    client.root.set(client.session->rootProxy());
    call(client.root);
    tap->reset();
    call(client.root);
    const std::vector<WireTap::Message> messages = tap->messages();
    client.root.set(nullptr);
    client.session->close();
    client.session.reset();
    tap.reset();
    return scriptOf(messages);
}

// System calls and allocations per call on each side, over `calls` calls
// after a warm-up.
template <typename Call>
Costs measureCosts(const UsageLine& peer, Call call, int calls = 2000) {
    for (int i = 0; i < 200; ++i) call();
    const Usage c0 = usageNow();
    const Usage s0 = askUsage(peer);
    for (int i = 0; i < calls; ++i) call();
    const Usage s1 = askUsage(peer);
    const Usage c1 = usageNow();
    Costs costs;
    // Less the counting itself: the peer's answer and next request (2), our
    // request and answer (2) and our own reading of the counter (1).
    if (c0.syscalls >= 0 && s0.syscalls >= 0) {
        costs.clientSyscalls = static_cast<double>(c1.syscalls - c0.syscalls - 5) / calls;
        costs.serviceSyscalls = static_cast<double>(s1.syscalls - s0.syscalls - 2) / calls;
    }
    costs.clientAllocations = static_cast<double>(c1.allocations - c0.allocations) / calls;
    costs.serviceAllocations = static_cast<double>(s1.allocations - s0.allocations) / calls;
    return costs;
}

std::string perCall(double value) {
    if (value < 0) return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

void setUp() {
    static World world;
    gWorld = &world;
    chooseCpus();

    // Every socket first, then the children, so that each child closes the
    // ends that are not its own.
    std::vector<Pair> raw(3 + kMaxThreads);
    for (Pair& p : raw) p = makePair();
    const Pair service = makePair();
    const Pair callback = makePair();
    const Pair serviceTap = makePair();
    const Pair callbackTap = makePair();
    const Pair nestedTap = makePair();
    world.serviceUsage = makeUsageLine();
    world.rawUsage = makeUsageLine();
    std::vector<int> all = {service.a,     service.b,     callback.a,  callback.b,
                            serviceTap.a,  serviceTap.b,  callbackTap.a, callbackTap.b,
                            nestedTap.a,   nestedTap.b};
    for (const UsageLine* line : {&world.serviceUsage, &world.rawUsage}) {
        all.insert(all.end(), {line->request[0], line->request[1], line->answer[0], line->answer[1]});
    }
    std::vector<int> rawEnds;
    for (const Pair& p : raw) {
        all.push_back(p.a);
        all.push_back(p.b);
        rawEnds.push_back(p.b);
    }
    std::vector<int> rawKeep = rawEnds;
    rawKeep.insert(rawKeep.end(), {world.rawUsage.request[0], world.rawUsage.answer[1]});
    forkChild(all, rawKeep, [&] {
        answerUsage(world.rawUsage);
        std::vector<std::thread> echoes;
        for (int fd : rawEnds) echoes.emplace_back(rawEcho, fd);
        for (auto& t : echoes) t.join();
    });
    const std::vector<int> serviceKeep = {service.b,     callback.b,
                                          serviceTap.b,  callbackTap.b,
                                          nestedTap.b,   world.serviceUsage.request[0],
                                          world.serviceUsage.answer[1]};
    forkChild(all, serviceKeep, [&] {
        answerUsage(world.serviceUsage);
        auto serviceObject = ndk::SharedRefBase::make<BenchService>();
        auto callbackObject = ndk::SharedRefBase::make<BenchCallback>();
        std::vector<std::shared_ptr<Session>> sessions;
        for (int fd : {service.b, serviceTap.b, nestedTap.b}) {
            sessions.push_back(Session::create(UniqueFd(fd), serviceObject->asBinder().get(),
                                               Session::Side::kAccepted));
        }
        for (int fd : {callback.b, callbackTap.b}) {
            sessions.push_back(Session::create(UniqueFd(fd), callbackObject->asBinder().get(),
                                               Session::Side::kAccepted));
        }
        for (;;) {
            bool any = false;
            for (auto& s : sessions) any = any || s->alive();
            if (!any) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    if (sched_setaffinity(0, sizeof gClientCpus, &gClientCpus) != 0) failSys("sched_setaffinity");
    // Opened after the children are forked (they would inherit it) and
    // before this process starts a thread.
    gSyscalls.open();
    for (int fd : rawEnds) ::close(fd);
    for (int fd : serviceKeep) ::close(fd);
    ::close(world.rawUsage.request[0]);
    ::close(world.rawUsage.answer[1]);

    world.streamFd = ::memfd_create("transport_bench", MFD_CLOEXEC);
    if (world.streamFd < 0) failSys("memfd_create");
    world.localCallback = ndk::SharedRefBase::make<BenchCallback>();

    world.postMsg = tapped(serviceTap.a, [](const ndk::SpAIBinder& root) {
        auto proxy = IAudioRemoteConnect::fromBinder(root);
        if (proxy == nullptr) fail("no service proxy");
        callPostMsg(*proxy);
    });
    world.stream = tapped(callbackTap.a, [&](const ndk::SpAIBinder& root) {
        auto proxy = IAudioRemoteConnectCallback::fromBinder(root);
        if (proxy == nullptr) fail("no callback proxy");
        InfoData data = makeStreamData(world.streamFd);
        callReadStreamBuffer(*proxy, &data);
    });
    // The nested call: the callback registered through the tapped session
    // (once), then the call that makes the service call it back.
    bool registered = false;
    world.nested = tapped(nestedTap.a, [&](const ndk::SpAIBinder& root) {
        auto proxy = IAudioRemoteConnect::fromBinder(root);
        if (proxy == nullptr) fail("no service proxy");
        if (!registered) {
            OptResult out;
            if (!proxy->registerSessionCallback(world.localCallback, &out).isOk()) {
                fail("registerSessionCallback failed");
            }
            registered = true;
        }
        callPostMsg(*proxy, kNestedMsgType);
    });
    if (world.nested.size() != 2) fail("the nested call took " + std::to_string(world.nested.size()) +
                                       " exchanges, not 2");

    world.serviceClient = connect(service.a);
    world.callbackClient = connect(callback.a);
    world.service = IAudioRemoteConnect::fromBinder(world.serviceClient.root);
    world.callback = IAudioRemoteConnectCallback::fromBinder(world.callbackClient.root);
    if (world.service == nullptr || world.callback == nullptr) fail("no proxies");
    OptResult out;
    if (!world.service->registerSessionCallback(world.localCallback, &out).isOk()) {
        fail("registerSessionCallback failed");
    }
    world.streamData = makeStreamData(world.streamFd);

    // The raw channels: the same messages over plain socketpairs.
    world.rawPostMsg.open(raw[0].a, world.postMsg, -1);
    world.rawStream.open(raw[1].a, world.stream, world.streamFd);
    world.rawNested.open(raw[2].a, world.nested, -1);
    for (int i = 0; i < kMaxThreads; ++i) world.rawThreads[i].open(raw[3 + i].a, world.postMsg, -1);

    world.postMsgCosts = measureCosts(world.serviceUsage, [&] { callPostMsg(*world.service); });
    world.streamCosts = measureCosts(world.serviceUsage,
                                     [&] { callReadStreamBuffer(*world.callback, &world.streamData); });
    world.nestedCosts =
            measureCosts(world.serviceUsage, [&] { callPostMsg(*world.service, kNestedMsgType); });
    world.rawPostMsgCosts = measureCosts(world.rawUsage, [&] { world.rawPostMsg.exchange(); });
    world.rawStreamCosts = measureCosts(world.rawUsage, [&] { world.rawStream.exchange(); });
    world.rawNestedCosts = measureCosts(world.rawUsage, [&] { world.rawNested.exchange(); });
    gSyscalls.close();
    askUsage(world.serviceUsage, 'x');
    askUsage(world.rawUsage, 'x');
}

void printSetUp() {
    const World& w = *gWorld;
    std::fprintf(stderr, "cpus: client %s, service and raw echo %s\n", cpuList(gClientCpus).c_str(),
                 cpuList(gServerCpus).c_str());
    std::fprintf(stderr, "wire: postMsg %s\n", describe(w.postMsg).c_str());
    std::fprintf(stderr, "wire: readStreamBuffer %s\n", describe(w.stream).c_str());
    std::fprintf(stderr, "wire: nested callback %s\n", describe(w.nested).c_str());
    std::fprintf(stderr, "per round trip: system calls client / service, heap allocations client / service\n");
    const struct {
        const char* name;
        const Costs& costs;
    } rows[] = {{"postMsg", w.postMsgCosts},         {"raw postMsg bytes", w.rawPostMsgCosts},
                {"readStreamBuffer", w.streamCosts}, {"raw stream bytes", w.rawStreamCosts},
                {"nested callback", w.nestedCosts},  {"raw two round trips", w.rawNestedCosts}};
    for (const auto& row : rows) {
        std::fprintf(stderr, "  %-20s %s / %s, %s / %s\n", row.name,
                     perCall(row.costs.clientSyscalls).c_str(),
                     perCall(row.costs.serviceSyscalls).c_str(),
                     perCall(row.costs.clientAllocations).c_str(),
                     perCall(row.costs.serviceAllocations).c_str());
    }
}

// --- benchmarks -----------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

void setCostCounters(benchmark::State& state, const Costs& binder, const Costs& raw) {
    state.counters["client_syscalls"] = binder.clientSyscalls;
    state.counters["service_syscalls"] = binder.serviceSyscalls;
    state.counters["client_allocs"] = binder.clientAllocations;
    state.counters["service_allocs"] = binder.serviceAllocations;
    state.counters["raw_client_syscalls"] = raw.clientSyscalls;
    state.counters["raw_service_syscalls"] = raw.serviceSyscalls;
}

// The binder calls alternate with raw exchanges of the same bytes in blocks
// of kBlock calls, so that both run in a steady state and see the same
// machine (other load, frequency) over the run; the ratio compares like with
// like. The benchmark's time is the binder call's.
constexpr int64_t kBlock = 512;

template <typename BinderCall>
void compareWithRaw(benchmark::State& state, BinderCall binderCall, RawChannel& raw) {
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
            for (int64_t i = 0; i < kBlock; ++i) raw.exchange();
            rawSeconds += std::chrono::duration<double>(Clock::now() - rawStart).count();
            rawCalls += kBlock;
            sinceRaw = 0;
        }
    }
    const auto calls = static_cast<double>(state.iterations());
    if (rawCalls == 0 && calls > 0) {  // a short run: one raw block of the same length
        const Clock::time_point rawStart = Clock::now();
        for (int64_t i = 0; i < state.iterations(); ++i) raw.exchange();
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
}

void BM_PostMsg(benchmark::State& state) {
    World& w = *gWorld;
    compareWithRaw(state, [&] { callPostMsg(*w.service); }, w.rawPostMsg);
    setCostCounters(state, w.postMsgCosts, w.rawPostMsgCosts);
}
BENCHMARK(BM_PostMsg)->UseManualTime();

void BM_ReadStreamBuffer(benchmark::State& state) {
    World& w = *gWorld;
    compareWithRaw(state, [&] { callReadStreamBuffer(*w.callback, &w.streamData); }, w.rawStream);
    setCostCounters(state, w.streamCosts, w.rawStreamCosts);
}
BENCHMARK(BM_ReadStreamBuffer)->UseManualTime();

void BM_NestedCallback(benchmark::State& state) {
    World& w = *gWorld;
    compareWithRaw(state, [&] { callPostMsg(*w.service, kNestedMsgType); }, w.rawNested);
    setCostCounters(state, w.nestedCosts, w.rawNestedCosts);
}
BENCHMARK(BM_NestedCallback)->UseManualTime();

// A barrier for the threads of one benchmark run.
class Barrier {
  public:
    explicit Barrier(int count) : mCount(count) {}
    void wait() {
        std::unique_lock<std::mutex> lock(mMutex);
        const uint64_t generation = mGeneration;
        if (++mArrived == mCount) {
            mArrived = 0;
            ++mGeneration;
            mChanged.notify_all();
            return;
        }
        mChanged.wait(lock, [&] { return mGeneration != generation; });
    }

  private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    const int mCount;
    int mArrived = 0;
    uint64_t mGeneration = 0;
};

// N client threads on one proxy, in phases: every thread makes a block of
// binder calls, then every thread a block of raw exchanges on its own pair;
// thread 0 times each phase between barriers.
struct ThreadRun {
    std::unique_ptr<Barrier> barrier;
    Clock::time_point phaseStart;
    double binderSeconds = 0;
    double rawSeconds = 0;
    int64_t binderCalls = 0;
    int64_t rawCalls = 0;
};
ThreadRun gThreadRun;

void BM_Threads(benchmark::State& state) {
    World& w = *gWorld;
    const int threads = state.threads();
    const int index = state.thread_index();
    ThreadRun& run = gThreadRun;
    if (index == 0) {
        run = ThreadRun();
        run.barrier = std::make_unique<Barrier>(threads);
    }
    // The setup above is seen by every thread: Google Benchmark starts the
    // iterations of all threads together.
    RawChannel& raw = w.rawThreads[index];
    constexpr int64_t kThreadBlock = 256;
    int64_t inBlock = 0;
    bool started = false;
    auto rawPhase = [&](int64_t calls) {
        run.barrier->wait();
        if (index == 0) {
            run.binderSeconds += std::chrono::duration<double>(Clock::now() - run.phaseStart).count();
            run.binderCalls += calls * threads;
            run.phaseStart = Clock::now();
        }
        run.barrier->wait();
        for (int64_t i = 0; i < calls; ++i) raw.exchange();
        run.barrier->wait();
        if (index == 0) {
            run.rawSeconds += std::chrono::duration<double>(Clock::now() - run.phaseStart).count();
            run.rawCalls += calls * threads;
        }
        run.barrier->wait();
        if (index == 0) run.phaseStart = Clock::now();
        run.barrier->wait();
    };
    for (auto _ : state) {
        if (!started) {
            run.barrier->wait();
            if (index == 0) run.phaseStart = Clock::now();
            run.barrier->wait();
            started = true;
        }
        callPostMsg(*w.service);
        if (++inBlock == kThreadBlock) {
            rawPhase(inBlock);
            inBlock = 0;
        }
    }
    if (inBlock > 0 || run.rawCalls == 0) rawPhase(inBlock > 0 ? inBlock : 1);
    if (index == 0 && run.binderSeconds > 0 && run.rawSeconds > 0) {
        const double binderRate = static_cast<double>(run.binderCalls) / run.binderSeconds;
        const double rawRate = static_cast<double>(run.rawCalls) / run.rawSeconds;
        state.counters["binder_calls_per_s"] = binderRate;
        state.counters["raw_calls_per_s"] = rawRate;
        state.counters["ratio"] = binderRate / rawRate;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Threads)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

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
        } else if (kind == "nested") {
            callPostMsg(*w.service, kNestedMsgType);
        } else if (kind == "raw-postmsg") {
            w.rawPostMsg.exchange();
        } else if (kind == "raw-stream") {
            w.rawStream.exchange();
        } else if (kind == "raw-nested") {
            w.rawNested.exchange();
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
    printSetUp();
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
    // Ending the sessions and raw channels ends the children.
    World& w = *gWorld;
    w.service.reset();
    w.callback.reset();
    w.serviceClient.root.set(nullptr);
    w.callbackClient.root.set(nullptr);
    w.serviceClient.session->close();
    w.callbackClient.session->close();
    w.rawPostMsg.close();
    w.rawStream.close();
    w.rawNested.close();
    for (RawChannel& raw : w.rawThreads) raw.close();
    ::close(w.serviceUsage.request[1]);
    ::close(w.rawUsage.request[1]);
    while (::wait(nullptr) > 0) {
    }
    return status;
}
