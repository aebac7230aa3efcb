// Both interfaces end to end, over every remote (interface_remotes.h): a
// client calls a service, registers a callback, and the service calls the
// callback back. Over the in-process and the socket remote every call is
// marshalled across as a peer process sees it (binders arrive as remote
// references, descriptors as new descriptors); locally the implementation
// gets the caller's own objects.

#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interface_remotes.h"

namespace {

using namespace itest;

// Checks calls in both directions between a client and a service for the remote kind given as the
// test parameter. SetUp gets a binder for a recording service through `remotes` and wraps it in
// `proxy`. The tests script an answer with respond, make a call, then compare the returned status,
// the result and what the other side recorded. For the opposite direction, registered() sends a
// callback through `proxy` and returns the object the service recorded, so calls on that object go
// back to the client. Where marshalled and local calls differ, the expected value is chosen by
// remotes.marshalled().
class EndToEnd : public ::testing::TestWithParam<RemoteKind> {
  protected:
    // A fatal failure here keeps the test body from running, so the tests can use `proxy` without
    // a null check.
    void SetUp() override {
        remote = remotes.reach(service->asBinder());
        ASSERT_NE(nullptr, remote.get());
        // The binder and later the proxy must agree with remotes.marshalled(), because the tests
        // pick their expected values by it.
        ASSERT_EQ(remotes.marshalled(), AIBinder_isRemote(remote.get()));
        proxy = IAudioRemoteConnect::fromBinder(remote);
        ASSERT_NE(nullptr, proxy);
        ASSERT_EQ(remotes.marshalled(), proxy->isRemote());
    }

    // Registers `callback` and hands back what the service received.
    std::shared_ptr<IAudioRemoteConnectCallback> registered(
            const std::shared_ptr<IAudioRemoteConnectCallback>& callback) {
        OptResult result;
        EXPECT_TRUE(proxy->registerSessionCallback(callback, &result).isOk());
        // ASSERT macros can only return from void functions, so this helper uses EXPECT and
        // returns null when nothing was recorded. Callers assert on what they get.
        auto calls = service->calls();
        EXPECT_FALSE(calls.empty());
        // The newest call is taken, so a second registration in one test gives its own reference
        // and not the first one again.
        return calls.empty() ? nullptr : calls.back().callback;
    }

    // Members are destroyed in reverse order: the proxy goes first, then the binder, then the
    // service. `remotes` must stay declared first so that it outlives them.
    Remotes remotes{GetParam()};
    // Interface objects have to come from SharedRefBase::make; their constructors abort when they
    // are made on the stack or with std::make_shared.
    std::shared_ptr<RecordingService> service = ndk::SharedRefBase::make<RecordingService>();
    ndk::SpAIBinder remote;
    std::shared_ptr<IAudioRemoteConnect> proxy;
};

// TEST_P bodies run only when their fixture is instantiated with parameters; this one line serves
// the tests of this fixture below.
INSTANTIATE_OVER_REMOTES(EndToEnd);

TEST_P(EndToEnd, PostMsgArrivesWithItsArgumentsAndAFreshResult) {
    struct Case {
        const char* name;
        int32_t msgType;
        std::string msg;
    };
    // The types cover both ends of int32_t, zero and a negative value. The multi-byte text is
    // exactly 10 bytes long, so the 10-byte cut made for the reply keeps it whole, while the long
    // text shrinks from 100000 bytes to 10.
    const std::vector<Case> cases = {
            {"the usual request", 7, "hello"},
            {"empty text", 0, ""},
            {"extreme types", INT32_MIN, "min"},
            {"multi-byte text", INT32_MAX, "gr\xc3\xbc\xc3\x9f \xe2\x82\xac"},
            {"long text", -1, std::string(100000, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, calls from earlier cases would still be in the list and the check for
        // exactly one call would fail from the second case on.
        service->clearCalls();
        // The reply differs from the request, so an echo cannot pass for it. Flipping the lowest
        // bit turns 7 into 6 and 0 into 1, and cannot overflow at INT32_MAX as adding 1 would.
        service->respond({c.msgType ^ 1, "re:" + c.msg.substr(0, 10)}, returnsOk());
        // Filled with values that no case replies with, so a result left as it was, or leaking to
        // a marshalled callee, shows up.
        OptResult result{99, "left over"};

        ndk::ScopedAStatus status = proxy->postMsg(c.msgType, c.msg, &result);

        expectStatus(status, okStatus());
        auto calls = service->calls();
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ("postMsg", calls[0].method);
        EXPECT_EQ(c.msgType, calls[0].msgType);
        EXPECT_EQ(c.msg, calls[0].msg);
        // A marshalled call starts from a fresh record, never the caller's.
        EXPECT_EQ((remotes.marshalled() ? OptResult() : OptResult{99, "left over"}),
                  calls[0].received);
        EXPECT_EQ((OptResult{c.msgType ^ 1, "re:" + c.msg.substr(0, 10)}), result);
    }
}

TEST_P(EndToEnd, EachMethodReachesItsOwnImplementation) {
    struct Case {
        const char* method;
        std::function<ndk::ScopedAStatus(IAudioRemoteConnect&, OptResult*)> call;
    };
    // The first lambda captures this by reference, so it has to outlive `cases`.
    auto callback = ndk::SharedRefBase::make<RecordingCallback>();
    const std::vector<Case> cases = {
            {"registerSessionCallback",
             [&](IAudioRemoteConnect& p, OptResult* r) {
                 return p.registerSessionCallback(callback, r);
             }},
            {"unRegisterSessionCallback",
             [](IAudioRemoteConnect& p, OptResult* r) { return p.unRegisterSessionCallback(r); }},
            {"postMsg", [](IAudioRemoteConnect& p, OptResult* r) { return p.postMsg(1, "m", r); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        service->clearCalls();
        // The reply carries the method name, so the message check below shows that this method
        // brings its result back, while the recorded name shows which implementation ran.
        service->respond({0, c.method}, returnsOk());
        OptResult result;
        expectStatus(c.call(*proxy, &result), okStatus());
        auto calls = service->calls();
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ(c.method, calls[0].method);
        EXPECT_EQ(c.method, result.message);
    }
}

// Only the status header travels back: whatever the implementation put into
// its result stays on the service side (locally it wrote the caller's own).
TEST_P(EndToEnd, ErrorStatusTravelsAloneAndLeavesTheResultUntouched) {
    // A case holds a function that makes the status, because ScopedAStatus can be moved but not
    // copied and an initializer list copies its elements into the vector.
    struct Case {
        const char* name;
        StatusMaker status;
        ExpectedStatus expected;
    };
    // The expected values are, in order, exception code, transport status, service-specific code
    // and message. Exceptions other than EX_SERVICE_SPECIFIC expect 0 as the service-specific
    // code.
    const std::vector<Case> cases = {
            {"service-specific error with message",
             [] { return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(42, "busy"); },
             {EX_SERVICE_SPECIFIC, STATUS_OK, 42, "busy"}},
            {"service-specific error without message",
             [] { return ndk::ScopedAStatus::fromServiceSpecificError(-3); },
             {EX_SERVICE_SPECIFIC, STATUS_OK, -3, ""}},
            {"exception with message",
             [] {
                 return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_STATE,
                                                                         "not started");
             },
             {EX_ILLEGAL_STATE, STATUS_OK, 0, "not started"}},
            {"security exception",
             [] { return ndk::ScopedAStatus::fromExceptionCode(EX_SECURITY); },
             {EX_SECURITY, STATUS_OK, 0, ""}},
            // A transport failure cannot be written as a header: the
            // transaction itself fails with its code.
            {"transport failure", [] { return ndk::ScopedAStatus::fromStatus(STATUS_BAD_VALUE); },
             transportStatus(STATUS_BAD_VALUE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service->respond({1, "must not travel"}, c.status);
        OptResult result{99, "untouched"};
        expectStatus(proxy->postMsg(7, "hello", &result), c.expected);
        // Marshalled, the caller keeps 99; locally, the implementation has already written 1 into
        // the same object by the time the error is returned.
        EXPECT_EQ((remotes.marshalled() ? OptResult{99, "untouched"} : OptResult{1, "must not travel"}),
                  result);
    }
}

TEST_P(EndToEnd, RegisteredCallbackArrivesAsAProxyWithOneIdentity) {
    auto callback = ndk::SharedRefBase::make<RecordingCallback>();

    auto first = registered(callback);
    auto second = registered(callback);

    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(remotes.marshalled(), first->isRemote());
    // The cast gives both pointers the interface type before they are compared. Locally they must
    // be equal; marshalled, the service must hold a different object.
    EXPECT_EQ(!remotes.marshalled(),
              static_cast<IAudioRemoteConnectCallback*>(callback.get()) == first.get());
    // The same client object reaches the service as the same binder.
    EXPECT_EQ(first->asBinder().get(), second->asBinder().get());

    // Starts at a value other than the expected 1, so the check passes only if the call back to
    // the client filled it in.
    int32_t version = 0;
    std::string hash;
    expectStatus(first->getInterfaceVersion(&version), okStatus());
    expectStatus(first->getInterfaceHash(&hash), okStatus());
    EXPECT_EQ(1, version);
    EXPECT_EQ(IAudioRemoteConnectCallback::hash, hash);
}

// Marshalled, a callback without a binder arrives empty; locally the service
// gets the object itself.
TEST_P(EndToEnd, CallbackWithoutABinderArrivesEmpty) {
    struct Case {
        const char* name;
        std::shared_ptr<IAudioRemoteConnectCallback> callback;
    };
    const std::vector<Case> cases = {
            {"empty reference", nullptr},
            {"default object, which has no binder",
             ndk::SharedRefBase::make<IAudioRemoteConnectCallbackDefault>()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service->clearCalls();
        OptResult result;
        expectStatus(proxy->registerSessionCallback(c.callback, &result), okStatus());
        auto calls = service->calls();
        ASSERT_EQ(1u, calls.size());
        // Locally the default object arrives as the same non-null pointer, although it has no
        // binder; marshalled, both cases arrive as null.
        EXPECT_EQ(remotes.marshalled() ? nullptr : c.callback, calls[0].callback);
        // This is what the service answers when respond was not called, so a missing callback does
        // not make the call fail.
        EXPECT_EQ((OptResult{5, "done"}), result);
    }
}

TEST_P(EndToEnd, ServiceCallsTheRegisteredCallbackBack) {
    auto callback = ndk::SharedRefBase::make<RecordingCallback>();
    auto back = registered(callback);
    ASSERT_NE(nullptr, back);

    callback->respond({3, "got it"}, returnsOk());
    // The same result is used for both calls, so the second check can tell a kept value from a
    // written one.
    OptResult result{1, "old"};
    expectStatus(back->onMsgRecived(12, "ping", &result), okStatus());
    EXPECT_EQ((OptResult{3, "got it"}), result);

    callback->respond({4, "refused"},
                      [] { return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(9, "no"); });
    expectStatus(back->onMsgRecived(13, "pong", &result), {EX_SERVICE_SPECIFIC, STATUS_OK, 9, "no"});
    // After the refused call, a marshalled caller still has the first reply, 3, while a local
    // caller sees the 4 written before the error.
    EXPECT_EQ((remotes.marshalled() ? OptResult{3, "got it"} : OptResult{4, "refused"}), result);

    auto calls = callback->calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("onMsgRecived", calls[0].method);
    EXPECT_EQ(12, calls[0].msgType);
    EXPECT_EQ("ping", calls[0].msg);
    EXPECT_EQ((remotes.marshalled() ? OptResult() : OptResult{1, "old"}), calls[0].received);
    EXPECT_EQ(13, calls[1].msgType);
    EXPECT_EQ("pong", calls[1].msg);
}

// readStreamBuffer is in-out: the callee sees the caller's record, with its
// descriptors open, and its changes (new descriptors among them) come back.
TEST_P(EndToEnd, ReadStreamBufferCarriesDataAndDescriptorsBothWays) {
    auto callback = ndk::SharedRefBase::make<RecordingCallback>();
    auto back = registered(callback);
    ASSERT_NE(nullptr, back);

    Pipe toCaller = makePipe();  // the callee adds its write end to the record
    Pipe toCallee = makePipe();  // the callee writes through the caller's descriptor
    callback->respond({8, "filled"}, returnsOk());
    // This runs inside the readStreamBuffer call below and uses `toCaller` by reference. A failed
    // ASSERT leaves only the lambda, not the test.
    callback->changeData([&](InfoData* data) {
        ASSERT_EQ(1u, data->handle.fds.size());
        EXPECT_TRUE(writeText(data->handle.fds[0].get(), "from callee"));
        data->tag += "+read";
        data->value *= 2;
        // A duplicate goes into the record, so the pipe keeps its own write end and the two are
        // closed independently.
        data->handle.fds.push_back(toCaller.writeEnd.dup());
        data->handle.ints.push_back(-4);
        data->buffer.assign({9, 8, 7, 6});
    });
    InfoData data = makeInfo("stream", 21, {toCallee.writeEnd.get()}, {1, 2, 3}, {-1, 0, 1});
    toCallee.writeEnd.set(-1);  // the record holds the only write end now
    OptResult result{1, "old"};

    expectStatus(back->readStreamBuffer(&data, &result), okStatus());

    auto calls = callback->calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("readStreamBuffer", calls[0].method);
    // The recorded values are those from before the change: the tag has no suffix yet and the
    // value is 21, not the doubled 42 that the caller gets back.
    EXPECT_EQ("stream", calls[0].tag);
    EXPECT_EQ(21, calls[0].value);
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), calls[0].ints);
    EXPECT_EQ((std::vector<int8_t>{-1, 0, 1}), calls[0].buffer);
    EXPECT_EQ((std::vector<bool>{true}), calls[0].fdsOpen);
    EXPECT_EQ((remotes.marshalled() ? OptResult() : OptResult{1, "old"}), calls[0].received);

    EXPECT_EQ((OptResult{8, "filled"}), result);
    EXPECT_EQ("stream+read", data.tag);
    EXPECT_EQ(42, data.value);
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3, -4}), data.handle.ints);
    EXPECT_EQ((std::vector<int8_t>{9, 8, 7, 6}), data.buffer);
    // The caller's descriptor stays at index 0 and the added one follows at index 1, which is used
    // below, so the size has to be right before going on.
    ASSERT_EQ(2u, data.handle.fds.size());
    // A descriptor may have another number after crossing, but it still refers to the same pipe,
    // so the callee's text comes out at this read end.
    EXPECT_EQ("from callee", readText(toCallee.readEnd.get()));
    EXPECT_TRUE(writeText(data.handle.fds[1].get(), "to caller"));
    EXPECT_EQ("to caller", readText(toCaller.readEnd.get()));
}

TEST_P(EndToEnd, WriteStreamBufferCarriesDataOneWay) {
    auto callback = ndk::SharedRefBase::make<RecordingCallback>();
    auto back = registered(callback);
    ASSERT_NE(nullptr, back);

    Pipe pipe = makePipe();
    // The same write end is listed twice, so the callee must receive two open descriptors even
    // though they refer to one pipe.
    const InfoData data = makeInfo("out", 5, {pipe.writeEnd.get(), pipe.writeEnd.get()}, {7}, {1, 2});
    const int firstFd = data.handle.fds[0].get();
    OptResult result;

    expectStatus(back->writeStreamBuffer(data, &result), okStatus());

    auto calls = callback->calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("writeStreamBuffer", calls[0].method);
    EXPECT_EQ("out", calls[0].tag);
    EXPECT_EQ(5, calls[0].value);
    EXPECT_EQ((std::vector<bool>{true, true}), calls[0].fdsOpen);
    EXPECT_EQ((std::vector<int32_t>{7}), calls[0].ints);
    EXPECT_EQ((std::vector<int8_t>{1, 2}), calls[0].buffer);
    EXPECT_EQ((OptResult{6, "heard"}), result);
    // The caller keeps its record and its descriptors.
    EXPECT_EQ(firstFd, data.handle.fds[0].get());
    // An unchanged number alone would not reveal that the descriptor had been closed during the
    // call.
    EXPECT_TRUE(isOpen(firstFd));
}

// Every descriptor made for a crossing is closed again once the call is over.
TEST_P(EndToEnd, StreamBufferCallsLeaveNoDescriptorBehind) {
    auto callback = ndk::SharedRefBase::make<RecordingCallback>();
    auto back = registered(callback);
    ASSERT_NE(nullptr, back);
    Pipe pipe = makePipe();
    InfoData data = makeInfo("fds", 1, {pipe.readEnd.get(), pipe.writeEnd.get()}, {}, {});
    OptResult result;
    // Counted once the callback is registered and the pipe and the record are open, so later
    // growth can come only from the stream calls.
    const int before = openFdCount();

    // Repeating the calls makes a leak add up. A marshalled read also replaces the record's
    // descriptors with the returned ones, so the old ones must be closed for the count to hold.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(back->writeStreamBuffer(data, &result).isOk());
        EXPECT_TRUE(back->readStreamBuffer(&data, &result).isOk());
    }
    // Refused calls have to clean up too: descriptors were already sent across when the error came
    // back.
    callback->respond({}, [] { return ndk::ScopedAStatus::fromServiceSpecificError(1); });
    EXPECT_FALSE(back->writeStreamBuffer(data, &result).isOk());
    EXPECT_FALSE(back->readStreamBuffer(&data, &result).isOk());

    EXPECT_EQ(2u, data.handle.fds.size());
    EXPECT_EQ(before, openFdCountSettlingTo(before));
}

// A dump reaches the implementation; a shell command does so only locally (a
// proxy sends none).
TEST_P(EndToEnd, DumpIsForwardedAndShellCommandIsNot) {
    class Dumping : public RecordingService {
      public:
        // Joins the arguments with spaces, so "-a" and "--all" give "dump -a --all", and no
        // arguments give just "dump".
        binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
            std::string text = "dump";
            for (uint32_t i = 0; i < numArgs; ++i) text += std::string(" ") + args[i];
            return writeText(fd, text) ? STATUS_OK : STATUS_UNKNOWN_ERROR;
        }
        // The returned error differs from the STATUS_OK that a proxy gives, so the status tells
        // which of the two answered.
        binder_status_t handleShellCommand(int, int, int, const char**, uint32_t) override {
            ++shellCommands;
            return STATUS_BAD_VALUE;
        }
        std::atomic<int> shellCommands{0};
    };
    auto dumping = ndk::SharedRefBase::make<Dumping>();
    auto remoteDumping = IAudioRemoteConnect::fromBinder(remotes.reach(dumping->asBinder()));
    ASSERT_NE(nullptr, remoteDumping);
    Pipe pipe = makePipe();
    const char* args[] = {"-a", "--all"};

    EXPECT_EQ(STATUS_OK, remoteDumping->dump(pipe.writeEnd.get(), args, 2));
    EXPECT_EQ("dump -a --all", readText(pipe.readEnd.get()));
    EXPECT_EQ(remotes.marshalled() ? STATUS_OK : STATUS_BAD_VALUE,
              remoteDumping->handleShellCommand(pipe.readEnd.get(), pipe.writeEnd.get(),
                                                pipe.writeEnd.get(), args, 2));
    // The counter confirms that the proxy's STATUS_OK came without the implementation being run.
    EXPECT_EQ(remotes.marshalled() ? 0 : 1, dumping->shellCommands.load());
}

}  // namespace
