// The installed example service, tools/audioremote-service, against clients
// that misbehave, each a real process: clients whose callbacks never answer
// (registered two-way or one-way) hold none of its handlers, so every other
// client is served, greeted and streamed to; a client that registers again
// and again while it never answers makes it start no thread per
// registration; a service that may start no more threads goes on serving;
// and what a client sends reaches its log cut to a bounded prefix.
#include <sys/resource.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnectCallback.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnect.h>
#include <android/binder_stability.h>

#include "transport_test_util.h"
#include "user_process_util.h"

namespace {

using namespace ttest;
using aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::InfoData;
using aidl::vendor::tavix::hardware::audioremote::OptResult;

constexpr transaction_code_t kRegisterSessionCallback = FIRST_CALL_TRANSACTION;
constexpr int32_t kWelcome = 1;  // the service's first onMsgRecived of a session

// A callback that answers what `answers` says and never returns from the
// rest: its thread waits until the process is killed.
class Callback : public BnAudioRemoteConnectCallback {
  public:
    enum Answers { kNothing, kGreetingsOnly, kEverything };
    explicit Callback(Answers answers) : mAnswers(answers) {}

    ndk::ScopedAStatus onMsgRecived(int32_t msgType, const std::string&, OptResult* out) override {
        if (mAnswers == kNothing) hang();
        if (msgType == kWelcome) {
            std::lock_guard<std::mutex> lock(mMutex);
            mGreeted = true;
            mChanged.notify_all();
        }
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus writeStreamBuffer(const InfoData&, OptResult* out) override {
        if (mAnswers != kEverything) hang();
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus readStreamBuffer(InfoData* data, OptResult* out) override {
        if (mAnswers != kEverything) hang();
        data->value = 0;
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }

    bool waitGreeted(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, limit, [&] { return mGreeted; });
    }

  private:
    [[noreturn]] static void hang() {
        for (;;) pause();
    }

    const Answers mAnswers;
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mGreeted = false;
};

// The service `name` as a child process finds it, with the child's pool
// started for the calls the service makes back.
std::shared_ptr<IAudioRemoteConnect> findService(const std::string& name) {
    ABinderProcess_startThreadPool();
    ndk::SpAIBinder binder(AServiceManager_waitForService(name.c_str()));
    return IAudioRemoteConnect::fromBinder(binder);
}

// registerSessionCallback sent as a one-way call, as a client may send any
// call: the service runs it, and nobody waits for its reply.
bool registerOneWay(const std::shared_ptr<IAudioRemoteConnect>& service,
                    const std::shared_ptr<Callback>& callback) {
    AIBinder* binder = service->asBinder().get();
    AParcel* in = nullptr;
    AParcel* out = nullptr;
    if (AIBinder_prepareTransaction(binder, &in) != STATUS_OK) return false;
    if (AParcel_writeStrongBinder(in, callback->asBinder().get()) != STATUS_OK) {
        AParcel_delete(in);
        return false;
    }
    const binder_status_t sent = AIBinder_transact(binder, kRegisterSessionCallback, &in, &out,
                                                   FLAG_ONEWAY | FLAG_PRIVATE_VENDOR);
    AParcel_delete(out);
    return sent == STATUS_OK;
}

size_t threadsOf(pid_t pid) { return listDirectory("/proc/" + std::to_string(pid) + "/task").size(); }

bool alive(pid_t pid) {
    const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class ExampleServiceTest : public ProcessTest {
  protected:
    // Starts the example service as `name` with `args`, its output in
    // serviceLog(), and waits until it is published. With `user`, the
    // service and this test's tools run as that user.
    void startService(const std::string& name, const std::vector<std::string>& args,
                      const TestUser* user = nullptr) {
        mUser = user;
        std::vector<std::string> all = {"--instance", name};
        all.insert(all.end(), args.begin(), args.end());
        mService = startAs(toolCommand("audioremote-service", all), serviceLog());
        const int waited = runTool("binder-tool", {"wait", "-t", "30", name});
        ASSERT_EQ(0, waited) << serviceLog() << ":\n" << fileText(serviceLog());
    }

    std::string serviceLog() const { return mRoot + "/service.log"; }
    std::string serviceSaid() const { return fileText(serviceLog()); }

    // Runs tools/<tool> to its end (at most a minute, as the service's user
    // when it has one); its exit status, its output in lastToolLog().
    int runTool(const std::string& tool, const std::vector<std::string>& args) {
        mLastToolLog = mRoot + "/" + tool + "." + std::to_string(++mRuns) + ".log";
        Child child = startAs(toolCommand(tool, args), mLastToolLog);
        return child.wait(60s);
    }
    std::string lastToolOutput() const { return fileText(mLastToolLog); }

    // The example client, all the way through: greeted, MESSAGES posted and
    // answered, the stream finished, unregistered.
    int runClient(const std::string& name) {
        return runTool("audioremote-client",
                       {"--instance", name, "--count", "2", "--timeout", "30"});
    }

    // A command in a child, both output streams to `log`, as mUser if set.
    Child startAs(const std::vector<std::string>& argv, const std::string& log) {
        const TestUser* user = mUser;
        return Child([argv, log, user]() -> int {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) return 126;
            if (user != nullptr &&
                (setgroups(0, nullptr) != 0 || setgid(user->gid) != 0 || setuid(user->uid) != 0)) {
                return 125;
            }
            std::vector<char*> raw;
            for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
            raw.push_back(nullptr);
            execv(raw[0], raw.data());
            return 127;
        });
    }

    Child mService;
    const TestUser* mUser = nullptr;
    std::string mLastToolLog;
    int mRuns = 0;
};

// A child that registers a callback answering nothing, two-way or one-way,
// and stays (holding whatever the service waits on) until it is killed. It
// signals `registered` once its call has gone out.
Child silentClient(const std::string& name, bool oneway, Pipe& registered) {
    return Child([&registered, name, oneway]() -> int {
        registered.closeRead();
        std::shared_ptr<IAudioRemoteConnect> service = findService(name);
        if (service == nullptr) return 1;
        auto callback = ndk::SharedRefBase::make<Callback>(Callback::kNothing);
        registered.signal();
        if (oneway) {
            if (!registerOneWay(service, callback)) return 2;
        } else {
            OptResult result;
            service->registerSessionCallback(callback, &result);
        }
        for (;;) pause();
    });
}

TEST_F(ExampleServiceTest, ClientsThatNeverAnswerHoldNoHandlerAndCostOnlyTheirOwnSessions) {
    // More silent registrations than the service's pool has threads; and
    // one one-way registration, which runs on the service object's lane of
    // one-way calls, where it would hold every later one-way call to it.
    struct Case {
        const char* what;
        int silent;
        bool oneway;
    };
    const Case cases[] = {
            {"two-way registrations", 5, false},
            {"a one-way registration", 1, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "example.silent" + std::to_string(++round) + "/default";
        startService(name, {});
        std::vector<Child> silent;
        std::vector<Pipe> registered(static_cast<size_t>(c.silent));
        for (Pipe& pipe : registered) silent.push_back(silentClient(name, c.oneway, pipe));
        for (Pipe& pipe : registered) {
            pipe.closeWrite();
            ASSERT_TRUE(pipe.waitSignal(30s));
        }
        ASSERT_TRUE(eventually([&] {
            return countLines(serviceSaid(), "registered a callback") ==
                   static_cast<size_t>(c.silent);
        }, 30s)) << serviceSaid();

        // A client of the usual kind gets everything: its calls answered,
        // its greeting and its whole stream.
        EXPECT_EQ(0, runClient(name)) << lastToolOutput() << "\nservice:\n" << serviceSaid();

        // A one-way registration of another client is run and greeted.
        Child greeted([name]() -> int {
            std::shared_ptr<IAudioRemoteConnect> service = findService(name);
            auto callback = ndk::SharedRefBase::make<Callback>(Callback::kEverything);
            if (service == nullptr || !registerOneWay(service, callback)) return 1;
            return callback->waitGreeted(30s) ? 0 : 2;
        });
        EXPECT_EQ(0, greeted.wait(60s)) << serviceSaid();
        mService.kill();
    }
}

TEST_F(ExampleServiceTest, AClientThatRegistersAgainAndAgainButNeverAnswersCostsNoThreadEach) {
    const std::string name = "example.again/default";
    startService(name, {"--count", "1000", "--workers", "4"});
    const size_t before = threadsOf(mService.pid());

    // Greetings answered, stream calls never: each registration replaces a
    // session whose stream waits on this client.
    constexpr int kRegistrations = 200;
    Pipe done;
    Child client([&done, name]() -> int {
        done.closeRead();
        std::shared_ptr<IAudioRemoteConnect> service = findService(name);
        if (service == nullptr) return 1;
        std::vector<std::shared_ptr<Callback>> callbacks;
        for (int i = 0; i < kRegistrations; ++i) {
            callbacks.push_back(ndk::SharedRefBase::make<Callback>(Callback::kGreetingsOnly));
            OptResult result;
            if (!service->registerSessionCallback(callbacks.back(), &result).isOk()) return 2;
        }
        done.signal();
        for (;;) pause();
    });
    done.closeWrite();
    ASSERT_TRUE(done.waitSignal(60s)) << serviceSaid();
    ASSERT_TRUE(eventually([&] {
        return serviceSaid().find("registered a callback: session " +
                                  std::to_string(kRegistrations)) != std::string::npos;
    })) << serviceSaid();

    // The pool (4 threads), the 4 workers, and a few of the runtime's own.
    const size_t after = threadsOf(mService.pid());
    EXPECT_LE(after, before + 4 + 4 + 4) << before << " threads before";

    // Others are still served and streamed to, beside the one that waits.
    EXPECT_EQ(0, runClient(name)) << lastToolOutput() << "\nservice:\n" << serviceSaid();

    // Once the client is gone, the call that waited on it returns and its
    // sessions are dropped.
    client.kill();
    EXPECT_TRUE(eventually([&] {
        const std::string said = serviceSaid();
        return said.find("died; dropped session " + std::to_string(kRegistrations)) !=
                       std::string::npos &&
               said.find("session 1: stream stopped") != std::string::npos;
    })) << serviceSaid();
    ASSERT_EQ(0, runTool("binder-tool", {"dump", name}));
    EXPECT_NE(std::string::npos, lastToolOutput().find("sessions: 0\n")) << lastToolOutput();
}

TEST_F(ExampleServiceTest, AServiceThatMayStartNoMoreThreadsGoesOnServing) {
    // RLIMIT_NPROC counts the threads of a user, but never root's: as root
    // the service runs as a user of its own.
    TestUser user;
    if (geteuid() == 0) {
        std::string why;
        ASSERT_TRUE(ensureUser("arlimit1", &user, &why)) << why;
        // The user's own socket directory, as the runtime would make it.
        ASSERT_EQ(0, chmod(mRoot.c_str(), 0755));
        ASSERT_EQ(0, mkdir(mSocketDir.c_str(), 0700));
        ASSERT_EQ(0, chown(mSocketDir.c_str(), user.uid, user.gid));
    }
    const std::string name = "example.limited/default";
    startService(name, {}, geteuid() == 0 ? &user : nullptr);
    ASSERT_EQ(0, runClient(name)) << lastToolOutput();

    // From now on the service cannot start a thread: its user has more
    // tasks than the limit. (Set by a process of the same user: root may
    // lack the capability to change another user's limits.)
    const pid_t service = mService.pid();
    const bool asRoot = geteuid() == 0;
    Child limit([service, asRoot, user] {
        if (asRoot && (setgid(user.gid) != 0 || setuid(user.uid) != 0)) return 100;
        const rlimit none{1, 1};
        return prlimit(service, RLIMIT_NPROC, &none, nullptr) == 0 ? 0 : 1;
    });
    ASSERT_EQ(0, limit.wait());
    std::vector<Child> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(startAs(toolCommand("audioremote-client",
                                              {"--instance", name, "--count", "2", "--timeout",
                                               "30"}),
                                  mRoot + "/client" + std::to_string(i) + ".log"));
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(0, clients[static_cast<size_t>(i)].wait(60s))
                << fileText(mRoot + "/client" + std::to_string(i) + ".log") << "\nservice:\n"
                << serviceSaid();
    }
    EXPECT_TRUE(alive(mService.pid())) << serviceSaid();
    EXPECT_EQ(0, runTool("binder-tool", {"ping", name})) << lastToolOutput();
    // It did try, and said so.
    EXPECT_NE(std::string::npos, serviceSaid().find("cannot start")) << serviceSaid();
}

TEST_F(ExampleServiceTest, ALogLineShowsABoundedPrefixOfWhatAClientSentAndSaysWhatItCut) {
    const std::string name = "example.log/default";
    startService(name, {});
    constexpr size_t kBytes = 512 * 1024;
    constexpr int kMessages = 20;
    Child client([name]() -> int {
        std::shared_ptr<IAudioRemoteConnect> service = findService(name);
        if (service == nullptr) return 1;
        std::string text = "a\nservice: forged\x1b[2J";
        text.resize(kBytes, 'x');
        for (int i = 0; i < kMessages; ++i) {
            OptResult result;
            if (!service->postMsg(i, text, &result).isOk() || result.message != "echo: " + text) {
                return 2;
            }
        }
        return 0;
    });
    ASSERT_EQ(0, client.wait(60s)) << serviceSaid();
    ASSERT_TRUE(eventually([&] {
        return countLines(serviceSaid(), " postMsg(") == static_cast<size_t>(kMessages);
    })) << serviceSaid();
    const std::string said = serviceSaid();
    const std::string shownPart = std::string("\"a\\x0aservice: forged\\x1b[2J") +
                                  std::string(200 - 21, 'x') + "\"... (" +
                                  std::to_string(kBytes - 200) + " more bytes not shown)";
    EXPECT_EQ(static_cast<size_t>(kMessages), countLines(said, shownPart)) << said.substr(0, 2000);
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 1024u);
    EXPECT_LT(said.size(), 64u * 1024) << "the log of " << kMessages << " messages of " << kBytes
                                       << " bytes";
}

}  // namespace
