// Trace lines (BINDER_TRACE) as two real processes write them: a postMsg
// whose service calls the client's callback back from inside it, and a
// one-way call, each traced by both sides with the same object, sizes and
// status, one to standard error and one to a file; nothing at all with
// tracing off. Then, in one process through the in-process remote, what a
// line says of failures, exceptions and odd descriptors, and that a call a
// process makes on its own object is not traced.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnectCallback.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnectCallback.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_stability.h>
#include <binder_host/testing.h>

#include "objects/trace.h"
#include "transport_test_util.h"

namespace {

using namespace ttest;
using aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::InfoData;
using aidl::vendor::tavix::hardware::audioremote::OptResult;

constexpr const char* kService = "vendor.tavix.hardware.audioremote.IAudioRemoteConnect";
constexpr const char* kCallback = "vendor.tavix.hardware.audioremote.IAudioRemoteConnectCallback";
constexpr transaction_code_t kPostMsg = 3;
constexpr transaction_code_t kUnregister = 2;
constexpr transaction_code_t kOnMsgRecived = 3;

// One trace line, in its parts.
struct Line {
    std::string time;
    pid_t pid = 0;
    pid_t thread = 0;
    std::string txn;     // the call, the same on both sides
    std::string inside;  // the call of the other direction it runs inside, or empty
    bool sent = false;
    bool oneway = false;
    pid_t peerPid = 0;
    uid_t peerUid = 0;
    std::string object;
    std::string descriptor;
    transaction_code_t code = 0;
    std::string name;
    long requestBytes = -1, requestFds = -1, replyBytes = -1, replyFds = -1;
    std::string status;
    std::string exception;
    long micros = -1;
};

// The trace lines of `text`; every line that starts as one must be one whole.
std::vector<Line> traceLines(const std::string& text) {
    static const std::regex form(
            "binder-trace (\\d\\d:\\d\\d:\\d\\d\\.\\d{6}) \\[(\\d+)\\] tid=(\\d+) txn=(\\d+-\\d+)"
            "(?: in=(\\d+-\\d+))? (sent|received)( one-way)? "
            "(?:to|from) pid (\\d+) uid (\\d+): object (\\S+) (\\S+) code (\\d+)(?: \\((\\w+)\\))?: "
            "request (\\d+) B (\\d+) fd(?:, reply (\\d+) B (\\d+) fd)?, "
            "(STATUS_OK|STATUS_\\w+ \\(-?\\d+\\))(?:, (EX_\\w+ \\(-\\d+\\)))?, (\\d+) us");
    std::vector<Line> lines;
    std::istringstream in(text);
    for (std::string raw; std::getline(in, raw);) {
        if (raw.rfind("binder-trace", 0) != 0) continue;
        std::smatch m;
        if (!std::regex_match(raw, m, form)) {
            ADD_FAILURE() << "not a trace line: " << raw;
            continue;
        }
        Line l;
        l.time = m[1];
        l.pid = std::stoi(m[2]);
        l.thread = std::stoi(m[3]);
        l.txn = m[4];
        l.inside = m[5];
        l.sent = m[6] == "sent";
        l.oneway = m[7].matched;
        l.peerPid = std::stoi(m[8]);
        l.peerUid = static_cast<uid_t>(std::stoul(m[9]));
        l.object = m[10];
        l.descriptor = m[11];
        l.code = static_cast<transaction_code_t>(std::stoul(m[12]));
        l.name = m[13];
        l.requestBytes = std::stol(m[14]);
        l.requestFds = std::stol(m[15]);
        if (m[16].matched) {
            l.replyBytes = std::stol(m[16]);
            l.replyFds = std::stol(m[17]);
        }
        l.status = m[18];
        l.exception = m[19];
        l.micros = std::stol(m[20]);
        lines.push_back(l);
    }
    return lines;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The index of the first line that `match` takes, or -1.
template <class Match>
int find(const std::vector<Line>& lines, Match match) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (match(lines[i])) return static_cast<int>(i);
    }
    return -1;
}

// --- the two processes ------------------------------------------------------------------

class Heard : public BnAudioRemoteConnectCallback {
  public:
    ndk::ScopedAStatus readStreamBuffer(InfoData*, OptResult* out) override {
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus writeStreamBuffer(const InfoData&, OptResult* out) override {
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus onMsgRecived(int32_t, const std::string& msg, OptResult* out) override {
        heard = msg;
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    std::string heard;
};

// Calls the registered callback back from inside postMsg.
class CallingBack : public BnAudioRemoteConnect {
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
    ndk::ScopedAStatus postMsg(int32_t msgType, const std::string& msg, OptResult* out) override {
        std::shared_ptr<IAudioRemoteConnectCallback> callback;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            callback = mCallback;
        }
        if (callback != nullptr) {
            OptResult ignored;
            callback->onMsgRecived(msgType, "heard " + msg, &ignored);
        }
        out->code = msgType;
        out->message = msg;
        return ndk::ScopedAStatus::ok();
    }

  private:
    std::mutex mMutex;
    std::shared_ptr<IAudioRemoteConnectCallback> mCallback;
};

// BINDER_TRACE as a child sets it before its first call: unset for null.
void useTraceSetting(const char* setting) {
    if (setting != nullptr) {
        setenv("BINDER_TRACE", setting, 1);
    } else {
        unsetenv("BINDER_TRACE");
    }
    binder_host::rereadTraceForTesting();
}

bool sendStderrTo(const std::string& file) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return fd >= 0 && dup2(fd, STDERR_FILENO) >= 0;
}

class TraceTest : public ProcessTest {
  protected:
    struct Run {
        pid_t service = -1;
        pid_t client = -1;
        std::string serviceErr, clientErr;
    };

    // A service and a client child, each with its own BINDER_TRACE: the
    // client registers a callback, posts one message (the service calls the
    // callback back from inside it) and sends one one-way
    // unRegisterSessionCallback. With `traceFile`, where the service traces,
    // the client stays until the service has run the one-way call: a peer
    // that notices the client's exit on another socket first may drop what
    // is still unread on the primary.
    Run runPair(const char* serviceSetting, const char* clientSetting,
                const std::string& traceFile) {
        const std::string name = "trace.test/default";
        Run run;
        run.serviceErr = mRoot + "/service.err";
        run.clientErr = mRoot + "/client.err";
        Pipe ready;
        Pipe done;
        Child service([&]() -> int {
            ready.closeRead();
            if (!sendStderrTo(run.serviceErr)) return 100;
            useTraceSetting(serviceSetting);
            auto object = ndk::SharedRefBase::make<CallingBack>();
            const binder_exception_t published =
                    AServiceManager_addService(object->asBinder().get(), name.c_str());
            ready.sendInt(published);
            if (published != EX_NONE) return 1;
            ABinderProcess_joinThreadPool();
            return 2;
        });
        ready.closeWrite();
        int32_t published = -1;
        EXPECT_TRUE(ready.receiveInt(&published));
        EXPECT_EQ(EX_NONE, published);
        Child client([&]() -> int {
            done.closeWrite();
            if (!sendStderrTo(run.clientErr)) return 100;
            useTraceSetting(clientSetting);
            ndk::SpAIBinder binder(AServiceManager_waitForService(name.c_str()));
            std::shared_ptr<IAudioRemoteConnect> remote = IAudioRemoteConnect::fromBinder(binder);
            if (remote == nullptr) return 3;
            auto heard = ndk::SharedRefBase::make<Heard>();
            OptResult result;
            if (!remote->registerSessionCallback(heard, &result).isOk()) return 4;
            if (!remote->postMsg(7, "hi", &result).isOk() || heard->heard != "heard hi") return 5;
            AParcel* in = nullptr;
            AParcel* out = nullptr;
            if (AIBinder_prepareTransaction(binder.get(), &in) != STATUS_OK) return 6;
            const binder_status_t sent = AIBinder_transact(binder.get(), kUnregister, &in, &out,
                                                           FLAG_ONEWAY | FLAG_PRIVATE_VENDOR);
            AParcel_delete(out);
            done.waitSignal(30s);
            return sent == STATUS_OK ? 0 : 7;
        });
        done.closeRead();
        run.service = service.pid();
        run.client = client.pid();
        if (!traceFile.empty()) {
            EXPECT_TRUE(eventually([&] {
                return countLines(fileText(traceFile), "received one-way") > 0;
            })) << fileText(traceFile);
        }
        done.signal();
        EXPECT_EQ(0, client.wait(30s)) << fileText(run.clientErr);
        service.kill();
        return run;
    }
};

TEST_F(TraceTest, BothSidesTraceANestedCallbackAndAOneWayCall) {
    const std::string traceFile = mRoot + "/service.trace";
    const Run run = runPair(traceFile.c_str(), "1", traceFile);
    const std::vector<Line> client = traceLines(fileText(run.clientErr));
    const std::vector<Line> service = traceLines(fileText(traceFile));
    EXPECT_EQ(0u, traceLines(fileText(run.serviceErr)).size()) << fileText(run.serviceErr);
    const uid_t uid = geteuid();
    for (const auto& [who, lines, self, peer] :
         {std::make_tuple("client", client, run.client, run.service),
          std::make_tuple("service", service, run.service, run.client)}) {
        SCOPED_TRACE(who);
        ASSERT_FALSE(lines.empty());
        for (const Line& l : lines) {
            EXPECT_EQ(self, l.pid);
            EXPECT_EQ(peer, l.peerPid);
            EXPECT_EQ(uid, l.peerUid);
        }
    }

    // The client: postMsg to the service's object 0, and inside it the
    // callback, whose line comes first since a line is written when its
    // call is over.
    const int post = find(client, [](const Line& l) {
        return l.sent && l.code == kPostMsg && l.descriptor == kService && !l.oneway;
    });
    const int back = find(client, [](const Line& l) {
        return !l.sent && l.code == kOnMsgRecived && l.descriptor == kCallback;
    });
    const int oneway = find(client, [](const Line& l) { return l.sent && l.oneway; });
    ASSERT_GE(post, 0) << fileText(run.clientErr);
    ASSERT_GE(back, 0) << fileText(run.clientErr);
    ASSERT_GE(oneway, 0) << fileText(run.clientErr);
    EXPECT_LT(back, post);
    EXPECT_GE(client[post].micros, client[back].micros);
    EXPECT_EQ("0", client[post].object);
    EXPECT_NE("0", client[back].object);
    EXPECT_EQ("STATUS_OK", client[post].status);
    EXPECT_EQ(kUnregister, client[oneway].code);
    EXPECT_EQ("0", client[oneway].object);
    EXPECT_EQ(-1, client[oneway].replyBytes);  // a one-way call has no reply
    // The interface query that fromBinder made, by its name.
    EXPECT_GE(find(client, [](const Line& l) { return l.sent && l.name == "interface"; }), 0);

    // The service: the same three calls, the other way round.
    const int servedPost = find(service, [](const Line& l) {
        return !l.sent && l.code == kPostMsg && l.descriptor == kService && !l.oneway;
    });
    const int calledBack = find(service, [](const Line& l) {
        return l.sent && l.code == kOnMsgRecived && l.descriptor == kCallback;
    });
    const int servedOneway = find(service, [](const Line& l) { return !l.sent && l.oneway; });
    ASSERT_GE(servedPost, 0) << fileText(traceFile);
    ASSERT_GE(calledBack, 0) << fileText(traceFile);
    ASSERT_GE(servedOneway, 0) << fileText(traceFile);
    EXPECT_LT(calledBack, servedPost);
    EXPECT_GE(service[servedPost].micros, service[calledBack].micros);
    struct Pair {
        const char* call;
        const Line& here;
        const Line& there;
    };
    for (const Pair& p : {Pair{"postMsg", client[post], service[servedPost]},
                          Pair{"onMsgRecived", client[back], service[calledBack]},
                          Pair{"one-way", client[oneway], service[servedOneway]}}) {
        SCOPED_TRACE(p.call);
        EXPECT_EQ(p.here.object, p.there.object);  // a handle names one object on both sides
        EXPECT_EQ(p.here.code, p.there.code);
        EXPECT_EQ(p.here.oneway, p.there.oneway);
        EXPECT_EQ(p.here.requestBytes, p.there.requestBytes);
        EXPECT_EQ(p.here.replyBytes, p.there.replyBytes);
        EXPECT_EQ(0, p.here.requestFds);
        EXPECT_EQ(p.here.status, p.there.status);
        // One call, one id on both sides, named by its method.
        EXPECT_EQ(p.here.txn, p.there.txn);
        EXPECT_EQ(p.here.name, p.there.name);
    }
    EXPECT_EQ("postMsg", client[post].name);
    EXPECT_EQ("onMsgRecived", client[back].name);
    EXPECT_EQ("unRegisterSessionCallback", client[oneway].name);
    // The postMsg was sent by the client; the callback by the service, from
    // inside the postMsg it served, and the client ran it inside its wait.
    EXPECT_EQ(0u, client[post].txn.rfind(std::to_string(run.client) + "-", 0));
    EXPECT_EQ(0u, service[calledBack].txn.rfind(std::to_string(run.service) + "-", 0));
    EXPECT_NE(client[post].txn, client[back].txn);
    EXPECT_EQ(client[post].txn, service[calledBack].inside);
    EXPECT_EQ(client[post].txn, client[back].inside);
    EXPECT_EQ("", client[post].inside);
    // The callback ran on the client's thread that waited in postMsg.
    EXPECT_EQ(client[post].thread, client[back].thread);
    EXPECT_EQ(service[servedPost].thread, service[calledBack].thread);
    // The postMsg and its callback, as each side traced them, in the log.
    for (const auto& [text, a, b] :
         {std::make_tuple(fileText(run.clientErr), client[back], client[post]),
          std::make_tuple(fileText(traceFile), service[calledBack], service[servedPost])}) {
        std::istringstream in(text);
        for (std::string raw; std::getline(in, raw);) {
            if (contains(raw, "txn=" + a.txn + " ") || contains(raw, "txn=" + b.txn + " ")) {
                std::cout << raw << "\n";
            }
        }
    }
}

TEST_F(TraceTest, OffWritesNothing) {
    // "0" and no setting at all.
    const Run run = runPair(nullptr, "0", "");
    for (const std::string& file : {run.clientErr, run.serviceErr}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(0u, countLines(fileText(file), "binder-trace")) << fileText(file);
    }
}

// --- one process --------------------------------------------------------------------------

constexpr const char* kOddDescriptor = "odd name\nwith\\bytes";

enum : transaction_code_t {
    kAnswer = FIRST_CALL_TRANSACTION,
    kFail,
    kRefuse,
    kFire,
};

binder_status_t oddTransact(AIBinder*, transaction_code_t code, const AParcel*, AParcel* out) {
    switch (code) {
        case kAnswer:
            return AParcel_writeInt32(out, 42);
        case kFail:
            return STATUS_BAD_VALUE;
        case kRefuse: {
            const ndk::ScopedAStatus refused =
                    ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_ARGUMENT);
            return AParcel_writeStatusHeader(out, refused.get());
        }
        case kFire:
            return STATUS_OK;
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

TEST_F(TraceTest, ALineNamesStatusesAndExceptionsAndKeepsOddDescriptorsOnOneLine) {
    struct Case {
        transaction_code_t code;
        binder_flags_t flags;
        const char* status;
        const char* exception;
        const char* name;
    };
    const Case cases[] = {
            {kAnswer, 0, "STATUS_OK", "", ""},
            {kFail, 0, "STATUS_BAD_VALUE (-22)", "", ""},
            {kRefuse, 0, "STATUS_OK", "EX_ILLEGAL_ARGUMENT (-3)", ""},
            {16777215, 0, "STATUS_UNKNOWN_TRANSACTION (-74)", "", "getInterfaceVersion"},
            {kFire, FLAG_ONEWAY, "STATUS_OK", "", ""},
    };
    const std::string traceFile = mRoot + "/trace";
    // In a child, which ends with the file still open (no other thread then
    // writes to it).
    Child child([&]() -> int {
        useTraceSetting(traceFile.c_str());
        static AIBinder_Class* clazz = AIBinder_Class_define(
                kOddDescriptor, [](void*) -> void* { return nullptr; }, [](void*) {}, oddTransact);
        ndk::SpAIBinder local(AIBinder_new(clazz, nullptr));
        ndk::SpAIBinder remote = binder_host::makeInProcessRemote(local);
        if (!AIBinder_associateClass(remote.get(), clazz)) return 3;
        auto call = [](AIBinder* binder, transaction_code_t code,
                       binder_flags_t flags) -> binder_status_t {
            AParcel* in = nullptr;
            AParcel* out = nullptr;
            if (AIBinder_prepareTransaction(binder, &in) != STATUS_OK) return STATUS_NO_MEMORY;
            const binder_status_t status = AIBinder_transact(binder, code, &in, &out, flags);
            AParcel_delete(out);
            return status;
        };
        // A call on the local object itself crosses nothing: no line.
        const size_t before = countLines(fileText(traceFile), "binder-trace");
        if (call(local.get(), kAnswer, 0) != STATUS_OK) return 4;
        if (countLines(fileText(traceFile), "binder-trace") != before) return 5;
        for (const Case& c : cases) call(remote.get(), c.code, c.flags);
        // The one-way call runs on the process pool.
        return eventually([&] { return countLines(fileText(traceFile), "received one-way") > 0; })
                       ? 0
                       : 6;
    });
    const pid_t childPid = child.pid();
    ASSERT_EQ(0, child.wait(30s)) << fileText(traceFile);

    const std::vector<Line> lines = traceLines(fileText(traceFile));
    const std::string shownDescriptor = "odd\\x20name\\x0awith\\x5cbytes";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const int sent = find(lines, [&](const Line& l) { return l.sent && l.code == c.code; });
        const int received =
                find(lines, [&](const Line& l) { return !l.sent && l.code == c.code; });
        ASSERT_GE(sent, 0) << fileText(traceFile);
        ASSERT_GE(received, 0) << fileText(traceFile);
        const Line& out = lines[static_cast<size_t>(sent)];
        for (const Line* l : {&out, &lines[static_cast<size_t>(received)]}) {
            EXPECT_EQ(childPid, l->pid);
            EXPECT_EQ(childPid, l->peerPid);  // its own process
            EXPECT_EQ(shownDescriptor, l->descriptor);
            EXPECT_EQ(c.status, l->status);
            EXPECT_EQ(c.exception, l->exception);
            EXPECT_EQ(c.name, l->name);
            EXPECT_EQ((c.flags & FLAG_ONEWAY) != 0, l->oneway);
            // Without a connection the object is named by its address, the
            // same on both lines.
            EXPECT_EQ(0u, l->object.rfind("0x", 0)) << l->object;
            EXPECT_EQ(out.object, l->object);
        }
    }
}

}  // namespace
