// What a peer can do to a process through the runtime, beyond malformed
// input, with real processes: make it write into a pipe nobody reads or
// whose reader is gone (SIGPIPE, a dump that never ends), leave a lookup
// unanswered, or nest a call where the runtime waits for an answer. The
// process must neither die nor hang: the write fails with EPIPE, the thread
// comes back once the caller is gone, the lookup fails in its time, and the
// service serves on.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnectCallback.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnectCallback.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_stability.h>
#include <binder_host/service_directory.h>
#include <binder_host/testing.h>

#include "objects/binder_impl.h"
#include "objects/binder_object.h"
#include "parcel/parcel_impl.h"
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
using binder_host::WireKind;
using binder_host::WireObject;

constexpr const char* kInstance = "robust/default";

// postMsg types of the service.
constexpr int32_t kEcho = 1;
constexpr int32_t kDumpCallback = 2;  // dumps the registered callback into a pipe without reader

// What a hook writes: several times a pipe's buffer, so that a reader that
// is gone or never reads shows in the writes.
constexpr size_t kDumpBytes = 512 * 1024;

// Writes kDumpBytes into `fd`; the errno of the first write that failed, 0
// when none did.
int writeDump(int fd) {
    const std::vector<char> chunk(4096, 'd');
    for (size_t done = 0; done < kDumpBytes; done += chunk.size()) {
        if (write(fd, chunk.data(), chunk.size()) < 0) return errno;
    }
    return 0;
}

// A pipe whose reader is gone: its write end.
int pipeWithoutReader() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    close(ends[0]);
    return ends[1];
}

// --- the service, in a child -----------------------------------------------------------

int gEnteredFd = -1;  // one byte when a hook starts
int gReportFd = -1;   // then, as it returns, writeDump's result as an int32

class RobustService : public BnAudioRemoteConnect {
  public:
    ndk::ScopedAStatus registerSessionCallback(
            const std::shared_ptr<IAudioRemoteConnectCallback>& callback, OptResult* out) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mCallback = callback;
        out->code = callback != nullptr ? 0 : -1;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus unRegisterSessionCallback(OptResult* out) override {
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus postMsg(int32_t msgType, const std::string& msg, OptResult* out) override {
        if (msgType == kDumpCallback) {
            std::shared_ptr<IAudioRemoteConnectCallback> callback;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                callback = mCallback;
            }
            if (callback == nullptr) return ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_STATE);
            const int fd = pipeWithoutReader();
            out->code = AIBinder_dump(callback->asBinder().get(), fd, nullptr, 0);
            close(fd);
            return ndk::ScopedAStatus::ok();
        }
        out->code = msgType;
        out->message = msg;
        return ndk::ScopedAStatus::ok();
    }
    binder_status_t dump(int fd, const char**, uint32_t) override { return report(fd); }
    binder_status_t handleShellCommand(int, int out, int, const char**, uint32_t) override {
        return report(out);
    }

  private:
    static binder_status_t report(int fd) {
        (void)!write(gEnteredFd, "!", 1);
        const int32_t error = writeDump(fd);
        (void)!write(gReportFd, &error, sizeof error);
        return STATUS_OK;
    }

    std::mutex mMutex;
    std::shared_ptr<IAudioRemoteConnectCallback> mCallback;
};

// The client's callback: its dump hook runs on whichever thread serves the
// dump; the result of its writes goes to gCallbackDump.
std::atomic<int> gCallbackDump{-1};

class DumpingCallback : public BnAudioRemoteConnectCallback {
  public:
    ndk::ScopedAStatus readStreamBuffer(InfoData*, OptResult*) override {
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus writeStreamBuffer(const InfoData&, OptResult*) override {
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus onMsgRecived(int32_t, const std::string&, OptResult*) override {
        return ndk::ScopedAStatus::ok();
    }
    binder_status_t dump(int fd, const char**, uint32_t) override {
        gCallbackDump = writeDump(fd);
        return STATUS_OK;
    }
};

class RobustnessTest : public ProcessTest {
  protected:
    // Forks the service with `env` set. With `join` its main thread joins
    // the pool; without, it starts the pool and only the pool's own threads
    // serve.
    void startService(const std::vector<std::pair<std::string, std::string>>& env, bool join) {
        mServiceErr = mRoot + "/service.err";
        mEntered = std::make_unique<Pipe>();
        mReport = std::make_unique<Pipe>();
        Pipe ready;
        mService = Child([&]() -> int {
            ready.closeRead();
            mEntered->closeRead();
            mReport->closeRead();
            gEnteredFd = mEntered->writeFd();
            gReportFd = mReport->writeFd();
            const int err = open(mServiceErr.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (err < 0 || dup2(err, STDERR_FILENO) < 0) return 126;
            close(err);
            for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
            binder_host::rereadLimitsForTesting();
            auto service = ndk::SharedRefBase::make<RobustService>();
            ready.sendInt(AServiceManager_addService(service->asBinder().get(), kInstance));
            if (join) ABinderProcess_joinThreadPool();
            ABinderProcess_startThreadPool();
            for (;;) pause();
        });
        ready.closeWrite();
        mEntered->closeWrite();
        mReport->closeWrite();
        int32_t published = -1000;
        ASSERT_TRUE(ready.receiveInt(&published));
        ASSERT_EQ(EX_NONE, published);
        mSocketPath = socketPath(binder_host::socketFileName(kInstance));
    }

    void TearDown() override {
        mService.kill();
        mEntered.reset();
        mReport.reset();
        ProcessTest::TearDown();
    }

    bool serviceRuns() { return waitpid(mService.pid(), nullptr, WNOHANG) == 0; }

    // A well-behaved client's echo, on a new connection.
    bool echoWorks() {
        ndk::SpAIBinder binder(AServiceManager_checkService(kInstance));
        std::shared_ptr<IAudioRemoteConnect> service = IAudioRemoteConnect::fromBinder(binder);
        if (service == nullptr) return false;
        OptResult result;
        return service->postMsg(kEcho, "still there", &result).isOk() &&
               result.message == "still there";
    }

    std::string mServiceErr;
    std::string mSocketPath;
    std::unique_ptr<Pipe> mEntered;
    std::unique_ptr<Pipe> mReport;
    Child mService;
};

// --- SIGPIPE ---------------------------------------------------------------------------

// The runtime's threads of process `pid` ("binder:..." names) whose signal
// mask leaves SIGPIPE unblocked, by name; and how many runtime threads
// there are.
std::vector<std::string> runtimeThreadsTakingSigpipe(pid_t pid, size_t* runtimeThreads) {
    std::vector<std::string> taking;
    *runtimeThreads = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
    for (const std::string& task : listDirectory(tasks)) {
        std::string name = fileText(tasks + task + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        if (!isRuntimeThread(name)) continue;
        ++*runtimeThreads;
        const std::string status = fileText(tasks + task + "/status");
        const size_t at = status.find("SigBlk:");
        const unsigned long long blocked =
                at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 7, nullptr, 16);
        if ((blocked & (1ull << (SIGPIPE - 1))) == 0) taking.push_back(name);
    }
    return taking;
}

TEST_F(RobustnessTest, AHookWritingIntoAPipeWithoutReaderGetsEpipeAndTheServiceLives) {
    startService({}, true);
    struct Case {
        const char* what;
        std::function<binder_status_t(AIBinder*, int)> send;
    };
    const Case cases[] = {
            {"dump", [](AIBinder* b, int fd) { return AIBinder_dump(b, fd, nullptr, 0); }},
            {"shell command",
             [](AIBinder* b, int fd) { return binder_host::shellCommand(b, fd, fd, fd, nullptr, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ndk::SpAIBinder binder(AServiceManager_checkService(kInstance));
        ASSERT_NE(nullptr, binder.get());
        const int fd = pipeWithoutReader();
        ASSERT_GE(fd, 0);
        const binder_status_t sent = c.send(binder.get(), fd);
        close(fd);
        int32_t error = -1;
        ASSERT_TRUE(mReport->receiveInt(&error)) << "the hook never returned:\n"
                                                 << fileText(mServiceErr);
        EXPECT_EQ(EPIPE, error);
        EXPECT_EQ(STATUS_OK, sent);
        EXPECT_TRUE(serviceRuns());
        EXPECT_TRUE(echoWorks());
    }
}

// The runtime's own threads keep SIGPIPE blocked for life, not only in
// calls, whichever thread started them: in the service, and in a client
// whose main thread (which leaves it unblocked) starts the pool.
TEST_F(RobustnessTest, TheRuntimesOwnThreadsKeepSigpipeBlocked) {
    startService({}, false);
    Child client([]() -> int {
        ABinderProcess_startThreadPool();
        ndk::SpAIBinder binder(AServiceManager_checkService(kInstance));
        if (binder.get() == nullptr || AIBinder_ping(binder.get()) != STATUS_OK) return 1;
        size_t runtimeThreads = 0;
        std::vector<std::string> taking;
        // The pool's spare thread may still be starting.
        const bool held = eventually([&] {
            taking = runtimeThreadsTakingSigpipe(getpid(), &runtimeThreads);
            return runtimeThreads >= 1 && taking.empty();
        });
        return held ? 0 : 2;
    });
    EXPECT_EQ(0, client.wait(30s));
    ASSERT_TRUE(echoWorks());
    size_t runtimeThreads = 0;
    std::vector<std::string> taking;
    EXPECT_TRUE(eventually([&] {
        taking = runtimeThreadsTakingSigpipe(mService.pid(), &runtimeThreads);
        return runtimeThreads >= 2 && taking.empty();
    }));
    EXPECT_GE(runtimeThreads, 2u);
    EXPECT_TRUE(taking.empty()) << taking.size() << " threads, the first " << taking[0];
}

// The client has no pool: the service's dump of its callback runs nested,
// on the client's own calling thread. What the application set for SIGPIPE
// (its disposition, its thread's mask) is as it was after the call, and no
// SIGPIPE is left pending that the runtime caused.
int gHandled = 0;
void countSigpipe(int) { ++gHandled; }

TEST_F(RobustnessTest, ANestedDumpOnTheClientsOwnThreadGetsEpipeAndLeavesItsSignalsAsSet) {
    startService({}, true);
    enum class App { kDefault, kHandler, kBlocked };
    struct Case {
        const char* what;
        App app;
    };
    const Case cases[] = {
            {"SIGPIPE left at its default", App::kDefault},
            {"a SIGPIPE handler of the application's", App::kHandler},
            {"SIGPIPE blocked by the application", App::kBlocked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Exit codes: 0 all held, 10 + n the n-th check failed.
        Child client([&]() -> int {
            struct sigaction action{};
            if (c.app == App::kHandler) {
                action.sa_handler = countSigpipe;
                sigaction(SIGPIPE, &action, nullptr);
            }
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            if (c.app == App::kBlocked) pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            struct sigaction before{};
            sigaction(SIGPIPE, nullptr, &before);

            ndk::SpAIBinder binder(AServiceManager_checkService(kInstance));
            std::shared_ptr<IAudioRemoteConnect> service = IAudioRemoteConnect::fromBinder(binder);
            if (service == nullptr) return 10;
            OptResult result;
            if (!service->registerSessionCallback(ndk::SharedRefBase::make<DumpingCallback>(), &result)
                         .isOk()) {
                return 11;
            }
            if (!service->postMsg(kDumpCallback, "", &result).isOk()) return 12;
            if (gCallbackDump != EPIPE) return 13;
            struct sigaction after{};
            sigaction(SIGPIPE, nullptr, &after);
            if (after.sa_handler != before.sa_handler) return 14;
            sigset_t mask, pending;
            pthread_sigmask(SIG_SETMASK, nullptr, &mask);
            if (sigismember(&mask, SIGPIPE) != (c.app == App::kBlocked ? 1 : 0)) return 15;
            sigpending(&pending);
            if (c.app != App::kBlocked && sigismember(&pending, SIGPIPE)) return 16;
            if (gHandled != 0) return 17;
            return 0;
        });
        EXPECT_EQ(0, client.wait(30s));
        EXPECT_TRUE(serviceRuns());
    }
}

// --- a dump that nobody reads ----------------------------------------------------------

TEST_F(RobustnessTest, ADumpIntoAPipeNobodyReadsGivesItsThreadBackOnceTheCallerIsGone) {
    // One thread serves: it must come back for the next client to be served.
    startService({{"BINDER_MAX_THREADS", "1"}}, false);
    Pipe neverRead;  // this process keeps the read end and never reads it
    Child caller([&]() -> int {
        ndk::SpAIBinder binder(AServiceManager_checkService(kInstance));
        if (binder.get() == nullptr) return 1;
        AIBinder_dump(binder.get(), neverRead.writeFd(), nullptr, 0);
        return 2;
    });
    neverRead.closeWrite();
    ASSERT_TRUE(mEntered->waitSignal()) << fileText(mServiceErr);
    // The hook is writing; the pipe fills and stays full.
    EXPECT_TRUE(eventually([&] {
        int queued = 0;
        return ioctl(neverRead.readFd(), FIONREAD, &queued) == 0 && queued >= 4096;
    }));
    caller.kill();
    int32_t error = -1;
    ASSERT_TRUE(mReport->receiveInt(&error, 20s)) << "the hook is still writing";
    EXPECT_EQ(EPIPE, error);
    EXPECT_TRUE(echoWorks());
}

// --- lookups that nobody answers -------------------------------------------------------

TEST_F(RobustnessTest, ALookupThatNobodyAnswersFailsWithinItsTime) {
    ASSERT_EQ(0, mkdir(mSocketDir.c_str(), 0700));
    const auto listenAt = [&](const std::string& instance, int backlog) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = socketPath(binder_host::socketFileName(instance));
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd, backlog) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    };
    // Never accepts: the connection waits in the backlog.
    const int unaccepted = listenAt("silent/backlog", 8);
    ASSERT_GE(unaccepted, 0);
    // Accepts every connection and never says a word.
    const int accepting = listenAt("silent/accepted", 8);
    ASSERT_GE(accepting, 0);
    Child acceptor([&]() -> int {
        std::vector<int> kept;
        for (;;) {
            const int fd = accept(accepting, nullptr, nullptr);
            if (fd >= 0) kept.push_back(fd);
        }
    });
    close(accepting);
    // A backlog that is full: a connect itself would wait.
    const int full = listenAt("silent/full", 0);
    ASSERT_GE(full, 0);
    const int filler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = socketPath(binder_host::socketFileName("silent/full"));
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ASSERT_EQ(0, connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address));
    }

    struct Lookup {
        const char* what;
        AIBinder* (*find)(const char*);
    };
    const Lookup lookups[] = {
            {"checkService", AServiceManager_checkService},
            {"getService", AServiceManager_getService},
            {"waitForService", AServiceManager_waitForService},
    };
    for (const char* instance : {"silent/backlog", "silent/accepted", "silent/full"}) {
        for (const Lookup& lookup : lookups) {
            SCOPED_TRACE(std::string(lookup.what) + " of " + instance);
            Child looking([&]() -> int {
                setenv("BINDER_LOOKUP_TIMEOUT_MS", "300", 1);
                binder_host::rereadLimitsForTesting();
                ndk::SpAIBinder binder(lookup.find(instance));
                return binder.get() == nullptr ? 0 : 1;
            });
            // Without a bound the lookup would wait for ever.
            EXPECT_EQ(0, looking.wait(30s));
        }
    }
    acceptor.kill();
    close(unaccepted);
    close(full);
    close(filler);
}

// A client without a pool asks a proxy it holds before handing it out
// again: a service that stopped answering (here: stopped) fails that lookup
// in its time too.
TEST_F(RobustnessTest, ALookupOfAServiceThatStoppedAnsweringFailsWithinItsTime) {
    startService({}, true);
    Pipe found, stopped;
    Child client([&]() -> int {
        found.closeRead();
        stopped.closeWrite();
        setenv("BINDER_LOOKUP_TIMEOUT_MS", "300", 1);
        binder_host::rereadLimitsForTesting();
        ndk::SpAIBinder first(AServiceManager_checkService(kInstance));
        if (first.get() == nullptr) return 1;
        found.signal();
        if (!stopped.waitSignal(30s)) return 2;
        ndk::SpAIBinder again(AServiceManager_checkService(kInstance));
        return again.get() == nullptr && !AIBinder_isAlive(first.get()) ? 0 : 3;
    });
    found.closeWrite();
    stopped.closeRead();
    ASSERT_TRUE(found.waitSignal(30s));
    ASSERT_EQ(0, kill(mService.pid(), SIGSTOP));
    // kill() returns before every thread has stopped: wait for the stop.
    siginfo_t halted{};
    ASSERT_EQ(0, ::waitid(P_PID, static_cast<id_t>(mService.pid()), &halted, WSTOPPED | WNOWAIT));
    stopped.signal();
    EXPECT_EQ(0, client.wait(30s));
    kill(mService.pid(), SIGCONT);
    EXPECT_TRUE(echoWorks());
}

// --- a call nested where an answer is awaited ------------------------------------------

// The bytes of the request registerSessionCallback sends, as a raw peer
// sends it with transaction id `id`: the callback is the peer's handle 1.
std::vector<uint8_t> registration(uint32_t id) {
    std::vector<uint8_t> data;
    std::vector<WireObject> objects;
    ndk::SpAIBinder scripted = binder_host::makeScriptedRemote(
            IAudioRemoteConnect::descriptor,
            [&](transaction_code_t, const AParcel* in, AParcel*) {
                data.assign(in->data.begin(), in->data.end());
                for (const binder_host::ParcelObject& o : in->objects) {
                    WireObject w;
                    w.offset = o.offset;
                    w.kind = WireKind::kSenderBinder;
                    w.stability = 1;
                    w.handle = 1;
                    objects.push_back(w);
                }
                return STATUS_UNKNOWN_TRANSACTION;
            });
    OptResult ignored;
    IAudioRemoteConnect::fromBinder(scripted)->registerSessionCallback(
            ndk::SharedRefBase::make<DumpingCallback>(), &ignored);
    MessageHeader h = wireTransaction(0, FIRST_CALL_TRANSACTION, id, FLAG_PRIVATE_VENDOR);
    return wireMessage(h, data, objects);
}

// The reply to the service's interface query `id`: the callback's descriptor.
std::vector<uint8_t> descriptorReply(uint32_t id) {
    ndk::ScopedAParcel parcel(AParcel_create());
    ndk::AParcel_writeString(parcel.get(), IAudioRemoteConnectCallback::descriptor);
    MessageHeader h;
    h.type = MessageType::kReply;
    h.id = id;
    return wireMessage(h, {parcel.get()->data.begin(), parcel.get()->data.end()});
}

// The next message on `socket` that is not a release.
bool nextMessage(RawSocket& socket, MessageHeader* header) {
    std::vector<uint8_t> payload;
    do {
        if (!socket.receiveMessage(header, &payload)) return false;
    } while (header->type == MessageType::kRelease);
    return true;
}

// A client registers a callback and, instead of answering the service's
// question for the callback's interface, registers the same callback again
// from inside it. The service must ask again, nested, rather than wait for
// its own first question.
TEST_F(RobustnessTest, ARegistrationNestedInTheInterfaceQueryIsServedAndTheServiceStaysUp) {
    startService({}, true);
    RawPeer raw(mSocketPath);
    ASSERT_TRUE(raw.connected());
    RawSocket call = raw.openCallSocket();
    ASSERT_TRUE(call.valid());
    ASSERT_TRUE(call.send(registration(1)));
    MessageHeader first;
    ASSERT_TRUE(nextMessage(call, &first));
    ASSERT_EQ(MessageType::kTransaction, first.type);
    ASSERT_EQ(binder_host::kInterfaceTransaction, first.code);
    ASSERT_TRUE(call.send(registration(2)));
    MessageHeader second;
    ASSERT_TRUE(nextMessage(call, &second)) << "the service waits for its own question";
    ASSERT_EQ(MessageType::kTransaction, second.type);
    ASSERT_EQ(binder_host::kInterfaceTransaction, second.code);
    ASSERT_NE(first.id, second.id);
    ASSERT_TRUE(call.send(descriptorReply(second.id)));
    MessageHeader reply;
    ASSERT_TRUE(nextMessage(call, &reply));
    EXPECT_EQ(MessageType::kReply, reply.type);
    EXPECT_EQ(2u, reply.id);
    EXPECT_EQ(STATUS_OK, reply.status);
    // The first question is answered from what the second one learnt.
    ASSERT_TRUE(call.send(descriptorReply(first.id)));
    ASSERT_TRUE(nextMessage(call, &reply));
    EXPECT_EQ(MessageType::kReply, reply.type);
    EXPECT_EQ(1u, reply.id);
    EXPECT_EQ(STATUS_OK, reply.status);
    EXPECT_TRUE(echoWorks());
}

// A transaction whose id is that of one still open on the socket could take
// the other's reply: the connection closes, with one log line.
TEST_F(RobustnessTest, ANestedTransactionWithTheIdOfAnOpenOneClosesTheConnection) {
    startService({}, true);
    RawPeer raw(mSocketPath);
    ASSERT_TRUE(raw.connected());
    RawSocket call = raw.openCallSocket();
    ASSERT_TRUE(call.valid());
    ASSERT_TRUE(call.send(registration(7)));
    MessageHeader query;
    ASSERT_TRUE(nextMessage(call, &query));
    ASSERT_EQ(binder_host::kInterfaceTransaction, query.code);
    ASSERT_TRUE(call.send(registration(7)));
    EXPECT_TRUE(call.closedByPeer());
    EXPECT_TRUE(raw.primary.closedByPeer());
    EXPECT_TRUE(echoWorks());
    const std::string log = fileText(mServiceErr);
    EXPECT_EQ(1u, countLines(log, "a transaction with the id 7 of one still open")) << log;
}

}  // namespace
