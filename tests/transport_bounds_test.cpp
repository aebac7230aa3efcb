// The bounds a service keeps against its clients, each tried by a real peer
// process: calls nested without end, every pool thread held by calls that
// are never answered, half-sent messages, many idle connections, more
// connections than allowed, and a service out of descriptors. Each time the
// service stays up, within its bound, logs the refusal and serves a
// well-behaved client meanwhile or right after. The limits are lowered by
// their settings in the service's process so that the tests stay fast.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
#include <binder_host/service_directory.h>

#include "objects/binder_impl.h"
#include "transport/limits.h"
#include "transport/message.h"
#include "transport_peer.h"
#include "transport_test_util.h"

namespace {

using namespace ttest;
using aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::InfoData;
using aidl::vendor::tavix::hardware::audioremote::OptResult;
using binder_host::MessageHeader;
using binder_host::MessageType;

constexpr const char* kInstance = "bounds/default";

// postMsg types of the service.
constexpr int32_t kEcho = 1;
constexpr int32_t kCallBack = 2;  // calls the registered callback inside the call

int gEnteredFd = -1;  // the service writes one byte per registration and kCallBack it runs

// registerSessionCallback keeps the callback and greets it from inside the
// call, as the example service does: a client can nest its next call in
// the greeting.
class BoundsService : public BnAudioRemoteConnect {
  public:
    ndk::ScopedAStatus registerSessionCallback(
            const std::shared_ptr<IAudioRemoteConnectCallback>& callback, OptResult* out) override {
        if (callback == nullptr) return ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_ARGUMENT);
        (void)!write(gEnteredFd, "r", 1);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mCallbacks[AIBinder_getCallingPid()] = callback;
        }
        OptResult greeting;
        ndk::ScopedAStatus status = callback->onMsgRecived(1, "welcome", &greeting);
        out->code = status.isOk() ? 0 : status.getStatus();
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus unRegisterSessionCallback(OptResult* out) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mCallbacks.erase(AIBinder_getCallingPid());
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus postMsg(int32_t msgType, const std::string& msg, OptResult* out) override {
        if (msgType == kCallBack) {
            std::shared_ptr<IAudioRemoteConnectCallback> callback;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                auto it = mCallbacks.find(AIBinder_getCallingPid());
                if (it != mCallbacks.end()) callback = it->second;
            }
            (void)!write(gEnteredFd, "!", 1);
            if (callback == nullptr) return ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_STATE);
            OptResult ignored;
            ndk::ScopedAStatus status = callback->onMsgRecived(2, msg, &ignored);
            out->code = status.getStatus();
            return ndk::ScopedAStatus::ok();
        }
        out->code = msgType;
        out->message = msg;
        return ndk::ScopedAStatus::ok();
    }

  private:
    std::mutex mMutex;
    std::map<pid_t, std::shared_ptr<IAudioRemoteConnectCallback>> mCallbacks;
};



size_t entriesOf(pid_t pid, const char* what) {
    return listDirectory("/proc/" + std::to_string(pid) + "/" + what).size();
}

// The threads of `pid` that serve calls: the pool's and the one that joined
// it (the runtime's other threads, the closers and the slow-call watcher,
// start as they are needed and serve none).
size_t poolThreadsOf(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
    size_t count = 0;
    for (const std::string& task : listDirectory(tasks)) {
        if (fileText(tasks + task + "/comm") == "binder:pool\n") ++count;
    }
    return count;
}

// Waits (a bounded while) until `value` stops changing.
template <class Value>
void settle(Value value) {
    auto last = value();
    eventually([&] {
        std::this_thread::sleep_for(50ms);
        const auto now = value();
        const bool same = now == last;
        last = now;
        return same;
    });
}

// The service, in a child with the settings of the test, its standard error
// in <root>/service.err.
class BoundsTest : public ProcessTest {
  protected:
    struct Settings {
        std::vector<std::pair<std::string, std::string>> env;
        rlim_t maxFds = 0;  // 0: as inherited
    };

    void startService(const Settings& settings) {
        mServiceErr = mRoot + "/service.err";
        mEntered = std::make_unique<Pipe>();
        Pipe ready;
        mService = Child([&]() -> int {
            ready.closeRead();
            mEntered->closeRead();
            gEnteredFd = mEntered->writeFd();
            const int err = open(mServiceErr.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (err < 0 || dup2(err, STDERR_FILENO) < 0) return 126;
            close(err);
            for (const auto& [name, value] : settings.env) setenv(name.c_str(), value.c_str(), 1);
            // This process may have read the settings before it forked.
            binder_host::rereadLimitsForTesting();
            if (settings.maxFds != 0) {
                const rlimit limit{settings.maxFds, settings.maxFds};
                if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 125;
            }
            auto service = ndk::SharedRefBase::make<BoundsService>();
            ready.sendInt(AServiceManager_addService(service->asBinder().get(), kInstance));
            ABinderProcess_joinThreadPool();
            return 2;
        });
        ready.closeWrite();
        mEntered->closeWrite();
        int32_t published = -1000;
        ASSERT_TRUE(ready.receiveInt(&published));
        ASSERT_EQ(EX_NONE, published);
        mSocketPath = socketPath(binder_host::socketFileName(kInstance));
    }

    void TearDown() override {
        mService.kill();
        mEntered.reset();
        ProcessTest::TearDown();
    }

    std::shared_ptr<IAudioRemoteConnect> connect() {
        ndk::SpAIBinder binder(AServiceManager_checkService(kInstance));
        return IAudioRemoteConnect::fromBinder(binder);
    }

    // A well-behaved client's echo, on a new connection.
    bool echoWorks(const std::string& text = "hello") {
        std::shared_ptr<IAudioRemoteConnect> service = connect();
        if (service == nullptr) return false;
        OptResult result;
        return service->postMsg(kEcho, text, &result).isOk() && result.message == text;
    }

    std::string mServiceErr;
    std::string mSocketPath;
    std::unique_ptr<Pipe> mEntered;
    Child mService;
};

// --- nesting -------------------------------------------------------------------------------

// A callback that answers every greeting by registering again, from inside
// the greeting: each round nests one call deeper on both sides.
class NestingCallback : public BnAudioRemoteConnectCallback {
  public:
    explicit NestingCallback(std::shared_ptr<IAudioRemoteConnect> service) : mService(std::move(service)) {}
    ndk::ScopedAStatus onMsgRecived(int32_t, const std::string&, OptResult* out) override {
        ++depth;
        OptResult result;
        ndk::ScopedAStatus status = mService->registerSessionCallback(ref<NestingCallback>(), &result);
        if (!status.isOk()) lastFailure = status.getStatus();
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus readStreamBuffer(InfoData*, OptResult*) override { return ndk::ScopedAStatus::ok(); }
    ndk::ScopedAStatus writeStreamBuffer(const InfoData&, OptResult*) override {
        return ndk::ScopedAStatus::ok();
    }
    std::atomic<int> depth{0};
    std::atomic<binder_status_t> lastFailure{STATUS_OK};

  private:
    std::shared_ptr<IAudioRemoteConnect> mService;
};

TEST_F(BoundsTest, CallsNestedWithoutEndAreCutAtTheLimitAndTheServiceLives) {
    startService({{{"BINDER_MAX_NESTING", "8"}}});
    std::shared_ptr<IAudioRemoteConnect> service = connect();
    ASSERT_NE(nullptr, service);
    auto callback = ndk::SharedRefBase::make<NestingCallback>(service);
    OptResult result;
    ASSERT_TRUE(service->registerSessionCallback(callback, &result).isOk());
    // The service refused the call that would have gone past its depth, so
    // the chain ended there instead of growing until a stack overflowed.
    EXPECT_EQ(8, callback->depth.load());
    EXPECT_EQ(STATUS_FAILED_TRANSACTION, callback->lastFailure.load());
    OptResult echo;
    EXPECT_TRUE(service->postMsg(kEcho, "alive", &echo).isOk());
    EXPECT_EQ("alive", echo.message);
    EXPECT_EQ(1u, countLines(fileText(mServiceErr), "nested 9 deep")) << fileText(mServiceErr);
    callback.reset();
    service->unRegisterSessionCallback(&result);
}

// --- the pool ------------------------------------------------------------------------------

class SilentCallback : public BnAudioRemoteConnectCallback {
  public:
    // The greeting is answered unless `silentGreeting`; the calls after it
    // never are.
    explicit SilentCallback(bool silentGreeting = false) : mSilentGreeting(silentGreeting) {}
    ndk::ScopedAStatus onMsgRecived(int32_t type, const std::string&, OptResult*) override {
        if (type != 1 || mSilentGreeting) {
            for (;;) pause();
        }
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus readStreamBuffer(InfoData*, OptResult*) override { return ndk::ScopedAStatus::ok(); }
    ndk::ScopedAStatus writeStreamBuffer(const InfoData&, OptResult*) override {
        return ndk::ScopedAStatus::ok();
    }

  private:
    const bool mSilentGreeting;
};

// A client process that makes `calls` calls at once, each of which the
// service answers only after a callback into this client that never
// answers: the greeting of a registration (`silentGreeting`, each
// registration on a call socket of its own), or a callback inside postMsg.
Child holdingClient(int calls, bool silentGreeting) {
    return Child([=]() -> int {
        ndk::SpAIBinder binder(AServiceManager_waitForService(kInstance));
        std::shared_ptr<IAudioRemoteConnect> service = IAudioRemoteConnect::fromBinder(binder);
        if (service == nullptr) return 1;
        auto callback = ndk::SharedRefBase::make<SilentCallback>(silentGreeting);
        OptResult result;
        if (!silentGreeting && !service->registerSessionCallback(callback, &result).isOk()) return 1;
        for (int i = 0; i < calls; ++i) {
            std::thread([service, callback, silentGreeting] {
                OptResult out;
                if (silentGreeting) {
                    service->registerSessionCallback(callback, &out);
                } else {
                    service->postMsg(kCallBack, "hold", &out);
                }
            }).detach();
        }
        for (;;) pause();
    });
}

// Calls that wait on one process, or on the processes of one user, hold at
// most their share of the pool: a new client is answered while they hold,
// and the service makes no thread beyond its pool.
TEST_F(BoundsTest, PeersHoldingThreadsKeepToTheirShareAndANewClientIsServed) {
    constexpr int kPool = 6;  // plus the thread that joined: 7, a share of 3
    struct Case {
        const char* what;
        int processes;
        int callsEach;
        bool silentGreeting;
        size_t atLeast;  // calls held once every process holds its threads
        size_t atMost;
    };
    const Case cases[] = {
            {"one process, callbacks that never answer", 1, 12, false, 3, 3},
            // Each process that holds none gets a thread; beyond that, the
            // user's share bounds them together.
            {"four processes of one user", 4, 4, false, 4, 3 + 3},
            {"greetings never answered, each on its own call socket", 1, 16, true, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mService.kill();
        startService({{{"BINDER_MAX_THREADS", std::to_string(kPool)}}});
        std::vector<Child> holders;
        for (int i = 0; i < c.processes; ++i) holders.push_back(holdingClient(c.callsEach, c.silentGreeting));
        // The service marks each call it enters (the registrations before
        // the holding calls too).
        const size_t registrations = c.silentGreeting ? 0 : static_cast<size_t>(c.processes);
        std::vector<char> entered(registrations + c.atLeast);
        ASSERT_TRUE(mEntered->receive(entered.data(), entered.size(), 20s));

        std::atomic<bool> answered{false};
        std::thread newcomer([&] { answered = echoWorks("served while they hold"); });
        EXPECT_TRUE(eventually([&] { return answered.load(); }, 20s));
        // No more of their calls entered than the share lets in.
        std::vector<char> more(c.atMost - c.atLeast + 1);
        EXPECT_FALSE(mEntered->receive(more.data(), more.size(), 300ms));
        EXPECT_LE(poolThreadsOf(mService.pid()), static_cast<size_t>(kPool) + 1);

        // The holders die: their calls fail, the pool serves on.
        holders.clear();
        newcomer.join();
        EXPECT_TRUE(answered.load());
        EXPECT_TRUE(echoWorks());
        EXPECT_LE(poolThreadsOf(mService.pid()), static_cast<size_t>(kPool) + 1);
    }
}

// Clients that call back to back, as many as the pool has threads, leave a
// thread for a new client: a thread that serves a socket gives it back at
// the end of its turn while other sockets wait.
TEST_F(BoundsTest, BusyClientsAsManyAsThePoolHasThreadsLeaveRoomForANewOne) {
    startService({{{"BINDER_MAX_THREADS", "1"}}});  // plus the thread that joined
    Pipe started;
    std::vector<Child> busy;
    for (int i = 0; i < 2; ++i) {
        busy.emplace_back([&]() -> int {
            ndk::SpAIBinder binder(AServiceManager_waitForService(kInstance));
            std::shared_ptr<IAudioRemoteConnect> service = IAudioRemoteConnect::fromBinder(binder);
            if (service == nullptr) return 1;
            OptResult out;
            for (int n = 0;; ++n) {
                if (!service->postMsg(kEcho, "busy", &out).isOk()) return 1;
                if (n == 100) started.signal();
            }
        });
    }
    char signals[2];
    ASSERT_TRUE(started.receive(signals, sizeof signals, 20s));
    std::atomic<bool> answered{false};
    std::thread newcomer([&] { answered = echoWorks("newcomer"); });
    EXPECT_TRUE(eventually([&] { return answered.load(); }, 20s));
    busy.clear();
    newcomer.join();
    EXPECT_TRUE(answered.load());
}

// --- one-way calls of many connections -----------------------------------------------------

// A client whose one-way postMsg calls, each carrying descriptors, wait
// behind one that never ends: that one calls back into this client, which
// does not serve. Its connection queues them up to its own bound.
Child onewayFlooder(int calls, int fdsEach) {
    return Child([=]() -> int {
        ndk::SpAIBinder binder(AServiceManager_waitForService(kInstance));
        std::shared_ptr<IAudioRemoteConnect> service = IAudioRemoteConnect::fromBinder(binder);
        if (service == nullptr) return 1;
        OptResult result;
        if (!service->registerSessionCallback(ndk::SharedRefBase::make<SilentCallback>(), &result).isOk()) {
            return 1;
        }
        const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        for (int i = 0; i < calls; ++i) {
            ndk::ScopedAParcel in;
            if (AIBinder_prepareTransaction(binder.get(), in.getR()) != STATUS_OK) return 1;
            AParcel_writeInt32(in.get(), kCallBack);
            AParcel_writeString(in.get(), "queued", 6);
            for (int f = 0; f < fdsEach; ++f) AParcel_writeParcelFileDescriptor(in.get(), devNull);
            AParcel* request = in.release();
            ndk::ScopedAParcel reply;
            if (AIBinder_transact(binder.get(), IAudioRemoteConnect::TRANSACTION_postMsg, &request,
                                  reply.getR(), FLAG_ONEWAY) != STATUS_OK) {
                return 1;
            }
        }
        for (;;) pause();
    });
}

// Connections that each queue one-way calls up to their own bound add up
// to no more than the process's bound: the descriptors the service holds
// stay near it, and a two-way client is served meanwhile.
TEST_F(BoundsTest, OnewayCallsOfAllConnectionsTogetherKeepToTheProcessBound) {
    constexpr int kFlooders = 4;
    constexpr int kFdsEach = 8;
    constexpr size_t kBound = 64;  // each connection's own bound is 256
    startService({{{"BINDER_MAX_QUEUED_FDS_ALL", std::to_string(kBound)}}});
    ASSERT_TRUE(echoWorks());
    const size_t before = entriesOf(mService.pid(), "fd");
    std::vector<Child> flooders;
    for (int i = 0; i < kFlooders; ++i) flooders.push_back(onewayFlooder(64, kFdsEach));
    // The flood arrives, then the service stops reading it.
    EXPECT_TRUE(eventually([&] { return entriesOf(mService.pid(), "fd") >= before + kBound; }, 20s));
    size_t held = 0;
    settle([&] { return held = entriesOf(mService.pid(), "fd"); });
    // The bound, one message per connection beyond it, and each
    // connection's sockets.
    EXPECT_LE(held, before + kBound + kFlooders * (kFdsEach + 4)) << "before " << before;
    EXPECT_TRUE(echoWorks("served meanwhile"));
    // They die: every queued call runs (its callback now dead) and lets go
    // of its descriptors; the service keeps the dead callbacks, and with
    // them their connections' sockets.
    flooders.clear();
    EXPECT_TRUE(eventually([&] { return entriesOf(mService.pid(), "fd") <= before + 4 * kFlooders; }, 20s))
            << "before " << before << ", now " << entriesOf(mService.pid(), "fd");
}

// --- memory on arrival ---------------------------------------------------------------------

size_t residentKb(pid_t pid) {
    std::istringstream in(fileText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

// The header of a message of the largest size, alone, on the primary and
// every call socket of many connections: the service's buffers grow with
// what arrived, not with what the headers declare, and go when the
// connections close.
TEST_F(BoundsTest, HeadersAloneOnManySocketsCostWhatArrivedNotWhatTheyDeclare) {
    constexpr int kConnections = 40;
    constexpr int kCallSockets = 16;
    startService({{{"BINDER_PARTIAL_TIMEOUT_MS", "3000"}}});
    ASSERT_TRUE(echoWorks());
    const size_t before = residentKb(mService.pid());
    MessageHeader h = wireTransaction(0, binder_host::kPingTransaction);
    h.payloadSize = h.dataSize = (1u << 20) - 64;  // within the limit
    const std::vector<uint8_t> header = wireAsIs(h);
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<RawSocket> calls;
    for (int i = 0; i < kConnections; ++i) {
        peers.push_back(std::make_unique<RawPeer>(mSocketPath));
        ASSERT_TRUE(peers.back()->connected());
        for (int j = 0; j < kCallSockets; ++j) {
            calls.push_back(peers.back()->openCallSocket());
            ASSERT_TRUE(calls.back().valid());
            ASSERT_TRUE(calls.back().send(header));
        }
        ASSERT_TRUE(peers.back()->primary.send(header));
    }
    // Every header read (the service's memory settles), then measured.
    size_t peak = 0;
    settle([&] { return peak = std::max(peak, residentKb(mService.pid())); });
    // ThreadSanitizer's shadow adds about three times what the program
    // touches; before the buffers grew with arrival, the same headers took
    // 700 MB (2.8 GB under it).
    size_t bound = 128u * 1024;
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    bound *= 4;
#endif
    // AddressSanitizer's fake stacks (detect_stack_use_after_return) add to
    // every pool thread each frame size its calls use: with the scheduling
    // of served calls, about 10 MB above the bound under it.
#if __has_feature(address_sanitizer)
    bound += bound / 2;
#endif
#endif
    EXPECT_LT(peak - before, bound) << "KiB before " << before << ", at the peak " << peak;
    // The partial messages time out and their connections close.
    for (RawSocket& call : calls) EXPECT_TRUE(call.closedByPeer(20s));
    EXPECT_TRUE(echoWorks());
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return;  // their allocators keep freed memory resident
#endif
#endif
    size_t after = 0;
    settle([&] { return after = residentKb(mService.pid()); });
    EXPECT_LT(after - std::min(after, before), 32u * 1024) << "KiB before " << before << ", after " << after;
}

// --- descriptors that take long to close ----------------------------------------------------

// A connected TCP socket whose last close waits `seconds`: lingering, with
// its buffers full because the other end (*reader, kept) never reads.
int lingeringSocket(int seconds, int* reader, int* listener) {
    *listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    if (bind(*listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(*listener, 1) != 0 ||
        getsockname(*listener, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    *reader = accept4(*listener, nullptr, nullptr, SOCK_CLOEXEC);
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 1000);
    const linger lingering{1, seconds};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering);
    std::vector<char> chunk(64 * 1024, 'x');
    while (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    return fd;
}

TEST_F(BoundsTest, ASocketThatLingersOnCloseDoesNotHoldUpTheServingThreads) {
    startService({{{"BINDER_MAX_THREADS", "1"}}});
    ASSERT_TRUE(echoWorks());
    RawPeer peer(mSocketPath);
    ASSERT_TRUE(peer.connected());
    RawSocket call = peer.openCallSocket();
    ASSERT_TRUE(call.valid());
    // Dumps, each with such a socket; this side closes its copy as soon as
    // the message is out, so the service's copy is the last one, and the
    // service's serving threads (the pool's one and the one that joined)
    // delete the request that holds it when the call ends. More calls than
    // threads: each must still be answered.
    std::vector<int> readers;
    std::vector<int> listeners;
    for (uint32_t id = 1; id <= 4; ++id) {
        SCOPED_TRACE(id);
        int reader = -1, listener = -1;
        const int fd = lingeringSocket(30, &reader, &listener);
        ASSERT_GE(fd, 0);
        readers.push_back(reader);
        listeners.push_back(listener);
        std::vector<uint8_t> data = {'F', 'D', 'E', 'S', 0, 0, 0, 0};  // the descriptor, no arguments
        binder_host::WireObject object;
        object.offset = 0;
        object.kind = binder_host::WireKind::kFd;
        ASSERT_TRUE(call.send(wireMessage(wireTransaction(0, binder_host::kDumpTransaction, id), data,
                                          {object}),
                              {fd}));
        close(fd);
        MessageHeader reply;
        std::vector<uint8_t> payload;
        ASSERT_TRUE(call.receiveMessage(&reply, &payload, 10s));
        EXPECT_EQ(MessageType::kReply, reply.type);
        EXPECT_EQ(id, reply.id);
    }
    // The closes wait on the closer's threads; the serving threads serve on.
    EXPECT_TRUE(echoWorks("still served"));
    mService.kill();  // ends the waiting closes too
    for (int fd : readers) close(fd);
    for (int fd : listeners) close(fd);
}

// Many calls, each carrying a socket whose close lingers: the closer's
// threads each hold one close at a time, so the descriptors waiting to be
// closed stay within the closer's queue (512) plus one per closer thread
// and per serving thread; beyond that a serving thread closes itself.
TEST_F(BoundsTest, DescriptorsWaitingToBeClosedStayWithinTheCloserBound) {
    constexpr size_t kCalls = 700;
    constexpr size_t kBound = 512 + 4 + 2;  // the queue, four closers, two serving threads
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 4 * kCalls) GTEST_SKIP() << "needs " << 4 * kCalls << " descriptors";
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
    startService({{{"BINDER_MAX_THREADS", "1"}}});
    ASSERT_TRUE(echoWorks());
    const size_t before = entriesOf(mService.pid(), "fd");
    RawPeer peer(mSocketPath);
    ASSERT_TRUE(peer.connected());
    RawSocket call = peer.openCallSocket();
    ASSERT_TRUE(call.valid());

    // One listener with small buffers, so that each socket's unsent bytes
    // (what makes its close linger) are few.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, listen(listener, 16));
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len));
    std::vector<int> readers;
    size_t answered = 0;
    for (uint32_t id = 1; id <= kCalls; ++id) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        readers.push_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 1000);
        const linger lingering{1, 30};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering);
        char chunk[4096] = {};
        while (send(fd, chunk, sizeof chunk, MSG_NOSIGNAL) > 0) {
        }
        std::vector<uint8_t> data = {'F', 'D', 'E', 'S', 0, 0, 0, 0};
        binder_host::WireObject object;
        object.offset = 0;
        object.kind = binder_host::WireKind::kFd;
        // The descriptor goes with the first byte, and this side's copy is
        // closed before the rest follows: the service, which cannot close
        // its copy before it has the whole message, holds the last one.
        const std::vector<uint8_t> message = wireMessage(
                wireTransaction(0, binder_host::kDumpTransaction, id), data, {object});
        ASSERT_TRUE(call.send({message.begin(), message.begin() + 1}, {fd}));
        close(fd);
        ASSERT_TRUE(call.send({message.begin() + 1, message.end()}));
        MessageHeader reply;
        std::vector<uint8_t> payload;
        // At the bound the serving thread closes for itself, which lingers.
        if (!call.receiveMessage(&reply, &payload, 5s)) break;
        ++answered;
    }
    size_t held = 0;
    settle([&] { return held = entriesOf(mService.pid(), "fd"); });
    EXPECT_GE(answered, kBound - 8);  // the closer took every close it had room for
    EXPECT_LE(held, before + kBound + 8) << "before " << before << ", answered " << answered;
    mService.kill();  // a dying process's closes do not linger
    for (int fd : readers) close(fd);
    close(listener);
}

// --- half-sent messages --------------------------------------------------------------------

TEST_F(BoundsTest, AHalfSentMessageClosesItsConnectionAfterTheLimitWhileIdleOnesStay) {
    startService({{{"BINDER_PARTIAL_TIMEOUT_MS", "300"}}});
    MessageHeader h = wireTransaction(0, binder_host::kPingTransaction);
    const std::vector<uint8_t> whole = wireMessage(h, std::vector<uint8_t>(64, 0));
    const std::vector<uint8_t> half(whole.begin(), whole.begin() + 60);

    RawPeer idle(mSocketPath);
    ASSERT_TRUE(idle.connected());
    RawPeer onPrimary(mSocketPath);
    ASSERT_TRUE(onPrimary.connected());
    ASSERT_TRUE(onPrimary.primary.send(std::vector<uint8_t>(half.begin(), half.begin() + 20)));
    RawPeer onCallSocket(mSocketPath);
    ASSERT_TRUE(onCallSocket.connected());
    RawSocket call = onCallSocket.openCallSocket();
    ASSERT_TRUE(call.valid());
    ASSERT_TRUE(call.send(half));

    EXPECT_TRUE(onPrimary.primary.closedByPeer());
    EXPECT_TRUE(call.closedByPeer());
    EXPECT_TRUE(onCallSocket.primary.closedByPeer());
    // The idle connection outlived both limits and still works.
    pollfd p{idle.primary.fd(), POLLIN, 0};
    EXPECT_EQ(0, poll(&p, 1, 0));
    RawSocket idleCall = idle.openCallSocket();
    ASSERT_TRUE(idleCall.send(wireMessage(wireTransaction(0, binder_host::kPingTransaction, 7))));
    MessageHeader reply;
    std::vector<uint8_t> payload;
    ASSERT_TRUE(idleCall.receiveMessage(&reply, &payload));
    EXPECT_EQ(MessageType::kReply, reply.type);
    EXPECT_EQ(STATUS_OK, reply.status);
    EXPECT_TRUE(echoWorks());
    EXPECT_EQ(2u, countLines(fileText(mServiceErr), "not completed within 300 ms"))
            << fileText(mServiceErr);
}

// --- connections ---------------------------------------------------------------------------

TEST_F(BoundsTest, ManyIdleConnectionsCostNoThreadAndThoseBeyondTheLimitAreRefused) {
    constexpr int kLimit = 200;
    startService({{{"BINDER_MAX_CONNECTIONS", std::to_string(kLimit)}}});
    ASSERT_TRUE(echoWorks());  // the pool has its first threads
    // Once the service has let go of that client.
    settle([&] { return entriesOf(mService.pid(), "fd") + 1000 * entriesOf(mService.pid(), "task"); });
    const size_t threadsBefore = entriesOf(mService.pid(), "task");
    const size_t fdsBefore = entriesOf(mService.pid(), "fd");

    std::vector<std::unique_ptr<RawPeer>> idle;
    for (int i = 0; i < kLimit; ++i) {
        idle.push_back(std::make_unique<RawPeer>(mSocketPath));
        ASSERT_TRUE(idle.back()->connected());
    }
    // Each costs the service its socket and no thread.
    ASSERT_TRUE(eventually([&] { return entriesOf(mService.pid(), "fd") == fdsBefore + kLimit; }))
            << entriesOf(mService.pid(), "fd") << " descriptors, " << fdsBefore << " before";
    EXPECT_EQ(threadsBefore, entriesOf(mService.pid(), "task"));

    // One more is closed at once, and says why, once.
    RawPeer beyond(mSocketPath);
    ASSERT_TRUE(beyond.connected());
    EXPECT_TRUE(beyond.primary.closedByPeer());
    EXPECT_EQ(nullptr, AServiceManager_checkService(kInstance));
    EXPECT_GE(countLines(fileText(mServiceErr), "connections already"), 1u);

    // Room again once some go.
    idle.resize(kLimit - 10);
    EXPECT_TRUE(eventually([&] { return echoWorks(); }));
    EXPECT_LE(entriesOf(mService.pid(), "task"), threadsBefore + 15);
}

TEST_F(BoundsTest, OutOfDescriptorsTheServiceRefusesPromptlyAndRecovers) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    // That build also has the undefined-behaviour sanitizer, which checks the
    // type of a virtual call's object through a pipe it makes each time it
    // meets a new one: out of descriptors it cannot, and reports an error
    // that is its own.
    GTEST_SKIP() << "the sanitizers need descriptors of their own, which this test takes away";
#endif
#endif
    constexpr rlim_t kMaxFds = 48;
    startService({{}, kMaxFds});
    ASSERT_TRUE(echoWorks());
    // A client connected before the service runs out; once told, it makes
    // a call that needs no new descriptor in the service and one that
    // carries a descriptor, and reports what each returned.
    Pipe go, results;
    Child existing([&]() -> int {
        std::shared_ptr<IAudioRemoteConnect> service = connect();
        if (service == nullptr) return 1;
        OptResult echo;
        if (!service->postMsg(kEcho, "before", &echo).isOk()) return 1;
        results.signal();
        if (!go.waitSignal(60s)) return 1;
        const ndk::ScopedAStatus status = service->postMsg(kEcho, "still here", &echo);
        results.sendInt(status.isOk() && echo.message == "still here" ? STATUS_OK : status.getStatus());
        Pipe sink;
        results.sendInt(AIBinder_dump(service->asBinder().get(), sink.writeFd(), nullptr, 0));
        return 0;
    });
    ASSERT_TRUE(results.waitSignal(20s));
    // More connections than the service has descriptors: each takes one,
    // and the ones it can no longer take are closed at once, not left
    // waiting in the backlog.
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<pollfd> polls;
    for (rlim_t i = 0; i < kMaxFds + 8; ++i) {
        peers.push_back(std::make_unique<RawPeer>(mSocketPath));
        ASSERT_TRUE(peers.back()->connected());
        polls.push_back({peers.back()->primary.fd(), POLLIN, 0});
    }
    ASSERT_GT(poll(polls.data(), polls.size(), 10000), 0);
    std::vector<std::unique_ptr<RawPeer>> holders;
    size_t refused = 0;
    for (size_t i = 0; i < peers.size(); ++i) {
        if ((polls[i].revents & (POLLIN | POLLHUP)) != 0 && peers[i]->primary.closedByPeer(1s)) {
            ++refused;
        } else {
            holders.push_back(std::move(peers[i]));
        }
    }
    EXPECT_GE(refused, 1u) << holders.size() << " connections held";
    EXPECT_EQ(nullptr, AServiceManager_checkService(kInstance));  // fails, and promptly
    EXPECT_GE(countLines(fileText(mServiceErr), "out of descriptors"), 1u) << fileText(mServiceErr);

    // The client connected before is served on, or gets a clear status,
    // never a hang: calls that need no new descriptor in the service work,
    // one that carries a descriptor the service cannot take fails.
    go.signal();
    int32_t echoed = -1, dumped = -1;
    EXPECT_TRUE(results.receiveInt(&echoed, 20s));
    EXPECT_EQ(STATUS_OK, echoed);
    EXPECT_TRUE(results.receiveInt(&dumped, 20s)) << "the call that carries a descriptor hangs";
    EXPECT_EQ(0, existing.wait());

    // Descriptors free up: the service serves new clients again.
    holders.resize(holders.size() / 2);
    EXPECT_TRUE(eventually([&] { return echoWorks(); })) << fileText(mServiceErr);
    EXPECT_TRUE(AServiceManager_isDeclared(kInstance));
}

}  // namespace
