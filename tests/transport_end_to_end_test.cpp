// The interface library across two real processes: a service child
// publishes an IAudioRemoteConnect, this process finds it by name and calls
// it; callbacks come back from inside registerSessionCallback and later from
// the service's own thread; InfoData records carry shared-memory descriptors
// both ways. Then the project's own programs do the same end to end.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnectCallback.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnectCallback.h>

#include "transport_test_util.h"

namespace {

using namespace ttest;
using aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::InfoData;
using aidl::vendor::tavix::hardware::audioremote::OptResult;

constexpr const char* kInstance = "vendor.tavix.hardware.audioremote.IAudioRemoteConnect/default";

// postMsg types the test service knows; any other is echoed.
constexpr int32_t kWhoCalls = 100;  // code: caller's uid, message: caller's pid
constexpr int32_t kRefuse = -1;     // a service-specific error

// onMsgRecived types the test service sends.
constexpr int32_t kInside = 1;  // from inside registerSessionCallback
constexpr int32_t kLater = 2;   // from the service's own thread
constexpr int32_t kReport = 3;  // what the service saw of the stream buffers

std::string readAll(int fd, size_t max) {
    std::string text(max, '\0');
    const ssize_t n = pread(fd, text.data(), max, 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text.c_str();  // up to the first NUL
}

int sharedMemory(const std::string& text, size_t size) {
    const int fd = memfd_create("test", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

std::set<int> fdNumbers() {
    std::set<int> numbers;
    for (const std::string& entry : openFds()) numbers.insert(std::atoi(entry.c_str()));
    return numbers;
}

// --- the service, in the child ---------------------------------------------------------

class TestService : public BnAudioRemoteConnect {
  public:
    ndk::ScopedAStatus registerSessionCallback(
            const std::shared_ptr<IAudioRemoteConnectCallback>& callback,
            OptResult* out) override {
        if (callback == nullptr) {
            return ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_ARGUMENT);
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mCallback = callback;
        }
        OptResult inside;
        ndk::ScopedAStatus status =
                callback->onMsgRecived(kInside, "inside registerSessionCallback", &inside);
        out->code = status.isOk() ? inside.code : -1;
        out->message = status.isOk() ? inside.message : status.getDescription();
        std::thread([self = ref<TestService>(), callback] { self->stream(callback); }).detach();
        return ndk::ScopedAStatus::ok();
    }

    ndk::ScopedAStatus unRegisterSessionCallback(OptResult* out) override {
        std::lock_guard<std::mutex> lock(mMutex);
        out->code = mCallback != nullptr ? 0 : 1;
        mCallback.reset();
        return ndk::ScopedAStatus::ok();
    }

    ndk::ScopedAStatus postMsg(int32_t msgType, const std::string& msg, OptResult* out) override {
        if (msgType == kRefuse) {
            return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(42, "refused");
        }
        if (msgType == kWhoCalls) {
            out->code = static_cast<int32_t>(AIBinder_getCallingUid());
            out->message = std::to_string(AIBinder_getCallingPid());
            return ndk::ScopedAStatus::ok();
        }
        out->code = msgType + 1000;
        out->message = "service got " + msg;
        return ndk::ScopedAStatus::ok();
    }

    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        std::string text = "dump:";
        for (uint32_t i = 0; i < numArgs; ++i) text += std::string(i ? "," : "") + args[i];
        text += "\n";
        return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())
                       ? STATUS_OK
                       : STATUS_FAILED_TRANSACTION;
    }

  private:
    // Runs on a thread of the service's own, so none of these calls is
    // nested in a call of the client's.
    void stream(const std::shared_ptr<IAudioRemoteConnectCallback>& callback) {
        OptResult ignored;
        callback->onMsgRecived(kLater, "from the service's thread", &ignored);

        const std::set<int> before = fdNumbers();
        std::string report;
        {
            InfoData out;
            out.tag = "out";
            out.value = 1;
            out.handle.fds.emplace_back(sharedMemory("service frame", 64));
            out.handle.ints = {13};
            out.buffer = {1, 2, 3};
            OptResult played;
            ndk::ScopedAStatus status = callback->writeStreamBuffer(out, &played);
            report += "write=" + (status.isOk() ? played.message : status.getDescription());

            ndk::ScopedFileDescriptor memory(sharedMemory("", 4096));
            InfoData in;
            in.tag = "in";
            in.handle.fds.push_back(memory.dup());
            in.handle.ints = {4096};
            OptResult captured;
            status = callback->readStreamBuffer(&in, &captured);
            report += ";read=" + (status.isOk() ? captured.message : status.getDescription());
            report += ";value=" + std::to_string(in.value);
            report += ";shared=" + readAll(memory.get(), 64);
            report += ";clientfd=" +
                      (in.handle.fds.size() == 2 ? readAll(in.handle.fds[1].get(), 64)
                                                 : std::string("missing"));
        }
        // Every descriptor that arrived or was made for the records has
        // gone with them: the records' own at once, the runtime's copies of
        // those that crossed a moment later (on its closer thread).
        size_t leaked = 0;
        eventually([&] {
            const std::set<int> after = fdNumbers();
            leaked = 0;
            for (int fd : after) leaked += before.count(fd) == 0 ? 1 : 0;
            return leaked == 0;
        }, 2s);
        report += ";leaked=" + std::to_string(leaked);
        callback->onMsgRecived(kReport, report, &ignored);
    }

    std::mutex mMutex;
    std::shared_ptr<IAudioRemoteConnectCallback> mCallback;
};

// --- the client's callback -------------------------------------------------------------

class RecordingCallback : public BnAudioRemoteConnectCallback {
  public:
    struct Message {
        int32_t type;
        std::string text;
        std::thread::id thread;
    };

    ndk::ScopedAStatus onMsgRecived(int32_t msgType, const std::string& msg,
                                    OptResult* out) override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mMessages.push_back({msgType, msg, std::this_thread::get_id()});
        }
        mChanged.notify_all();
        out->code = 5;
        out->message = "ack " + std::to_string(msgType);
        return ndk::ScopedAStatus::ok();
    }

    // Reads the frame from the shared memory of the first descriptor.
    ndk::ScopedAStatus writeStreamBuffer(const InfoData& data, OptResult* out) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mWriteTag = data.tag;
        mWriteBuffer = data.buffer;
        mWriteFds = data.handle.fds.size();
        mFrame = data.handle.fds.empty() ? "" : readAll(data.handle.fds[0].get(), 64);
        out->code = 0;
        out->message = "read " + mFrame;
        return ndk::ScopedAStatus::ok();
    }

    // Writes into the shared memory of the first descriptor and sends a
    // descriptor of its own back with the record.
    ndk::ScopedAStatus readStreamBuffer(InfoData* data, OptResult* out) override {
        if (data->handle.fds.empty() || data->handle.ints.empty()) {
            out->code = -1;
            return ndk::ScopedAStatus::ok();
        }
        const size_t size = static_cast<size_t>(data->handle.ints[0]);
        void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED,
                            data->handle.fds[0].get(), 0);
        if (memory == MAP_FAILED) {
            out->code = -2;
            return ndk::ScopedAStatus::ok();
        }
        std::memcpy(memory, "client frame", 12);
        munmap(memory, size);
        data->value = 12;
        data->handle.fds.emplace_back(sharedMemory("client fd", 16));
        out->code = 0;
        out->message = "wrote 12";
        return ndk::ScopedAStatus::ok();
    }

    bool waitFor(int32_t type, Message* found) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, 10s, [&] {
            for (const Message& m : mMessages) {
                if (m.type == type) {
                    *found = m;
                    return true;
                }
            }
            return false;
        });
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Message> mMessages;
    std::string mWriteTag;
    std::vector<int8_t> mWriteBuffer;
    size_t mWriteFds = 0;
    std::string mFrame;
};

// The service child is forked before this process has any thread.
class EndToEndTest : public ProcessTest {
  protected:
    void SetUp() override {
        ProcessTest::SetUp();
        Pipe ready;
        mService = publishInChild(
                kInstance, [] { return ndk::SharedRefBase::make<TestService>()->asBinder(); },
                ready);
        ready.closeWrite();
        int32_t published = -1000;
        ASSERT_TRUE(ready.receiveInt(&published));
        ASSERT_EQ(EX_NONE, published);
        // The service calls back from its own thread: this process serves.
        ABinderProcess_startThreadPool();
    }
    void TearDown() override {
        mService.kill();
        ProcessTest::TearDown();
    }

    std::shared_ptr<IAudioRemoteConnect> connect() {
        ndk::SpAIBinder binder(AServiceManager_waitForService(kInstance));
        return IAudioRemoteConnect::fromBinder(binder);
    }

    Child mService;
};

TEST_F(EndToEndTest, PostMsgTravelsToTheServiceAndItsResultBack) {
    std::shared_ptr<IAudioRemoteConnect> service = connect();
    ASSERT_NE(nullptr, service);
    EXPECT_TRUE(service->isRemote());

    OptResult result;
    ndk::ScopedAStatus status = service->postMsg(7, "hello", &result);
    ASSERT_TRUE(status.isOk()) << status.getDescription();
    EXPECT_EQ(1007, result.code);
    EXPECT_EQ("service got hello", result.message);

    // An error status comes back alone and leaves the result as it was.
    OptResult untouched{3, "before"};
    status = service->postMsg(kRefuse, "x", &untouched);
    EXPECT_EQ(EX_SERVICE_SPECIFIC, status.getExceptionCode());
    EXPECT_EQ(42, status.getServiceSpecificError());
    EXPECT_STREQ("refused", status.getMessage());
    EXPECT_EQ((OptResult{3, "before"}), untouched);

    // The service sees this process as the caller.
    ASSERT_TRUE(service->postMsg(kWhoCalls, "", &result).isOk());
    EXPECT_EQ(static_cast<int32_t>(getuid()), result.code);
    EXPECT_EQ(std::to_string(getpid()), result.message);

    int32_t version = 0;
    ASSERT_TRUE(service->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(IAudioRemoteConnect::version, version);
    std::string hash;
    ASSERT_TRUE(service->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(IAudioRemoteConnect::hash, hash);
    EXPECT_EQ(STATUS_OK, AIBinder_ping(service->asBinder().get()));

    // dump runs in the service and writes to the descriptor passed along.
    Pipe out;
    const char* args[] = {"-a", "two words"};
    EXPECT_EQ(STATUS_OK, service->dump(out.writeFd(), args, 2));
    out.closeWrite();
    char text[64] = {};
    ASSERT_TRUE(out.receive(text, 18));
    EXPECT_EQ("dump:-a,two words\n", std::string(text));
}

TEST_F(EndToEndTest, CallbacksComeBackInsideTheCallAndFromTheServicesThreadWithDescriptors) {
    std::shared_ptr<IAudioRemoteConnect> service = connect();
    ASSERT_NE(nullptr, service);
    ASSERT_EQ(STATUS_OK, AIBinder_ping(service->asBinder().get()));
    // The session's sockets grow with its calls; every other descriptor
    // that came with a record must go with it.
    const std::set<std::string> fdsConnected = fdsOtherThanSockets();

    auto callback = ndk::SharedRefBase::make<RecordingCallback>();
    OptResult registered;
    ndk::ScopedAStatus status = service->registerSessionCallback(callback, &registered);
    ASSERT_TRUE(status.isOk()) << status.getDescription();
    // The service's call on the callback finished inside ours, on this
    // thread, and its result reached the service.
    EXPECT_EQ(5, registered.code);
    EXPECT_EQ("ack 1", registered.message);
    RecordingCallback::Message inside{};
    ASSERT_TRUE(callback->waitFor(kInside, &inside));
    EXPECT_EQ(std::this_thread::get_id(), inside.thread);

    RecordingCallback::Message later{}, report{};
    ASSERT_TRUE(callback->waitFor(kLater, &later));
    EXPECT_NE(std::this_thread::get_id(), later.thread);  // one of this process's binder threads
    ASSERT_TRUE(callback->waitFor(kReport, &report));
    {
        std::lock_guard<std::mutex> lock(callback->mMutex);
        EXPECT_EQ("out", callback->mWriteTag);
        EXPECT_EQ((std::vector<int8_t>{1, 2, 3}), callback->mWriteBuffer);
        EXPECT_EQ(1u, callback->mWriteFds);
        EXPECT_EQ("service frame", callback->mFrame);
    }
    // What the service saw: the client read its frame, the client's write
    // into the shared memory, the client's own descriptor, nothing leaked.
    EXPECT_EQ("write=read service frame;read=wrote 12;value=12;shared=client frame;"
              "clientfd=client fd;leaked=0",
              report.text);
    // Here too every received descriptor went with its record.
    EXPECT_TRUE(eventually([&] { return fdsOtherThanSockets() == fdsConnected; }));

    OptResult unregistered;
    ASSERT_TRUE(service->unRegisterSessionCallback(&unregistered).isOk());
    EXPECT_EQ(0, unregistered.code);
}

// --- the project's programs ------------------------------------------------------------

// Starts tools/<tool> with `args`, its standard output and error going to
// `logFile`.
Child startTool(const std::string& tool, const std::vector<std::string>& args,
                const std::string& logFile) {
    return startCommand(toolCommand(tool, args), logFile, logFile);
}


struct ToolRun {
    int status;
    std::string output;
};

class ToolsTest : public ProcessTest {
  protected:
    ToolRun run(const std::string& tool, const std::vector<std::string>& args) {
        const std::string log = mRoot + "/" + tool + ".log";
        Child child = startTool(tool, args, log);
        const int status = child.wait(60s);
        return {status, fileText(log)};
    }
};

TEST_F(ToolsTest, ServiceClientAndBinderToolEndToEnd) {
    const std::string instance = "tools.test/default";
    const std::string serviceLog = mRoot + "/service.log";
    Child service = startTool("audioremote-service", {"--instance", instance, "--count", "2"},
                              serviceLog);

    const ToolRun client =
            run("audioremote-client", {"--instance", instance, "--count", "2", "--timeout", "30"});
    EXPECT_EQ(0, client.status) << client.output;
    for (const char* line : {
                 "client: callback onMsgRecived(1, \"welcome, session 1\")",
                 "client: postMsg(2, \"hello #2\") -> code 2 \"echo: hello #2\"",
                 "shared memory holds \"frame 2 of session 1 from the service\"",
                 "client: unRegisterSessionCallback -> code 0 \"unregistered session 1\"",
                 "client: done: 2 message(s), 2 frame(s) played, 2 capture(s) written",
         }) {
        EXPECT_NE(std::string::npos, client.output.find(line)) << line << "\n" << client.output;
    }

    ToolRun list = run("binder-tool", {"list"});
    EXPECT_EQ(0, list.status);
    EXPECT_NE(std::string::npos, list.output.find(mSocketDir)) << list.output;
    EXPECT_NE(std::string::npos, list.output.find(instance + " ")) << list.output;
    EXPECT_NE(std::string::npos, list.output.find("running")) << list.output;
    ToolRun ping = run("binder-tool", {"ping", instance});
    EXPECT_EQ(0, ping.status) << ping.output;
    EXPECT_NE(std::string::npos, ping.output.find(instance + ": alive")) << ping.output;
    ToolRun dump = run("binder-tool", {"dump", instance, "--all", "two words"});
    EXPECT_EQ(0, dump.status) << dump.output;
    EXPECT_NE(std::string::npos, dump.output.find("dump arguments: \"--all\" \"two words\""))
            << dump.output;
    EXPECT_NE(std::string::npos, dump.output.find("sessions: 0")) << dump.output;

    service.kill(SIGTERM);
    const std::string said = fileText(serviceLog);
    for (const char* line : {"registered a callback: session 1",
                             "session 1: readStreamBuffer round 2 -> code 0, shared memory now "
                             "holds \"capture 2 from client pid",
                             "unregistered: unregistered session 1", "service: stopping on SIGTERM"}) {
        EXPECT_NE(std::string::npos, said.find(line)) << line << "\n" << said;
    }

    list = run("binder-tool", {"list"});
    EXPECT_NE(std::string::npos, list.output.find(instance + "  stale")) << list.output;
    ping = run("binder-tool", {"ping", instance});
    EXPECT_EQ(1, ping.status) << ping.output;
    EXPECT_EQ(2, run("binder-tool", {"frobnicate"}).status);
}

}  // namespace

namespace {

// Counts the stream calls it gets; each one may be held (the gate) so that
// a test can end the session in the middle of a stream.
class CountingCallback : public BnAudioRemoteConnectCallback {
  public:
    ndk::ScopedAStatus onMsgRecived(int32_t, const std::string&, OptResult* out) override {
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus writeStreamBuffer(const InfoData&, OptResult* out) override {
        ++calls;
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus readStreamBuffer(InfoData* data, OptResult* out) override {
        ++calls;
        data->value = 0;
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    std::atomic<int> calls{0};
};

TEST_F(ToolsTest, TheExampleServiceStopsAStreamWhenItsSessionEndsAndEscapesWhatClientsSend) {
    const std::string instance = "tools.stream/default";
    const std::string serviceLog = mRoot + "/service.log";
    Child service = startTool("audioremote-service", {"--instance", instance, "--count", "1000"},
                              serviceLog);
    ABinderProcess_startThreadPool();  // the stream comes from the service's own thread
    ndk::SpAIBinder binder(AServiceManager_waitForService(instance.c_str()));
    std::shared_ptr<IAudioRemoteConnect> remote = IAudioRemoteConnect::fromBinder(binder);
    ASSERT_NE(nullptr, remote);

    // Replaced: the first session's stream stops when the client registers
    // again; unregistered: the second one stops too.
    auto first = ndk::SharedRefBase::make<CountingCallback>();
    auto second = ndk::SharedRefBase::make<CountingCallback>();
    OptResult result;
    ASSERT_TRUE(remote->registerSessionCallback(first, &result).isOk());
    ASSERT_TRUE(eventually([&] { return first->calls.load() > 2; }));
    ASSERT_TRUE(remote->registerSessionCallback(second, &result).isOk());
    ASSERT_TRUE(eventually([&] {
        return fileText(serviceLog).find("session 1: stream stopped") != std::string::npos;
    })) << fileText(serviceLog);
    const int firstCalls = first->calls.load();
    ASSERT_TRUE(eventually([&] { return second->calls.load() > 2; }));
    ASSERT_TRUE(remote->unRegisterSessionCallback(&result).isOk());
    ASSERT_TRUE(eventually([&] {
        return fileText(serviceLog).find("session 2: stream stopped") != std::string::npos;
    })) << fileText(serviceLog);
    const int secondCalls = second->calls.load();
    // Neither session gets another call; at most the one in flight arrived.
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(first->calls.load(), firstCalls + 1);
    EXPECT_LE(second->calls.load(), secondCalls + 1);
    EXPECT_LT(second->calls.load(), 2000);

    // What a client sends reaches the log escaped: no forged line, no
    // terminal control sequence.
    ASSERT_TRUE(remote->postMsg(3, "a\nservice: forged line\x1b[2J\"", &result).isOk());
    ASSERT_TRUE(eventually([&] {
        return fileText(serviceLog).find("postMsg(3, ") != std::string::npos;
    }));
    const std::string log = fileText(serviceLog);
    EXPECT_NE(std::string::npos, log.find("\"a\\x0aservice: forged line\\x1b[2J\\\"\"")) << log;
    EXPECT_EQ(std::string::npos, log.find("\nservice: forged line")) << log;
    EXPECT_EQ(std::string::npos, log.find('\x1b')) << log;
    service.kill(SIGTERM);
}

}  // namespace
