// Service-side dispatch of both interfaces, driven with raw transactions on
// the binder of a recording implementation, over every remote
// (interface_remotes.h): which codes are answered, how arguments are read,
// what the reply holds, and how long descriptors that arrive in a request
// stay open. The transport carries a dispatch function's result back as the
// transaction's status, so the tables hold across processes too.

#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "interface_remotes.h"

namespace {

using namespace itest;

using Writer = std::function<void(AParcel*)>;

// Tests send through the two targets and read what arrived from the two recording objects held
// here, so both ends of a transaction can be checked in one place.
class Dispatch : public ::testing::TestWithParam<RemoteKind> {
  protected:
    void SetUp() override {
        // fromBinder associates the interface's class, so that requests
        // carry its interface token.
        serviceTarget = remotes.reach(serviceBinder);
        callbackTarget = remotes.reach(callbackBinder);
        // Only the association matters, so the returned interface is dropped. A fatal failure in
        // SetUp keeps the test body from running with an unusable target.
        ASSERT_NE(nullptr, IAudioRemoteConnect::fromBinder(serviceTarget));
        ASSERT_NE(nullptr, IAudioRemoteConnectCallback::fromBinder(callbackTarget));
    }
    // Adds up both objects, so a transaction delivered to the wrong implementation is noticed as
    // well.
    size_t implementationCalls() const {
        return service->calls().size() + callback->calls().size();
    }
    // Where the transactions of a test go.
    const ndk::SpAIBinder& binderOf(bool ofCallback) const {
        return ofCallback ? callbackTarget : serviceTarget;
    }
    // The descriptors of this process are as many as `before` (across
    // processes the service side may close its copies only after the reply
    // has left, so wait a little for it).
    void expectFdsBackTo(int before) const {
        // Take the count before the transaction and release the reply before calling this, or
        // descriptors held by the reply could be counted too.
        EXPECT_EQ(before, openFdCountSettlingTo(before));
    }

    // The order of these members matters: they are initialised from top to bottom, and each binder
    // is obtained from the object declared above it. Destruction runs the other way, so the
    // remotes go last.
    Remotes remotes{GetParam()};
    std::shared_ptr<RecordingService> service = ndk::SharedRefBase::make<RecordingService>();
    std::shared_ptr<RecordingCallback> callback = ndk::SharedRefBase::make<RecordingCallback>();
    ndk::SpAIBinder serviceBinder = service->asBinder();
    ndk::SpAIBinder callbackBinder = callback->asBinder();
    // Both targets are empty until SetUp fills them.
    ndk::SpAIBinder serviceTarget;
    ndk::SpAIBinder callbackTarget;
};

INSTANTIATE_OVER_REMOTES(Dispatch);

// A refused transaction may come back with no reply parcel or with an empty one, and both are
// accepted.
void expectNoReply(const LocalReply& r) {
    if (r.reply.get() != nullptr) {
        EXPECT_EQ(0, AParcel_getDataSize(r.reply.get()));
    }
}

// Reads an OK status header from the reply.
void expectOkHeader(const AParcel* reply) {
    AStatus* raw = nullptr;
    // Reading the header also moves the reply on to the results, which callers read next. A
    // failure here leaves only this helper, not the calling test.
    ASSERT_EQ(STATUS_OK, AParcel_readStatusHeader(reply, &raw));
    // Takes ownership of the raw status, which would otherwise have to be deleted by hand.
    ndk::ScopedAStatus status(raw);
    expectStatus(status, okStatus());
}

// An InfoData frame written field by field, with a null array for `buffer`
// when `nullBuffer` is set.
void writeInfoFrame(AParcel* p, const InfoData& info, bool nullBuffer) {
    const int32_t start = AParcel_getDataPosition(p);
    // Holds the place of the frame size, which is known only once the fields have been written.
    AParcel_writeInt32(p, 0);
    ndk::AParcel_writeString(p, info.tag);
    AParcel_writeInt32(p, info.value);
    // Marks the nested handle as present, as callers do for the whole record before they call this
    // function.
    AParcel_writeInt32(p, 1);
    info.handle.writeToParcel(p);
    if (nullBuffer) {
        // Length -1 encodes a null array, which a reader can tell from an empty one of length 0.
        AParcel_writeByteArray(p, nullptr, -1);
    } else {
        AParcel_writeByteArray(p, info.buffer.data(), static_cast<int32_t>(info.buffer.size()));
    }
    const int32_t end = AParcel_getDataPosition(p);
    AParcel_setDataPosition(p, start);
    // The size counts its own four bytes: a frame from position 4 to position 60 gets 56. The
    // position must then go back to the end, or the next write would land inside the frame.
    AParcel_writeInt32(p, end - start);
    AParcel_setDataPosition(p, end);
}

TEST_P(Dispatch, CodesOutsideTheTableAreRefusedUnread) {
    for (bool ofCallback : {false, true}) {
        // The methods use codes 1 to 3, so 0 and 4 are the nearest neighbours on either side.
        for (transaction_code_t code : {0u, 4u, 1000u, 16777213u}) {
            SCOPED_TRACE((ofCallback ? "callback, code " : "service, code ") +
                         std::to_string(code));
            // The request is a well-formed message, the same that postMsg and onMsgRecived accept,
            // so the refusal can only be due to the code.
            LocalReply r = transact(binderOf(ofCallback), code, [](AParcel* in) {
                AParcel_writeInt32(in, 7);
                ndk::AParcel_writeString(in, std::string("hello"));
            });
            EXPECT_EQ(STATUS_UNKNOWN_TRANSACTION, r.status);
            expectNoReply(r);
        }
    }
    EXPECT_EQ(0u, implementationCalls());
}

TEST_P(Dispatch, MetaTransactionsAreAnsweredWithoutTheImplementation) {
    for (bool ofCallback : {false, true}) {
        SCOPED_TRACE(ofCallback ? "callback" : "service");
        LocalReply version = transact(binderOf(ofCallback), kVersionCode, nullptr);
        ASSERT_EQ(STATUS_OK, version.status);
        expectOkHeader(version.reply.get());
        int32_t value = 0;
        EXPECT_EQ(STATUS_OK, AParcel_readInt32(version.reply.get(), &value));
        EXPECT_EQ(1, value);
        // Nothing may follow the version, so a reply with extra data fails here.
        EXPECT_EQ(0, remaining(version.reply.get()));

        LocalReply hash = transact(binderOf(ofCallback), kHashCode, nullptr);
        ASSERT_EQ(STATUS_OK, hash.status);
        expectOkHeader(hash.reply.get());
        std::string text;
        EXPECT_EQ(STATUS_OK, ndk::AParcel_readString(hash.reply.get(), &text));
        EXPECT_EQ(ofCallback ? IAudioRemoteConnectCallback::hash : IAudioRemoteConnect::hash, text);
        EXPECT_EQ(kHash, text);
        EXPECT_EQ(0, remaining(hash.reply.get()));
    }
    // The answers come from the dispatch code itself, so neither recording object may have seen a
    // call.
    EXPECT_EQ(0u, implementationCalls());
}

TEST_P(Dispatch, RequestsThatCannotBeReadNeverReachTheImplementation) {
    Pipe pipe = makePipe();
    // Carries two real descriptors, so that a request which fails late has something to leak.
    const InfoData withFds = makeInfo("tag", 3, {pipe.readEnd.get(), pipe.writeEnd.get()}, {1}, {});
    // Breaks off where the string should start.
    const Writer message = [](AParcel* in) { AParcel_writeInt32(in, 7); };
    const Writer nullMessage = [](AParcel* in) {
        AParcel_writeInt32(in, 7);
        AParcel_writeString(in, nullptr, -1);
    };
    const Writer nothing = [](AParcel*) {};
    struct Case {
        const char* name;
        bool ofCallback;
        transaction_code_t code;
        Writer request;
        binder_status_t expected;
    };
    const std::vector<Case> cases = {
            {"registerSessionCallback, empty request", false, 1, nothing, STATUS_NOT_ENOUGH_DATA},
            {"postMsg, empty request", false, 3, nothing, STATUS_NOT_ENOUGH_DATA},
            {"postMsg, request ends after the int32", false, 3, message, STATUS_NOT_ENOUGH_DATA},
            {"postMsg, null string", false, 3, nullMessage, STATUS_UNEXPECTED_NULL},
            {"onMsgRecived, empty request", true, 3, nothing, STATUS_NOT_ENOUGH_DATA},
            {"onMsgRecived, request ends after the int32", true, 3, message,
             STATUS_NOT_ENOUGH_DATA},
            {"onMsgRecived, null string", true, 3, nullMessage, STATUS_UNEXPECTED_NULL},
    };
    // The stream buffer cases are added in a loop because codes 1 and 2 of the callback both take
    // an InfoData and must refuse the same requests.
    std::vector<Case> all = cases;
    for (transaction_code_t code : {1u, 2u}) {
        all.push_back({"stream buffer, empty request", true, code, nothing,
                       STATUS_NOT_ENOUGH_DATA});
        // Marker 0 says that the record is null, and a null record is refused even though a
        // complete one follows.
        all.push_back({"stream buffer, marker 0 before a whole record", true, code,
                       [&](AParcel* in) {
                           AParcel_writeInt32(in, 0);
                           withFds.writeToParcel(in);
                       },
                       STATUS_UNEXPECTED_NULL});
        // The frame size includes its own four bytes, so 2 is too small for any frame. This is
        // reported as a bad value and not as missing data.
        all.push_back({"stream buffer, frame of size 2", true, code,
                       [](AParcel* in) {
                           AParcel_writeInt32(in, 1);
                           AParcel_writeInt32(in, 2);
                       },
                       STATUS_BAD_VALUE});
        // The handle is read before the byte array, so its descriptors have already been taken
        // over when the request fails. This is the case that checks the clean-up below.
        all.push_back({"stream buffer, null byte array behind the handle", true, code,
                       [&](AParcel* in) {
                           AParcel_writeInt32(in, 1);
                           writeInfoFrame(in, withFds, true);
                       },
                       STATUS_UNEXPECTED_NULL});
    }
    for (const Case& c : all) {
        SCOPED_TRACE(std::string(c.name) + ", code " + std::to_string(c.code));
        const int fdsBefore = openFdCount();
        LocalReply r = transact(binderOf(c.ofCallback), c.code, c.request);
        EXPECT_EQ(c.expected, r.status);
        expectNoReply(r);
        // Let go of the reply before counting, so that nothing it may hold is mistaken for a leak.
        r.reply.set(nullptr);
        // Descriptors that were read before the failure are closed too.
        expectFdsBackTo(fdsBefore);
    }
    EXPECT_EQ(0u, implementationCalls());
}

// Locally the callback arrives as the object itself; marshalled, as a proxy
// that reaches it.
TEST_P(Dispatch, RegistrationPassesOnWhatTheBinderStandsFor) {
    struct Case {
        const char* name;
        // Not owned here; the fixture's members keep the two objects alive.
        AIBinder* binder;
        bool isTheCallback;
    };
    // A binder of the other interface is not an error: the implementation is still called, and it
    // gets a null callback just as it does for a null binder.
    const std::vector<Case> cases = {
            {"null binder", nullptr, false},
            {"binder of the other interface", serviceBinder.get(), false},
            {"local callback binder", callbackBinder.get(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes the first recorded call the one of this case.
        service->clearCalls();
        LocalReply r = transact(serviceTarget, 1, [&](AParcel* in) {
            ASSERT_EQ(STATUS_OK, AParcel_writeStrongBinder(in, c.binder));
        });
        ASSERT_EQ(STATUS_OK, r.status);
        auto calls = service->calls();
        ASSERT_EQ(1u, calls.size());
        const std::shared_ptr<IAudioRemoteConnectCallback>& received = calls[0].callback;
        if (!c.isTheCallback) {
            EXPECT_EQ(nullptr, received);
        } else if (!remotes.marshalled()) {
            // Without marshalling no proxy may come in between, so the very same object is
            // expected.
            EXPECT_EQ(static_cast<IAudioRemoteConnectCallback*>(callback.get()), received.get());
        } else {
            ASSERT_NE(nullptr, received);
            EXPECT_TRUE(received->isRemote());
            // A proxy has an address of its own and cannot be compared with the callback. Calling
            // through it and finding "reached" in the local recording shows where it leads.
            OptResult heard;
            EXPECT_TRUE(received->onMsgRecived(2, "reached", &heard).isOk());
            EXPECT_EQ((OptResult{6, "heard"}), heard);
            EXPECT_EQ("reached", callback->calls().back().msg);
        }
        expectOkHeader(r.reply.get());
        // The result is the same in all three cases, since what the binder stood for does not
        // change how the service answers.
        OptResult result;
        EXPECT_EQ(STATUS_OK, ndk::AParcel_readData(r.reply.get(), &result));
        EXPECT_EQ((OptResult{5, "done"}), result);
    }
}

// Any marker but 0 stands for a record that is present.
TEST_P(Dispatch, AnyNonZeroMarkerIsTakenAsPresent) {
    for (int32_t marker : {2, -1, INT32_MIN}) {
        for (transaction_code_t code : {1u, 2u}) {
            SCOPED_TRACE("marker " + std::to_string(marker) + ", code " + std::to_string(code));
            LocalReply r = transact(callbackTarget, code, [&](AParcel* in) {
                AParcel_writeInt32(in, marker);
                // The marker is also used as the record's value, so the recorded call can be
                // matched to this round of the loop.
                makeInfo("marked", marker, {}, {}, {}).writeToParcel(in);
            });
            EXPECT_EQ(STATUS_OK, r.status);
            auto calls = callback->calls();
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ("marked", calls.back().tag);
            EXPECT_EQ(marker, calls.back().value);
        }
    }
}

// The six method transactions, each with a well-formed request.
struct Method {
    const char* name;
    bool ofCallback;
    // Both interfaces number their methods from 1 to 3, so a code has a meaning only together with
    // ofCallback.
    transaction_code_t code;
    Writer request;
};

// The binder is captured by value, so the registration request keeps its own reference for as long
// as the list exists.
std::vector<Method> methods(const ndk::SpAIBinder& callbackBinder) {
    const Writer info = [](AParcel* in) {
        // Writes the presence marker and the record in one go, unlike the hand-made requests
        // above.
        ndk::AParcel_writeData(in, makeInfo("in", 10, {}, {4, 5}, {1, 2}));
    };
    const Writer message = [](AParcel* in) {
        AParcel_writeInt32(in, 7);
        ndk::AParcel_writeString(in, std::string("hello"));
    };
    return {
            {"registerSessionCallback", false, 1,
             [callbackBinder](AParcel* in) { AParcel_writeStrongBinder(in, callbackBinder.get()); }},
            {"unRegisterSessionCallback", false, 2, [](AParcel*) {}},
            {"postMsg", false, 3, message},
            {"readStreamBuffer", true, 1, info},
            {"writeStreamBuffer", true, 2, info},
            {"onMsgRecived", true, 3, message},
    };
}

TEST_P(Dispatch, SuccessfulCallsReplyWithTheResults) {
    // Touches each kind of field, so that the reply of readStreamBuffer shows whether the whole
    // changed record travels back.
    callback->changeData([](InfoData* data) {
        data->tag += "+out";
        data->value += 1;
        data->handle.ints.push_back(6);
        data->buffer.push_back(3);
    });
    for (const Method& m : methods(callbackBinder)) {
        SCOPED_TRACE(m.name);
        LocalReply r = transact(binderOf(m.ofCallback), m.code, m.request);
        ASSERT_EQ(STATUS_OK, r.status);
        ASSERT_NE(nullptr, r.reply.get());
        expectOkHeader(r.reply.get());
        OptResult result;
        EXPECT_EQ(STATUS_OK, ndk::AParcel_readData(r.reply.get(), &result));
        EXPECT_EQ(m.ofCallback ? (OptResult{6, "heard"}) : (OptResult{5, "done"}), result);
        // Only readStreamBuffer sends its record back, after the result. The request held "in",
        // 10, {4, 5} and {1, 2}; the change turns this into "in+out", 11, {4, 5, 6} and {1, 2, 3}.
        if (m.ofCallback && m.code == 1) {
            InfoData data;
            EXPECT_EQ(STATUS_OK, ndk::AParcel_readData(r.reply.get(), &data));
            EXPECT_EQ(makeInfo("in+out", 11, {}, {4, 5, 6}, {1, 2, 3}), data);
        }
        // For the other five methods this also shows that no record follows the result, not even
        // for writeStreamBuffer, which received one.
        EXPECT_EQ(0, remaining(r.reply.get()));
    }
    EXPECT_EQ(3u, service->calls().size());
    EXPECT_EQ(3u, callback->calls().size());
}

// Only the header travels after an error status, whatever the implementation
// put into its results, and the transaction itself succeeds.
TEST_P(Dispatch, ErrorStatusesReplyWithTheHeaderAlone) {
    struct Case {
        const char* name;
        // A function and not a status, because each call needs a new one: a ScopedAStatus cannot
        // be copied.
        StatusMaker status;
        ExpectedStatus expected;
    };
    const std::vector<Case> cases = {
            {"service-specific error",
             [] { return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(42, "busy"); },
             {EX_SERVICE_SPECIFIC, STATUS_OK, 42, "busy"}},
            {"exception",
             [] { return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_NULL_POINTER, "np"); },
             {EX_NULL_POINTER, STATUS_OK, 0, "np"}},
    };
    // Gives readStreamBuffer a changed record as well, which must stay behind together with the
    // result.
    callback->changeData([](InfoData* data) { data->tag = "changed"; });
    for (const Case& c : cases) {
        service->respond({1, "filled anyway"}, c.status);
        callback->respond({1, "filled anyway"}, c.status);
        for (const Method& m : methods(callbackBinder)) {
            SCOPED_TRACE(std::string(c.name) + " / " + m.name);
            LocalReply r = transact(binderOf(m.ofCallback), m.code, m.request);
            // The error travels inside the reply, so the transaction itself reports success.
            ASSERT_EQ(STATUS_OK, r.status);
            ASSERT_NE(nullptr, r.reply.get());
            AStatus* raw = nullptr;
            ASSERT_EQ(STATUS_OK, AParcel_readStatusHeader(r.reply.get(), &raw));
            expectStatus(ndk::ScopedAStatus(raw), c.expected);
            // Had the result or the changed record been written after the header, bytes would be
            // left over here.
            EXPECT_EQ(0, remaining(r.reply.get()));
        }
    }
}

// Descriptors that arrive with an InfoData argument belong to the
// transaction: they are open while the implementation runs and closed when
// the transaction returns, whatever its outcome.
TEST_P(Dispatch, ArgumentDescriptorsAreClosedWhenTheTransactionReturns) {
    Pipe pipe = makePipe();
    const InfoData info = makeInfo("fds", 1, {pipe.readEnd.get(), pipe.writeEnd.get()}, {}, {});
    struct Case {
        const char* name;
        StatusMaker status;
    };
    const std::vector<Case> cases = {
            {"OK status", returnsOk()},
            {"error status", [] { return ndk::ScopedAStatus::fromServiceSpecificError(1); }},
    };
    for (const Case& c : cases) {
        callback->respond({}, c.status);
        for (transaction_code_t code : {1u, 2u}) {
            SCOPED_TRACE(std::string(c.name) + ", code " + std::to_string(code));
            const int fdsBefore = openFdCount();
            LocalReply r = transact(callbackTarget, code,
                                    [&](AParcel* in) { ndk::AParcel_writeData(in, info); });
            // Holds for the error case too, as the implementation's status is in the reply and not
            // in this value.
            EXPECT_EQ(STATUS_OK, r.status);
            auto calls = callback->calls();
            ASSERT_FALSE(calls.empty());
            const auto& seen = calls.back();
            // The recording callback noted this during the call, so it tells about the time before
            // the transaction returned.
            EXPECT_EQ((std::vector<bool>{true, true}), seen.fdsOpen);
            r.reply.set(nullptr);
            expectFdsBackTo(fdsBefore);
            // These are bare numbers, and the system may hand them out again. They must be checked
            // before anything else opens a descriptor.
            for (int fd : seen.fds) EXPECT_FALSE(isOpen(fd)) << fd;
        }
    }
}

TEST_P(Dispatch, DumpWithoutAnOverrideSucceedsAndWritesNothing) {
    Pipe pipe = makePipe();
    // An argument is passed so that the default dump is seen to succeed with arguments as well.
    const char* args[] = {"--verbose"};
    for (bool ofCallback : {false, true}) {
        SCOPED_TRACE(ofCallback ? "callback" : "service");
        EXPECT_EQ(STATUS_OK, AIBinder_dump(binderOf(ofCallback).get(), pipe.writeEnd.get(), args, 1));
        EXPECT_EQ("", readText(pipe.readEnd.get()));
    }
}

// Calls the object directly, with no transaction, and expects the same version and hash that the
// meta-transactions report.
template <class Local>
void expectVersionAndHash(Local& object) {
    int32_t version = 0;
    std::string hash;
    expectStatus(object.getInterfaceVersion(&version), okStatus());
    expectStatus(object.getInterfaceHash(&hash), okStatus());
    EXPECT_EQ(1, version);
    EXPECT_EQ(kHash, hash);
}

TEST(LocalObjects, ReportTheVersionAndHash) {
    // The temporary object lives until the end of the full statement, so the reference stays valid
    // during the call.
    expectVersionAndHash(*ndk::SharedRefBase::make<RecordingService>());
    expectVersionAndHash(*ndk::SharedRefBase::make<RecordingCallback>());
    EXPECT_EQ(1, IAudioRemoteConnect::version);
    EXPECT_EQ(1, IAudioRemoteConnectCallback::version);
    EXPECT_EQ(IAudioRemoteConnect::hash, IAudioRemoteConnectCallback::hash);
    // Stops here on a wrong length. The next check alone would also accept an empty hash, as that
    // has no character outside the set.
    ASSERT_EQ(40u, IAudioRemoteConnect::hash.size());
    EXPECT_EQ(std::string::npos, IAudioRemoteConnect::hash.find_first_not_of("0123456789abcdef"));
}

}  // namespace
