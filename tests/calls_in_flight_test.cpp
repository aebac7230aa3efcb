// Calls that can be seen while they wait, with real processes: a call
// still waiting after BINDER_SLOW_CALL_MS gets one slow-call line in the
// caller and one in the process serving it, with the same call id, a
// "waiting" trace line, and shows in binder-tool calls on the serving side
// with its thread, id, peer and method; a service whose call on a callback
// waits in a client that never started its pool says so in its slow-call
// line and its listing. Off (0), nothing is logged.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnectCallback.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnectCallback.h>

#include <binder_host/testing.h>

#include <binder_host/service_directory.h>

#include "objects/in_flight.h"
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

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The lines of `text` that contain `part`.
std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (contains(line, part)) found.push_back(line);
    }
    return found;
}

// The txn= of a line, or empty.
std::string txnOf(const std::string& line) {
    static const std::regex txn("txn=(\\d+-\\d+)");
    std::smatch m;
    return std::regex_search(line, m, txn) ? m[1].str() : "";
}

// Sets BINDER_SLOW_CALL_MS (and BINDER_TRACE) in a child before its first call.
void useSettings(const char* slowMs, const char* trace) {
    setenv("BINDER_SLOW_CALL_MS", slowMs, 1);
    binder_host::rereadSlowCallForTesting();
    if (trace != nullptr) {
        setenv("BINDER_TRACE", trace, 1);
    } else {
        unsetenv("BINDER_TRACE");
    }
    binder_host::rereadTraceForTesting();
}

void touchFile(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
}

bool sendStderrTo(const std::string& file) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return fd >= 0 && dup2(fd, STDERR_FILENO) >= 0;
}

// A service whose postMsg runs until the file `release` exists.
class Slow : public BnAudioRemoteConnect {
  public:
    explicit Slow(std::string release) : mRelease(std::move(release)) {}
    ndk::ScopedAStatus registerSessionCallback(const std::shared_ptr<IAudioRemoteConnectCallback>&,
                                               OptResult* out) override {
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus unRegisterSessionCallback(OptResult* out) override {
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus postMsg(int32_t, const std::string&, OptResult* out) override {
        while (access(mRelease.c_str(), F_OK) != 0) usleep(10000);
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }

  private:
    const std::string mRelease;
};

class Quiet : public BnAudioRemoteConnectCallback {
  public:
    ndk::ScopedAStatus readStreamBuffer(InfoData*, OptResult* out) override {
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

class CallsInFlightTest : public ProcessTest {
  protected:
    // Runs binder-tool with `args` to its end; its standard output.
    std::string tool(const std::vector<std::string>& args, int* status = nullptr) {
        const std::string base = mRoot + "/tool." + std::to_string(++mRuns);
        Child child = startCommand(toolCommand("binder-tool", args), base + ".out", base + ".err");
        const int rc = child.wait(60s);
        if (status != nullptr) *status = rc;
        EXPECT_EQ(0, rc) << fileText(base + ".err");
        return fileText(base + ".out");
    }

    // Forks a service publishing `object` as `name` with the given settings.
    template <class Make>
    Child startService(const std::string& name, const char* slowMs, const char* trace,
                       const std::string& errFile, Make make) {
        Pipe ready;
        Child service = publishInChild(
                name,
                [&] {
                    if (!sendStderrTo(errFile)) _exit(100);
                    useSettings(slowMs, trace);
                    return make()->asBinder();
                },
                ready);
        ready.closeWrite();
        int32_t published = -1;
        EXPECT_TRUE(ready.receiveInt(&published));
        EXPECT_EQ(EX_NONE, published);
        return service;
    }

    int mRuns = 0;
};

TEST_F(CallsInFlightTest, ASlowCallShowsOnBothSidesWithOneIdWhileItWaits) {
    const std::string name = "calls.slow/default";
    const std::string release = mRoot + "/release";
    const std::string serviceErr = mRoot + "/service.err";
    const std::string clientErr = mRoot + "/client.err";
    const std::string serviceTrace = mRoot + "/service.trace";
    Child service = startService(name, "100", serviceTrace.c_str(), serviceErr,
                                 [&] { return ndk::SharedRefBase::make<Slow>(release); });
    Child client([&]() -> int {
        if (!sendStderrTo(clientErr)) return 100;
        useSettings("100", "1");
        // Calls elsewhere first: a call's id is the process's, not the
        // connection's, and the service must still see this one's.
        ndk::SpAIBinder local = ndk::SharedRefBase::make<Slow>(release)->asBinder();
        ndk::SpAIBinder elsewhere = binder_host::makeInProcessRemote(local);
        for (int i = 0; i < 5; ++i) {
            if (AIBinder_ping(elsewhere.get()) != STATUS_OK) return 5;
        }
        std::shared_ptr<IAudioRemoteConnect> remote = IAudioRemoteConnect::fromBinder(
                ndk::SpAIBinder(AServiceManager_waitForService(name.c_str())));
        if (remote == nullptr) return 3;
        OptResult result;
        return remote->postMsg(1, "slow", &result).isOk() ? 0 : 4;
    });
    const pid_t clientPid = client.pid();
    // Both sides log the call while it waits (on a slow machine the calls
    // of the lookup may be logged too: only postMsg's lines are looked at).
    const std::string slowPost = "postMsg (code 3)";
    auto slowLines = [&](const std::string& file) {
        std::vector<std::string> lines;
        for (const std::string& l : linesWith(fileText(file), "binder: slow call")) {
            if (contains(l, slowPost)) lines.push_back(l);
        }
        return lines;
    };
    ASSERT_TRUE(eventually([&] {
        return !slowLines(clientErr).empty() && !slowLines(serviceErr).empty();
    })) << fileText(clientErr) << fileText(serviceErr);

    const std::string json = tool({"calls", "--json", name});
    const std::string table = tool({"calls", name});
    std::cout << table;  // shown in the test's log
    ASSERT_TRUE(eventually([&] { return contains(fileText(clientErr), "waiting sent"); }))
            << fileText(clientErr);
    touchFile(release);
    EXPECT_EQ(0, client.wait(30s)) << fileText(clientErr);

    const std::vector<std::string> caller = slowLines(clientErr);
    const std::vector<std::string> callee = slowLines(serviceErr);
    ASSERT_EQ(1u, caller.size()) << fileText(clientErr);  // one line per slow call
    ASSERT_EQ(1u, callee.size()) << fileText(serviceErr);
    std::cout << caller[0] << "\n" << callee[0] << "\n";
    const std::string txn = txnOf(caller[0]);
    EXPECT_EQ(std::to_string(clientPid) + "-", txn.substr(0, txn.find('-') + 1));
    EXPECT_EQ(txn, txnOf(callee[0]));
    for (const std::string& part :
         {std::string("waiting "), " ms so far for pid " + std::to_string(service.pid()),
          std::string("object 0 vendor.tavix.hardware.audioremote.IAudioRemoteConnect postMsg "
                      "(code 3)"),
          std::string("it has not answered yet")}) {
        EXPECT_TRUE(contains(caller[0], part)) << part << "\n" << caller[0];
    }
    for (const std::string& part : {"serving pid " + std::to_string(clientPid),
                                    std::string("postMsg (code 3)"),
                                    std::string("the method itself runs")}) {
        EXPECT_TRUE(contains(callee[0], part)) << part << "\n" << callee[0];
    }

    // The listing: the call served, by id, thread, peer and method.
    EXPECT_TRUE(contains(json, "\"txn\": \"" + txn + "\"")) << json;
    EXPECT_TRUE(contains(json, "\"peer\": {\"pid\": " + std::to_string(clientPid))) << json;
    EXPECT_TRUE(contains(json, "\"method\": \"postMsg\", \"code\": 3, \"oneway\": false"))
            << json;
    EXPECT_TRUE(contains(json, "\"outgoing\": []")) << json;
    EXPECT_TRUE(contains(table, txn)) << table;

    // The trace: a waiting line on each side, then the lines of the call's
    // end, all with the same id.
    const std::string serviceTraced = fileText(serviceTrace);
    const std::string clientTraced = fileText(clientErr);
    for (const auto& [text, waiting] : {std::make_pair(clientTraced, "waiting sent"),
                                        std::make_pair(serviceTraced, "waiting received")}) {
        std::string waited;
        for (const std::string& line : linesWith(text, waiting)) {
            if (contains(line, "(postMsg)")) waited = line;
        }
        EXPECT_EQ(txn, txnOf(waited)) << text;
        bool ended = false;
        for (const std::string& line : linesWith(text, "txn=" + txn + " ")) {
            ended = ended || (contains(line, "STATUS_OK") && contains(line, "(postMsg)"));
        }
        EXPECT_TRUE(ended) << text;
    }
    service.kill();
}

TEST_F(CallsInFlightTest, ACallbackWaitingOnAClientWithoutItsPoolSaysSo) {
    const std::string name = "vendor.tavix.hardware.audioremote.IAudioRemoteConnect/calls";
    const std::string serviceOut = mRoot + "/service.out";
    setenv("BINDER_SLOW_CALL_MS", "100", 1);
    Child service = startCommand(toolCommand("audioremote-service", {"--instance", name}),
                                 serviceOut, serviceOut);
    unsetenv("BINDER_SLOW_CALL_MS");
    tool({"wait", "-t", "30", name});
    Pipe registered;
    Pipe leave;
    Child client([&]() -> int {
        registered.closeRead();
        leave.closeWrite();
        // Never starts its pool: the service's calls from its own threads
        // wait in their socket.
        std::shared_ptr<IAudioRemoteConnect> remote = IAudioRemoteConnect::fromBinder(
                ndk::SpAIBinder(AServiceManager_waitForService(name.c_str())));
        if (remote == nullptr) return 3;
        OptResult result;
        if (!remote->registerSessionCallback(ndk::SharedRefBase::make<Quiet>(), &result).isOk()) {
            return 4;
        }
        registered.signal();
        leave.waitSignal(60s);
        return 0;
    });
    registered.closeWrite();
    leave.closeRead();
    ASSERT_TRUE(registered.waitSignal(30s));
    const std::string why = "pid " + std::to_string(client.pid()) +
                            " has not started its thread pool";
    ASSERT_TRUE(eventually([&] { return contains(fileText(serviceOut), why); }))
            << fileText(serviceOut);
    const std::string json = tool({"calls", "--json", name});
    const std::string table = tool({"calls", name});
    const std::string slow = linesWith(fileText(serviceOut), why).at(0);
    std::cout << table << slow << "\n";

    // The service's next call on the callback (its greeting or a stream
    // round, made from its own thread), by its method's name.
    static const std::regex method(
            "IAudioRemoteConnectCallback (onMsgRecived|writeStreamBuffer) \\(code ([23])\\)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(slow, m, method)) << slow;
    EXPECT_TRUE(contains(slow, "for pid " + std::to_string(client.pid()))) << slow;
    EXPECT_TRUE(contains(json, "\"method\": \"" + m[1].str() + "\"")) << json;
    EXPECT_TRUE(contains(json, why)) << json;
    EXPECT_TRUE(contains(json, "\"peer\": {\"pid\": " + std::to_string(client.pid()) +
                                       ", \"uid\": " + std::to_string(geteuid()) +
                                       "}, \"side\": \"client\", \"peer_serves\": false"))
            << json;
    EXPECT_TRUE(contains(table, m[1].str() + " (" + m[2].str() + ")")) << table;
    leave.signal();
    EXPECT_EQ(0, client.wait(30s));
    service.kill();
}

TEST_F(CallsInFlightTest, OffLogsNoSlowCall) {
    const std::string name = "calls.off/default";
    const std::string release = mRoot + "/release";
    const std::string serviceErr = mRoot + "/service.err";
    const std::string clientErr = mRoot + "/client.err";
    Child service = startService(name, "0", nullptr, serviceErr,
                                 [&] { return ndk::SharedRefBase::make<Slow>(release); });
    Child client([&]() -> int {
        if (!sendStderrTo(clientErr)) return 100;
        useSettings("0", nullptr);
        std::shared_ptr<IAudioRemoteConnect> remote = IAudioRemoteConnect::fromBinder(
                ndk::SpAIBinder(AServiceManager_waitForService(name.c_str())));
        if (remote == nullptr) return 3;
        OptResult result;
        return remote->postMsg(1, "slow", &result).isOk() ? 0 : 4;
    });
    // The call is in flight (the listing shows it), for longer than the
    // default time of a slow call.
    ASSERT_TRUE(eventually([&] { return contains(tool({"calls", "--json", name}), "postMsg"); }));
    usleep(1500 * 1000);
    touchFile(release);
    EXPECT_EQ(0, client.wait(30s));
    EXPECT_EQ("", fileText(clientErr));
    EXPECT_EQ("", fileText(serviceErr));
    service.kill();
}

// What a tool reads of the calls query's reply: a service that answers
// nonsense (counts the reply cannot hold, a reply cut short) gets
// STATUS_BAD_VALUE and an empty result, never a partial one.
TEST(CallsReply, ANonsenseReplyIsRefusedAndNothingOfItKept) {
    using Writer = std::function<void(AParcel*)>;
    auto call = [](AParcel* out, int32_t kind) {
        for (int32_t v : {kind, 11, 7, 3, 0, 0, 7, 1000, 3, 0}) AParcel_writeInt32(out, v);
        AParcel_writeInt64(out, 0);
        AParcel_writeInt64(out, 1500);
        for (const char* text : {"i.Face", "postMsg", ""}) AParcel_writeString(out, text, static_cast<int32_t>(std::strlen(text)));
    };
    auto tail = [](AParcel* out, int32_t lanes, int32_t sessions) {
        for (int32_t v : {4, 1, 15, 1}) AParcel_writeInt32(out, v);
        AParcel_writeInt32(out, lanes);
        AParcel_writeInt32(out, sessions);
    };
    struct Case {
        const char* name;
        Writer write;
        binder_status_t status;
    };
    const Case cases[] = {
            {"well formed",
             [&](AParcel* out) {
                 AParcel_writeInt32(out, 42);
                 AParcel_writeInt32(out, 1);
                 call(out, 0);
                 tail(out, 0, 0);
             },
             STATUS_OK},
            {"empty", [](AParcel*) {}, STATUS_BAD_VALUE},
            {"a call count beyond the reply",
             [&](AParcel* out) {
                 AParcel_writeInt32(out, 42);
                 AParcel_writeInt32(out, 0x7fffffff);
                 call(out, 0);
                 tail(out, 0, 0);
             },
             STATUS_BAD_VALUE},
            {"a negative count",
             [&](AParcel* out) {
                 AParcel_writeInt32(out, 42);
                 AParcel_writeInt32(out, -1);
             },
             STATUS_BAD_VALUE},
            {"a session count beyond the reply",
             [&](AParcel* out) {
                 AParcel_writeInt32(out, 42);
                 AParcel_writeInt32(out, 0);
                 tail(out, 0, 1000000);
             },
             STATUS_BAD_VALUE},
            {"cut inside a call",
             [&](AParcel* out) {
                 AParcel_writeInt32(out, 42);
                 AParcel_writeInt32(out, 2);
                 call(out, 1);
                 for (int i = 0; i < 18; ++i) AParcel_writeInt32(out, 0);
             },
             STATUS_BAD_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ndk::SpAIBinder remote = binder_host::makeScriptedRemote(
                "i.Face", [&](transaction_code_t code, const AParcel*, AParcel* reply) {
                    if (code != binder_host::kCallsTransaction) return STATUS_UNKNOWN_TRANSACTION;
                    c.write(reply);
                    return STATUS_OK;
                });
        binder_host::CallsDescription d;
        d.pid = -5;
        EXPECT_EQ(c.status, binder_host::describeCalls(remote.get(), &d));
        if (c.status == STATUS_OK) {
            EXPECT_EQ(42, d.pid);
            ASSERT_EQ(1u, d.calls.size());
            EXPECT_TRUE(d.calls[0].incoming);
            EXPECT_EQ("7-3", d.calls[0].txn);
            EXPECT_EQ("", d.calls[0].inside);
            EXPECT_EQ("postMsg", d.calls[0].method);
            EXPECT_EQ(1u, d.calls[0].elapsedMicros / 1000);
            EXPECT_EQ(15u, d.poolLimit);
        } else {
            EXPECT_EQ(0, d.pid);  // nothing of the bad reply is kept
            EXPECT_TRUE(d.calls.empty());
        }
    }
    binder_host::CallsDescription d;
    EXPECT_EQ(STATUS_BAD_VALUE, binder_host::describeCalls(nullptr, &d));
}

}  // namespace
