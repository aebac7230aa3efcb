// Proxies of both interfaces against scripted peers: what each method sends,
// what the caller gets for every kind of reply, and the version and hash
// caches. This program never sets a default implementation, so an unknown
// transaction always comes back as a failure.

#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interface_test_util.h"

namespace {

using namespace itest;

// Out-parameters start from this value. The scripted replies carry neither 111 nor this text, so
// an OptResult that still equals it afterwards was not written by the call, and one that equals it
// in a single field was written in part.
const OptResult kSentinel{111, "sentinel"};

// The code a writer fails with on a scratch parcel.
binder_status_t writeFailure(const std::function<binder_status_t(AParcel*)>& write) {
    // The tests take their expected code from the same writer the proxy relies on instead of
    // naming a constant, so they check that the proxy passes the code through unchanged. The
    // parcel is freed on return and is never sent.
    ndk::ScopedAParcel parcel(AParcel_create());
    const binder_status_t code = write(parcel.get());
    // A non-fatal check: a writer that unexpectedly succeeds marks the test failed, and STATUS_OK
    // is still returned to the caller.
    EXPECT_NE(STATUS_OK, code);
    return code;
}

// An error status header with its last four bytes cut off.
binder_status_t writeTruncatedHeader(AParcel* out) {
    // The complete header goes into a parcel of its own first, because its size has to be known
    // before the copy can stop four bytes short of the end.
    ndk::ScopedAParcel full(AParcel_create());
    binder_status_t status = writeHeader(
            full.get(), ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(5, "cut"));
    if (status != STATUS_OK) return status;
    return AParcel_appendFrom(full.get(), out, 0, AParcel_getDataSize(full.get()) - 4);
}

// The code AParcel_readStatusHeader fails with on the bytes `write` makes.
binder_status_t headerFailure(const std::function<binder_status_t(AParcel*)>& write) {
    // Like writeFailure, this measures the expected code instead of naming it: the malformed bytes
    // go through the same header reader that a proxy's reply goes through, so both must fail
    // alike.
    ndk::ScopedAParcel parcel(AParcel_create());
    EXPECT_EQ(STATUS_OK, write(parcel.get()));
    // Writing leaves the position behind the last byte. Without this rewind the reader would start
    // at the end and report missing data whatever `write` produced.
    AParcel_setDataPosition(parcel.get(), 0);
    // Starts as null so that the delete below is defined even when the failing read hands out no
    // status object.
    AStatus* status = nullptr;
    const binder_status_t code = AParcel_readStatusHeader(parcel.get(), &status);
    AStatus_delete(status);
    EXPECT_NE(STATUS_OK, code);
    return code;
}

// --- replies to the three methods of either interface --------------------------

// Writes what follows the OptResult in a reply (the InfoData of
// readStreamBuffer, nothing otherwise).
using Rest = std::function<binder_status_t(AParcel*)>;

// One row of the reply table. Both interfaces and all their methods share the rows, so a row
// describes the header and the OptResult itself and leaves what follows to `rest`, which the test
// supplies for its interface.
struct ReplyCase {
    const char* name;
    // What the peer answers; empty: the peer is dead before the call.
    std::function<binder_status_t(AParcel* out, const Rest& rest)> answer;
    // What the call returns, given as exception code, transport status, service-specific code and
    // message in that order.
    ExpectedStatus expected;
    OptResult result;  // the caller's OptResult afterwards, starting from kSentinel
    // True in the two rows whose call succeeds. It matters to methods that read something behind
    // the OptResult, so the service test ignores it.
    bool restRead;     // whether the values behind the OptResult reached the caller
};

// The table is built on the first call and then shared. Building it runs headerFailure, so those
// expected codes are measured once, inside the first test that asks for the rows.
const std::vector<ReplyCase>& replyCases() {
    static const std::vector<ReplyCase> cases = {
            {"complete reply",
             [](AParcel* out, const Rest& rest) {
                 // `rest` runs only after the result was written; a failed write becomes the
                 // transaction's own status and would surface in the caller as a transport
                 // failure.
                 binder_status_t status = writeOkResult(out, {5, "fine"});
                 return status == STATUS_OK ? rest(out) : status;
             },
             okStatus(), {5, "fine"}, true},
            // Records are read in place: a field the frame does not carry
            // keeps the caller's value.
            {"result frame of size 8",
             [](AParcel* out, const Rest& rest) {
                 // The frame is written by hand: marker 1 for a present value, then a frame whose
                 // size counts its own four bytes. Size 8 leaves room for one int32, so msgType
                 // becomes 5 while the message is not in the frame and stays "sentinel", which
                 // gives {5, "sentinel"}.
                 binder_status_t status = writeOkHeader(out);
                 if (status == STATUS_OK) status = AParcel_writeInt32(out, 1);
                 if (status == STATUS_OK) status = writeShortFrame(out, 8, 5);
                 return status == STATUS_OK ? rest(out) : status;
             },
             okStatus(), {5, "sentinel"}, true},
            {"dead peer", nullptr, transportStatus(STATUS_DEAD_OBJECT), kSentinel, false},
            {"transport failure",
             [](AParcel*, const Rest&) { return STATUS_FAILED_TRANSACTION; },
             transportStatus(STATUS_FAILED_TRANSACTION), kSentinel, false},
            {"unknown transaction without a default implementation",
             [](AParcel*, const Rest&) { return STATUS_UNKNOWN_TRANSACTION; },
             transportStatus(STATUS_UNKNOWN_TRANSACTION), kSentinel, false},
            // Values behind an error header are never read.
            {"exception with message",
             [](AParcel* out, const Rest& rest) {
                 // A well-formed result and `rest` follow the error on purpose. A proxy that read
                 // on after the header would hand the caller {5, "must not be read"} instead of
                 // leaving kSentinel in place.
                 writeHeader(out, ndk::ScopedAStatus::fromExceptionCodeWithMessage(
                                          EX_UNSUPPORTED_OPERATION, "not here"));
                 ndk::AParcel_writeData(out, OptResult{5, "must not be read"});
                 return rest(out);
             },
             {EX_UNSUPPORTED_OPERATION, STATUS_OK, 0, "not here"}, kSentinel, false},
            {"service-specific error with message",
             [](AParcel* out, const Rest& rest) {
                 // The code -17 has to arrive in the service-specific slot of the expected status,
                 // with the message beside it; the exception row above has 0 in that slot.
                 writeHeader(out,
                             ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(-17, "busy"));
                 ndk::AParcel_writeData(out, OptResult{5, "must not be read"});
                 return rest(out);
             },
             {EX_SERVICE_SPECIFIC, STATUS_OK, -17, "busy"}, kSentinel, false},
            {"empty reply", [](AParcel*, const Rest&) { return STATUS_OK; },
             transportStatus(headerFailure([](AParcel*) { return STATUS_OK; })), kSentinel,
             false},
            {"truncated status header",
             [](AParcel* out, const Rest&) { return writeTruncatedHeader(out); },
             transportStatus(headerFailure(writeTruncatedHeader)), kSentinel, false},
            {"OK header and nothing else", [](AParcel* out, const Rest&) { return writeOkHeader(out); },
             transportStatus(STATUS_NOT_ENOUGH_DATA), kSentinel, false},
            {"result marker 0",
             [](AParcel* out, const Rest& rest) {
                 // A marker of 0 says that the value is null, which a non-nullable result may not
                 // be. The valid frame behind it makes sure the failure comes from the marker and
                 // not from the reply running out of bytes.
                 writeOkHeader(out);
                 AParcel_writeInt32(out, 0);
                 OptResult{5, "behind a null marker"}.writeToParcel(out);
                 return rest(out);
             },
             transportStatus(STATUS_UNEXPECTED_NULL), kSentinel, false},
            {"result frame of size 3",
             [](AParcel* out, const Rest& rest) {
                 // A frame's size includes the four bytes of the size field, so 4 is the smallest
                 // valid value. Size 3 is refused before a field is read, and the 5 does not reach
                 // the caller.
                 writeOkHeader(out);
                 AParcel_writeInt32(out, 1);
                 writeShortFrame(out, 3, 5);
                 return rest(out);
             },
             transportStatus(STATUS_BAD_VALUE), kSentinel, false},
    };
    return cases;
}

// A peer that answers every user transaction of `I` with `c`, and a proxy
// on it (the peer dies once the proxy is made, when `c` says so).
template <class I>
struct PeerAndProxy {
    // The handler takes copies of `c.answer` and `rest`, so it does not depend on the
    // constructor's arguments afterwards. An empty `answer` is tested before the call because
    // invoking an empty std::function throws.
    PeerAndProxy(const ReplyCase& c, Rest rest)
        : peer(I::descriptor,
               [answer = c.answer, rest](transaction_code_t, const AParcel*, AParcel* out) {
                   return answer ? answer(out, rest) : STATUS_OK;
               }),
          proxy(I::fromBinder(peer.binder)) {
        // A constructor cannot use the fatal ASSERT macros, which return from the function. The
        // tests therefore check the proxy again with ASSERT_NE before they dereference it.
        EXPECT_NE(nullptr, proxy);
        // The kill has to come after fromBinder, so that the call under test meets a proxy that
        // was made normally and a peer that has died since.
        if (!c.answer) {
            EXPECT_EQ(STATUS_OK, binder_host::killRemoteForTesting(peer.binder.get()));
        }
    }
    // Members are initialised in declaration order and the proxy is made from `peer.binder`, so
    // `peer` has to stay the first of the two. Destruction runs the other way round: the proxy
    // goes first.
    ScriptedPeer peer;
    std::shared_ptr<I> proxy;
};

// One interface method with its arguments already chosen, so that a loop can run any of them
// against any reply. The arguments are of no interest here; the request tests check them.
struct ServiceMethod {
    const char* name;
    // The transaction code the method is expected to use. The tests compare it with the peer's
    // counter for that code, so a call sent under a different number fails.
    transaction_code_t code;
    std::function<ndk::ScopedAStatus(IAudioRemoteConnect&, OptResult*)> call;
};

// registerSessionCallback gets a null callback, which is a legal argument, so the reply tests need
// no callback object.
const std::vector<ServiceMethod>& serviceMethods() {
    static const std::vector<ServiceMethod> methods = {
            {"registerSessionCallback", 1,
             [](IAudioRemoteConnect& p, OptResult* r) {
                 return p.registerSessionCallback(nullptr, r);
             }},
            {"unRegisterSessionCallback", 2,
             [](IAudioRemoteConnect& p, OptResult* r) { return p.unRegisterSessionCallback(r); }},
            {"postMsg", 3,
             [](IAudioRemoteConnect& p, OptResult* r) { return p.postMsg(7, "hello", r); }},
    };
    return methods;
}

// Runs the full cross product: 12 reply rows with 3 methods make 36 calls, each on a fresh peer
// and proxy so that counters and outcomes cannot leak from one pair into the next.
TEST(ServiceProxy, EveryReplyGivesTheCallerWhatItSays) {
    for (const ReplyCase& c : replyCases()) {
        for (const ServiceMethod& m : serviceMethods()) {
            SCOPED_TRACE(std::string(c.name) + " / " + m.name);
            // The service methods return nothing but the OptResult, so `rest` writes nothing here.
            PeerAndProxy<IAudioRemoteConnect> remote(c, [](AParcel*) { return STATUS_OK; });
            ASSERT_NE(nullptr, remote.proxy);
            OptResult result = kSentinel;

            expectStatus(m.call(*remote.proxy, &result), c.expected);

            EXPECT_EQ(c.result, result);
            // A live peer must see the call once, whatever it answers. In the dead peer row the
            // handler is not reached, so the count stays 0.
            EXPECT_EQ(c.answer ? 1 : 0, remote.peer.transactions(m.code));
            // Compares the count for this method's code with the count over all codes. They are
            // equal only if the proxy sent nothing besides the call itself, such as a version
            // query or a second method.
            EXPECT_EQ(remote.peer.transactions(m.code), remote.peer.transactions());
        }
    }
}

// The common signature offers both objects to each entry. readStreamBuffer takes the InfoData as
// in and out value, writeStreamBuffer takes it as input, and onMsgRecived ignores it.
struct CallbackMethod {
    const char* name;
    transaction_code_t code;
    std::function<ndk::ScopedAStatus(IAudioRemoteConnectCallback&, InfoData*, OptResult*)> call;
};

// The order matters to nobody, but the codes do: the test below picks out readStreamBuffer by its
// code 1.
const std::vector<CallbackMethod>& callbackMethods() {
    static const std::vector<CallbackMethod> methods = {
            {"readStreamBuffer", 1,
             [](IAudioRemoteConnectCallback& p, InfoData* d, OptResult* r) {
                 return p.readStreamBuffer(d, r);
             }},
            {"writeStreamBuffer", 2,
             [](IAudioRemoteConnectCallback& p, InfoData* d, OptResult* r) {
                 return p.writeStreamBuffer(*d, r);
             }},
            {"onMsgRecived", 3,
             [](IAudioRemoteConnectCallback& p, InfoData*, OptResult* r) {
                 return p.onMsgRecived(3, "msg", r);
             }},
    };
    return methods;
}

// Differs from replyInfo in tag, value, ints and buffer, so a partly overwritten InfoData equals
// neither of them. Both leave the descriptor list empty, and a new object is built on each call.
InfoData sentinelInfo() { return makeInfo("sentinel", 111, {}, {11}, {1}); }
InfoData replyInfo() { return makeInfo("reply", 77, {}, {22, 23}, {2, 3}); }

TEST(CallbackProxy, EveryReplyGivesTheCallerWhatItSays) {
    // The InfoData is appended for all three methods, although only readStreamBuffer has it in its
    // reply. For the other two it is surplus data, which must not disturb the call.
    const Rest writeInfo = [](AParcel* out) { return ndk::AParcel_writeData(out, replyInfo()); };
    for (const ReplyCase& c : replyCases()) {
        for (const CallbackMethod& m : callbackMethods()) {
            SCOPED_TRACE(std::string(c.name) + " / " + m.name);
            PeerAndProxy<IAudioRemoteConnectCallback> remote(c, writeInfo);
            ASSERT_NE(nullptr, remote.proxy);
            OptResult result = kSentinel;
            InfoData data = sentinelInfo();

            expectStatus(m.call(*remote.proxy, &data, &result), c.expected);

            EXPECT_EQ(c.result, result);
            // Both conditions are needed. In the "complete reply" row restRead is true, yet
            // writeStreamBuffer has code 2 and must leave `data` at sentinelInfo; with code 1 the
            // same row must give replyInfo.
            const bool dataFromReply = c.restRead && m.code == 1;
            EXPECT_EQ(dataFromReply ? replyInfo() : sentinelInfo(), data);
            EXPECT_EQ(c.answer ? 1 : 0, remote.peer.transactions(m.code));
            EXPECT_EQ(remote.peer.transactions(m.code), remote.peer.transactions());
        }
    }
}

// The InfoData behind readStreamBuffer's OptResult: the OptResult is the
// caller's already when the InfoData fails.
TEST(CallbackProxy, ReadStreamBufferReadsTheResultThenTheDataInPlace) {
    // Each row varies only the bytes behind a good OptResult. `expected` is a plain function
    // pointer, so the named helpers and a lambda without captures both fit, and the object is
    // built when it is compared.
    struct Case {
        const char* name;
        std::function<binder_status_t(AParcel*)> data;  // written after the reply's OptResult
        binder_status_t code;
        InfoData (*expected)();
    };
    const std::vector<Case> cases = {
            {"data marker 0",
             [](AParcel* out) {
                 // A complete InfoData follows the null marker, so the call has to fail on the
                 // marker itself and not on missing bytes.
                 AParcel_writeInt32(out, 0);
                 return replyInfo().writeToParcel(out);
             },
             STATUS_UNEXPECTED_NULL, sentinelInfo},
            {"reply ends after the result", [](AParcel*) { return STATUS_OK; },
             STATUS_NOT_ENOUGH_DATA, sentinelInfo},
            {"data frame of size 2",
             [](AParcel* out) {
                 // The marker is fine, but the size 2 is below the four bytes that the size field
                 // itself takes, so reading stops before the first field and `data` keeps its
                 // values.
                 AParcel_writeInt32(out, 1);
                 return AParcel_writeInt32(out, 2);
             },
             STATUS_BAD_VALUE, sentinelInfo},
            {"data marker 2", [](AParcel* out) {
                 // The marker is tested for zero, not for being 1: with 2 the value counts as
                 // present and the whole reply is accepted.
                 AParcel_writeInt32(out, 2);
                 return replyInfo().writeToParcel(out);
             },
             STATUS_OK, replyInfo},
            // A frame that ends after `value`: the handle and the buffer keep
            // the caller's values.
            {"data frame that ends after the value",
             [](AParcel* out) {
                 // Builds the frame in steps, since its size is unknown until the fields are
                 // written: a 0 holds the place of the size, the tag and the value follow, and
                 // then the size is filled in.
                 AParcel_writeInt32(out, 1);
                 // Taken behind the marker and in front of the size, so that `end - start` counts
                 // the size field but not the marker.
                 const int32_t start = AParcel_getDataPosition(out);
                 AParcel_writeInt32(out, 0);
                 ndk::AParcel_writeString(out, std::string("short"));
                 AParcel_writeInt32(out, 55);
                 const int32_t end = AParcel_getDataPosition(out);
                 // Goes back to overwrite the placeholder, then returns to the end, so that the
                 // parcel is left as if it had been written in one pass.
                 AParcel_setDataPosition(out, start);
                 AParcel_writeInt32(out, end - start);
                 AParcel_setDataPosition(out, end);
                 return STATUS_OK;
             },
             STATUS_OK, [] { return makeInfo("short", 55, {}, {11}, {1}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(IAudioRemoteConnectCallback::descriptor,
                          [&](transaction_code_t, const AParcel*, AParcel* out) {
                              // Every row first sends the same good result, so the outcome of the
                              // call depends on `c.data` alone. Capturing `c` by reference is fine
                              // because the peer lives no longer than this round of the loop.
                              binder_status_t status = writeOkResult(out, {5, "fine"});
                              return status == STATUS_OK ? c.data(out) : status;
                          });
        auto proxy = IAudioRemoteConnectCallback::fromBinder(peer.binder);
        ASSERT_NE(nullptr, proxy);
        OptResult result = kSentinel;
        InfoData data = sentinelInfo();

        // Rows with STATUS_OK pass through the same helper as the failures, so one expectation
        // serves the whole table.
        expectStatus(proxy->readStreamBuffer(&data, &result), transportStatus(c.code));

        // Holds in the failing rows too: the result is read straight into the caller's object
        // before the data is looked at, and it is not rolled back. A caller must therefore not
        // take a changed result for success.
        EXPECT_EQ((OptResult{5, "fine"}), result);
        EXPECT_EQ(c.expected(), data);
    }
}

// A result frame longer than the fields this version knows is skipped to its
// end, so the data behind it is read from the right place.
TEST(CallbackProxy, ReadStreamBufferSkipsTheUnknownTailOfTheResultFrame) {
    ScriptedPeer peer(IAudioRemoteConnectCallback::descriptor,
                      [](transaction_code_t, const AParcel*, AParcel* out) {
                          writeOkHeader(out);
                          AParcel_writeInt32(out, 1);
                          const int32_t start = AParcel_getDataPosition(out);
                          // writeToParcel puts its own size at `start`, which covers just the two
                          // known fields. The code below replaces it with a size four bytes
                          // larger, so that the extra int32 lies inside the frame.
                          OptResult{5, "longer"}.writeToParcel(out);
                          // If the reader did not jump to the end of the frame, it would take -99
                          // for the marker of the InfoData, then the real marker 1 for its size,
                          // and fail because 1 is below 4.
                          AParcel_writeInt32(out, -99);  // a field of a later version
                          const int32_t end = AParcel_getDataPosition(out);
                          AParcel_setDataPosition(out, start);
                          AParcel_writeInt32(out, end - start);
                          AParcel_setDataPosition(out, end);
                          return ndk::AParcel_writeData(out, replyInfo());
                      });
    auto proxy = IAudioRemoteConnectCallback::fromBinder(peer.binder);
    ASSERT_NE(nullptr, proxy);
    OptResult result;
    InfoData data;

    expectStatus(proxy->readStreamBuffer(&data, &result), okStatus());

    EXPECT_EQ((OptResult{5, "longer"}), result);
    EXPECT_EQ(replyInfo(), data);
}

// --- requests ---------------------------------------------------------------------------

// What a peer found in a request: the code and the arguments, and the bytes
// left behind them.
std::string describeServiceRequest(transaction_code_t code, const AParcel* in) {
    // The text starts with the code, so a call under a wrong number fails the comparison as well.
    // Code 2 has no arguments and gives just "2:", while postMsg(7, "hello") gives "3:7,hello".
    std::string text = std::to_string(code) + ":";
    if (code == 1) {
        ndk::SpAIBinder binder;
        // Read as nullable, because null is an accepted argument of registerSessionCallback and
        // must be told apart from a request that cannot be read.
        if (ndk::AParcel_readNullableStrongBinder(in, &binder) != STATUS_OK) return text + "bad";
        // The null test comes first, so AIBinder_isRemote is asked only about a real binder.
        text += binder.get() == nullptr ? "null"
                : AIBinder_isRemote(binder.get()) ? "remote binder"
                                                  : "local binder";
    } else if (code == 3) {
        int32_t msgType = 0;
        std::string msg;
        // The reads have to follow the order in which the arguments were written, and `||` keeps
        // that order and stops at the first failure.
        if (AParcel_readInt32(in, &msgType) != STATUS_OK ||
            ndk::AParcel_readString(in, &msg) != STATUS_OK) {
            return text + "bad";
        }
        text += std::to_string(msgType) + "," + msg;
    }
    // Surplus bytes change the text and so break the exact comparison: one extra int32 behind an
    // unregister request would give "2: +4".
    if (remaining(in) != 0) text += " +" + std::to_string(remaining(in));
    return text;
}

std::string describeCallbackRequest(transaction_code_t code, const AParcel* in) {
    std::string text = std::to_string(code) + ":";
    if (code == 1 || code == 2) {
        // The marker is read separately because readFromParcel starts at the frame's size. It also
        // goes into the text, so the tests see that an InfoData argument is sent as present, with
        // marker 1.
        int32_t marker = 0;
        InfoData data;
        if (AParcel_readInt32(in, &marker) != STATUS_OK || data.readFromParcel(in) != STATUS_OK) {
            return text + "bad";
        }
        text += std::to_string(marker) + "," + data.tag + "," + std::to_string(data.value) + ",";
        // Descriptor numbers may differ between sender and receiver, so the text says only whether
        // each one is open. It is checked here, while the request is being handled.
        for (const auto& fd : data.handle.fds) text += isOpen(fd.get()) ? "fd" : "closed";
        for (int32_t i : data.handle.ints) text += "," + std::to_string(i);
        // The `b` sets buffer bytes apart from the ints in front of them. For ints {9} and bytes
        // {-2, 3} the tail is ",9,b-2,b3"; to_string sees the byte promoted to int, so it prints a
        // number and not a character.
        for (int8_t b : data.buffer) text += ",b" + std::to_string(b);
    } else if (code == 3) {
        int32_t msgType = 0;
        std::string msg;
        if (AParcel_readInt32(in, &msgType) != STATUS_OK ||
            ndk::AParcel_readString(in, &msg) != STATUS_OK) {
            return text + "bad";
        }
        text += std::to_string(msgType) + "," + msg;
    }
    if (remaining(in) != 0) text += " +" + std::to_string(remaining(in));
    return text;
}

// A peer that records the description of every request and answers it with a
// complete reply.
struct RequestRecorder {
    // The handler keeps `this`, so a recorder has to stay at the address where it was constructed;
    // the tests use it as a local variable.
    explicit RequestRecorder(const char* descriptor,
                             std::string (*describe)(transaction_code_t, const AParcel*))
        : peer(descriptor, [this, describe](transaction_code_t code, const AParcel* in,
                                            AParcel* out) {
              requests.push_back(describe(code, in));
              binder_status_t status = writeOkResult(out, {});
              // Code 1 is readStreamBuffer on the callback interface, whose reply needs an
              // InfoData behind the result. On the service interface code 1 is
              // registerSessionCallback, which leaves these bytes unread.
              if (status == STATUS_OK && code == 1) {
                  status = ndk::AParcel_writeData(out, InfoData());
              }
              return status;
          }) {}
    // Declared in front of `peer`, so the vector exists before the handler can run and is
    // destroyed after the peer that holds the handler.
    std::vector<std::string> requests;
    ScriptedPeer peer;
};

// The comparison text is the one describeServiceRequest builds. An object registered from here has
// to reach the peer as a remote binder, and a null one as null, not as an error.
TEST(ServiceProxy, RequestsCarryTheArgumentsInOrder) {
    auto callback = ndk::SharedRefBase::make<RecordingCallback>();
    struct Case {
        const char* name;
        std::function<ndk::ScopedAStatus(IAudioRemoteConnect&, OptResult*)> call;
        std::string request;
    };
    const std::vector<Case> cases = {
            {"register a callback",
             [&](IAudioRemoteConnect& p, OptResult* r) {
                 return p.registerSessionCallback(callback, r);
             },
             "1:remote binder"},
            {"register an empty callback",
             [](IAudioRemoteConnect& p, OptResult* r) {
                 return p.registerSessionCallback(nullptr, r);
             },
             "1:null"},
            {"unregister",
             [](IAudioRemoteConnect& p, OptResult* r) { return p.unRegisterSessionCallback(r); },
             "2:"},
            {"post a message",
             [](IAudioRemoteConnect& p, OptResult* r) { return p.postMsg(7, "hello", r); },
             "3:7,hello"},
            {"post an empty message",
             [](IAudioRemoteConnect& p, OptResult* r) { return p.postMsg(-1, "", r); }, "3:-1,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestRecorder recorder(IAudioRemoteConnect::descriptor, describeServiceRequest);
        auto proxy = IAudioRemoteConnect::fromBinder(recorder.peer.binder);
        ASSERT_NE(nullptr, proxy);
        OptResult result;
        expectStatus(c.call(*proxy, &result), okStatus());
        // Compares the whole list and not just its first entry, so a call that sent two requests
        // fails too.
        EXPECT_EQ(std::vector<std::string>{c.request}, recorder.requests);
    }
}

TEST(CallbackProxy, RequestsCarryTheArgumentsInOrder) {
    // Supplies real open descriptors. The lambdas below refer to the pipe, so it has to outlive
    // the loop that runs them.
    Pipe pipe = makePipe();
    struct Case {
        const char* name;
        std::function<ndk::ScopedAStatus(IAudioRemoteConnectCallback&, OptResult*)> call;
        std::string request;
    };
    const std::vector<Case> cases = {
            {"read a stream buffer",
             [&](IAudioRemoteConnectCallback& p, OptResult* r) {
                 // Gives "1:1,in,4,fdfd,9,b-2,b3": code 1, marker 1, the tag, the value, two open
                 // descriptors, one int and two bytes. Although readStreamBuffer returns an
                 // InfoData, the caller's object is also sent as input.
                 InfoData data = makeInfo("in", 4, {pipe.readEnd.get(), pipe.writeEnd.get()}, {9},
                                          {-2, 3});
                 return p.readStreamBuffer(&data, r);
             },
             "1:1,in,4,fdfd,9,b-2,b3"},
            {"write a stream buffer",
             [&](IAudioRemoteConnectCallback& p, OptResult* r) {
                 const InfoData data = makeInfo("out", -4, {pipe.writeEnd.get()}, {}, {});
                 return p.writeStreamBuffer(data, r);
             },
             "2:1,out,-4,fd"},
            {"deliver a message",
             [](IAudioRemoteConnectCallback& p, OptResult* r) {
                 // The largest int32 shows that the message type crosses in its full width.
                 return p.onMsgRecived(INT32_MAX, "news", r);
             },
             "3:2147483647,news"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestRecorder recorder(IAudioRemoteConnectCallback::descriptor, describeCallbackRequest);
        auto proxy = IAudioRemoteConnectCallback::fromBinder(recorder.peer.binder);
        ASSERT_NE(nullptr, proxy);
        OptResult result;
        expectStatus(c.call(*proxy, &result), okStatus());
        EXPECT_EQ(std::vector<std::string>{c.request}, recorder.requests);
    }
}

// A request that cannot be written is never sent, and the caller's values
// stay as they were.
TEST(Proxies, RequestsThatCannotBeWrittenAreNotSent) {
    // The bytes 0xff and 0xfe do not occur in valid UTF-8. The space behind them also ends the hex
    // escape, which would otherwise take in further hex digits.
    const std::string badText = "bad \xff\xfe text";
    InfoData withBadTag = makeInfo(badText, 1, {}, {}, {});
    InfoData withEmptyFd = makeInfo("tag", 1, {}, {}, {});
    // A descriptor of -1 is an empty one, and it sits in a list that may hold only real
    // descriptors, so the handle cannot be written.
    withEmptyFd.handle.fds.emplace_back(-1);
    const binder_status_t badTextCode = writeFailure([&](AParcel* p) {
        return AParcel_writeString(p, badText.data(), static_cast<int32_t>(badText.size()));
    });
    // Measured on the whole InfoData and not on the tag alone, because that is the call the proxy
    // makes and whose code it has to return.
    const binder_status_t badTagCode = writeFailure([&](AParcel* p) {
        return withBadTag.writeToParcel(p);
    });
    const binder_status_t emptyFdCode = writeFailure([&](AParcel* p) {
        return withEmptyFd.writeToParcel(p);
    });

    struct Case {
        const char* name;
        const char* descriptor;
        // Takes the binder and not a proxy because the rows mix both interfaces; each lambda makes
        // the proxy it needs, and `descriptor` has to name the same interface.
        std::function<ndk::ScopedAStatus(const ndk::SpAIBinder&, OptResult*)> call;
        binder_status_t code;
    };
    const std::vector<Case> cases = {
            {"postMsg with text that is not UTF-8", IAudioRemoteConnect::descriptor,
             [&](const ndk::SpAIBinder& b, OptResult* r) {
                 return IAudioRemoteConnect::fromBinder(b)->postMsg(1, badText, r);
             },
             badTextCode},
            {"onMsgRecived with text that is not UTF-8", IAudioRemoteConnectCallback::descriptor,
             [&](const ndk::SpAIBinder& b, OptResult* r) {
                 return IAudioRemoteConnectCallback::fromBinder(b)->onMsgRecived(1, badText, r);
             },
             badTextCode},
            {"readStreamBuffer with a tag that is not UTF-8",
             IAudioRemoteConnectCallback::descriptor,
             [&](const ndk::SpAIBinder& b, OptResult* r) {
                 auto status = IAudioRemoteConnectCallback::fromBinder(b)->readStreamBuffer(
                         &withBadTag, r);
                 // readStreamBuffer may write to this argument, so the row also checks that the
                 // failed call has left it alone. The descriptor row below does the same with the
                 // list's size.
                 EXPECT_EQ(badText, withBadTag.tag);
                 return status;
             },
             badTagCode},
            {"readStreamBuffer with an empty descriptor", IAudioRemoteConnectCallback::descriptor,
             [&](const ndk::SpAIBinder& b, OptResult* r) {
                 auto status = IAudioRemoteConnectCallback::fromBinder(b)->readStreamBuffer(
                         &withEmptyFd, r);
                 EXPECT_EQ(1u, withEmptyFd.handle.fds.size());
                 return status;
             },
             emptyFdCode},
            {"writeStreamBuffer with an empty descriptor",
             IAudioRemoteConnectCallback::descriptor,
             [&](const ndk::SpAIBinder& b, OptResult* r) {
                 return IAudioRemoteConnectCallback::fromBinder(b)->writeStreamBuffer(withEmptyFd,
                                                                                      r);
             },
             emptyFdCode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer would answer with success. If a half-written request were sent after all, the
        // status, the result {5, "sent"} and the counter would each give it away.
        ScriptedPeer peer(c.descriptor, [](transaction_code_t, const AParcel*, AParcel* out) {
            return writeOkResult(out, {5, "sent"});
        });
        OptResult result = kSentinel;
        expectStatus(c.call(peer.binder, &result), transportStatus(c.code));
        EXPECT_EQ(kSentinel, result);
        EXPECT_EQ(0, peer.transactions());
    }
}

// A proxy made directly on a null binder fails every call with the code of
// the failed request preparation, and holds null.
TEST(Proxies, ProxyOnANullBinderFailsEveryCall) {
    // Asks the library itself for the code of a transaction on a null binder, so the test does not
    // depend on which code that is.
    AParcel* scratch = nullptr;
    const binder_status_t code = AIBinder_prepareTransaction(nullptr, &scratch);
    ASSERT_NE(STATUS_OK, code);
    AParcel_delete(scratch);

    auto service = ndk::SharedRefBase::make<BpAudioRemoteConnect>(ndk::SpAIBinder());
    auto callback = ndk::SharedRefBase::make<BpAudioRemoteConnectCallback>(ndk::SpAIBinder());
    EXPECT_EQ(nullptr, service->asBinder().get());
    EXPECT_EQ(nullptr, callback->asBinder().get());
    EXPECT_FALSE(service->isRemote());

    // One set of targets serves all calls and is compared once at the end, so a write by any of
    // them shows up.
    OptResult result = kSentinel;
    InfoData data = sentinelInfo();
    int32_t version = -7;
    std::string hash = "untouched";
    // The second round shows that the failures of the first were not remembered: a cached version
    // or hash would turn that call into a success.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (const ServiceMethod& m : serviceMethods()) {
            SCOPED_TRACE(m.name);
            expectStatus(m.call(*service, &result), transportStatus(code));
        }
        for (const CallbackMethod& m : callbackMethods()) {
            SCOPED_TRACE(m.name);
            expectStatus(m.call(*callback, &data, &result), transportStatus(code));
        }
        expectStatus(service->getInterfaceVersion(&version), transportStatus(code));
        expectStatus(service->getInterfaceHash(&hash), transportStatus(code));
        expectStatus(callback->getInterfaceVersion(&version), transportStatus(code));
        expectStatus(callback->getInterfaceHash(&hash), transportStatus(code));
    }
    EXPECT_EQ(kSentinel, result);
    EXPECT_EQ(sentinelInfo(), data);
    EXPECT_EQ(-7, version);
    EXPECT_EQ("untouched", hash);
}

// --- version and hash caches ---------------------------------------------------------------

// A peer that answers the meta transactions with `version` and `hash`.
binder_host::TransactionHandler metaAnswer(int32_t version, std::string hash) {
    // The handler owns copies of both values. The OK header comes before the choice because both
    // answers start with it; for a code that is neither of the two, the returned status makes the
    // transaction fail.
    return [version, hash](transaction_code_t code, const AParcel*,
                           AParcel* out) -> binder_status_t {
        binder_status_t status = writeOkHeader(out);
        if (status != STATUS_OK) return status;
        if (code == kVersionCode) return AParcel_writeInt32(out, version);
        if (code == kHashCode) return ndk::AParcel_writeString(out, hash);
        return STATUS_UNKNOWN_TRANSACTION;
    };
}

// Asks for both values three times and counts the fetches. The proxy recognises an empty cache by
// the values -1 and "-1", so a peer that answers with exactly these is asked on each of the three
// calls, while 0 and the empty text are ordinary values and are fetched once.
template <class I>
void expectCachesFillOnceFromGoodReplies() {
    struct Case {
        const char* name;
        int32_t version;
        std::string hash;
        int transactions;  // per meta-method, over three calls
    };
    const std::vector<Case> cases = {
            {"the package's values", 1, kHash, 1},
            {"other values are cached alike", 0, "", 1},
            {"replies equal to the empty cache", -1, "-1", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(I::descriptor, metaAnswer(c.version, c.hash));
        auto proxy = I::fromBinder(peer.binder);
        ASSERT_NE(nullptr, proxy);
        for (int call = 0; call < 3; ++call) {
            // Reset on each round, so that an answer from the cache has to be written out as well;
            // otherwise 12345 or "stale" would remain.
            int32_t version = 12345;
            std::string hash = "stale";
            expectStatus(proxy->getInterfaceVersion(&version), okStatus());
            expectStatus(proxy->getInterfaceHash(&hash), okStatus());
            EXPECT_EQ(c.version, version);
            EXPECT_EQ(c.hash, hash);
        }
        EXPECT_EQ(c.transactions, peer.transactions(kVersionCode));
        EXPECT_EQ(c.transactions, peer.transactions(kHashCode));
    }
}

TEST(ServiceProxy, VersionAndHashAreFetchedOnce) {
    expectCachesFillOnceFromGoodReplies<IAudioRemoteConnect>();
}
TEST(CallbackProxy, VersionAndHashAreFetchedOnce) {
    expectCachesFillOnceFromGoodReplies<IAudioRemoteConnectCallback>();
}

// A failed fetch stores nothing: the next call asks again and the one after
// that is answered from the cache.
template <class I>
void expectFailedFetchesLeaveTheCachesEmpty() {
    struct Case {
        const char* name;
        // Answers the first version fetch and the first hash fetch; afterwards the peer gives good
        // answers.
        binder_host::TransactionHandler firstAnswer;
        ExpectedStatus expected;
    };
    const std::vector<Case> cases = {
            {"transport failure",
             [](transaction_code_t, const AParcel*, AParcel*) { return STATUS_FAILED_TRANSACTION; },
             transportStatus(STATUS_FAILED_TRANSACTION)},
            {"unknown transaction",
             [](transaction_code_t, const AParcel*, AParcel*) { return STATUS_UNKNOWN_TRANSACTION; },
             transportStatus(STATUS_UNKNOWN_TRANSACTION)},
            {"error header",
             [](transaction_code_t, const AParcel*, AParcel* out) {
                 return writeHeader(out, ndk::ScopedAStatus::fromExceptionCodeWithMessage(
                                                 EX_ILLEGAL_STATE, "later"));
             },
             {EX_ILLEGAL_STATE, STATUS_OK, 0, "later"}},
            {"value missing",
             [](transaction_code_t, const AParcel*, AParcel* out) { return writeOkHeader(out); },
             transportStatus(STATUS_NOT_ENOUGH_DATA)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held by shared_ptr because std::function needs a copyable handler and an atomic cannot
        // be copied; all copies of the handler then count together.
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto good = metaAnswer(1, kHash);
        ScriptedPeer peer(I::descriptor, [calls, first = c.firstAnswer, good](
                                                 transaction_code_t code, const AParcel* in,
                                                 AParcel* out) {
            // Each meta-method fails its first transaction only.
            return ++*calls <= 2 ? first(code, in, out) : good(code, in, out);
        });
        auto proxy = I::fromBinder(peer.binder);
        ASSERT_NE(nullptr, proxy);
        int32_t version = -7;
        std::string hash = "untouched";

        // The order is part of the script: the version call is transaction 1 and the hash call is
        // transaction 2, and these are the two that fail. Another fetch in between would move the
        // failure to the wrong method.
        expectStatus(proxy->getInterfaceVersion(&version), c.expected);
        expectStatus(proxy->getInterfaceHash(&hash), c.expected);
        EXPECT_EQ(-7, version);
        EXPECT_EQ("untouched", hash);

        // The first round sends transactions 3 and 4, which succeed and fill the caches; the
        // second round sends nothing. With the failed fetch that makes two per code.
        for (int call = 0; call < 2; ++call) {
            expectStatus(proxy->getInterfaceVersion(&version), okStatus());
            expectStatus(proxy->getInterfaceHash(&hash), okStatus());
            EXPECT_EQ(1, version);
            EXPECT_EQ(kHash, hash);
        }
        EXPECT_EQ(2, peer.transactions(kVersionCode));
        EXPECT_EQ(2, peer.transactions(kHashCode));
    }
}

TEST(ServiceProxy, FailedFetchesLeaveTheCachesEmpty) {
    expectFailedFetchesLeaveTheCachesEmpty<IAudioRemoteConnect>();
}
TEST(CallbackProxy, FailedFetchesLeaveTheCachesEmpty) {
    expectFailedFetchesLeaveTheCachesEmpty<IAudioRemoteConnectCallback>();
}

TEST(Proxies, ADeadPeerLeavesTheCachesEmpty) {
    ScriptedPeer peer(IAudioRemoteConnect::descriptor, metaAnswer(1, kHash));
    auto proxy = IAudioRemoteConnect::fromBinder(peer.binder);
    ASSERT_NE(nullptr, proxy);
    // Killed before the first query, so the caches have had no chance to fill; fromBinder alone
    // must not have fetched anything, which the count of 0 at the end confirms.
    ASSERT_EQ(STATUS_OK, binder_host::killRemoteForTesting(peer.binder.get()));
    int32_t version = -7;
    std::string hash = "untouched";
    // The second call must fail like the first. Had the failure been stored as an answer, it would
    // report success instead.
    for (int call = 0; call < 2; ++call) {
        expectStatus(proxy->getInterfaceVersion(&version), transportStatus(STATUS_DEAD_OBJECT));
        expectStatus(proxy->getInterfaceHash(&hash), transportStatus(STATUS_DEAD_OBJECT));
    }
    EXPECT_EQ(-7, version);
    EXPECT_EQ("untouched", hash);
    EXPECT_EQ(0, peer.transactions());
}

TEST(Proxies, EachProxyHasItsOwnCaches) {
    ScriptedPeer peer(IAudioRemoteConnect::descriptor, metaAnswer(1, kHash));
    auto first = IAudioRemoteConnect::fromBinder(peer.binder);
    auto second = IAudioRemoteConnect::fromBinder(peer.binder);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    // Without two distinct objects the counts below would say nothing about whether caches are
    // shared.
    ASSERT_NE(first, second);
    int32_t version = 0;
    std::string hash;

    EXPECT_TRUE(first->getInterfaceVersion(&version).isOk());
    EXPECT_TRUE(first->getInterfaceHash(&hash).isOk());
    EXPECT_TRUE(second->getInterfaceVersion(&version).isOk());
    EXPECT_TRUE(second->getInterfaceHash(&hash).isOk());
    // These two calls repeat earlier ones and must be answered from the caches. Version and hash
    // are each asked for three times: two fetches is the count for one cache per proxy, a shared
    // cache would give 1 and no cache 3.
    EXPECT_TRUE(first->getInterfaceVersion(&version).isOk());
    EXPECT_TRUE(second->getInterfaceHash(&hash).isOk());

    EXPECT_EQ(2, peer.transactions(kVersionCode));
    EXPECT_EQ(2, peer.transactions(kHashCode));
}

}  // namespace

namespace {

using namespace itest;

// A null out-parameter is refused with STATUS_UNEXPECTED_NULL before
// anything is written, sent or read, by proxies, Bn objects and default
// objects alike.
TEST(NullOutParameters, AreRefusedBeforeAnythingIsSent) {
    // The peers can answer version and hash queries, so a proxy that sent one in spite of the null
    // target would be counted here, and the fetch at the end of the test can succeed.
    ScriptedPeer servicePeer(IAudioRemoteConnect::descriptor, metaAnswer(1, kHash));
    ScriptedPeer callbackPeer(IAudioRemoteConnectCallback::descriptor, metaAnswer(1, kHash));
    auto service = IAudioRemoteConnect::fromBinder(servicePeer.binder);
    auto callback = IAudioRemoteConnectCallback::fromBinder(callbackPeer.binder);
    ASSERT_NE(nullptr, service);
    ASSERT_NE(nullptr, callback);
    auto localService = ndk::SharedRefBase::make<RecordingService>();
    auto localCallback = ndk::SharedRefBase::make<RecordingCallback>();
    auto defaultService = ndk::SharedRefBase::make<IAudioRemoteConnectDefault>();
    auto defaultCallback = ndk::SharedRefBase::make<IAudioRemoteConnectCallbackDefault>();
    InfoData data = sentinelInfo();
    OptResult result = kSentinel;

    // The name is a std::string because the names are put together at run time from the object and
    // the method.
    struct Case {
        std::string name;
        std::function<ndk::ScopedAStatus()> call;
    };
    std::vector<Case> cases;
    // The meta-methods of every kind of object.
    const std::vector<std::pair<const char*, std::shared_ptr<ndk::ICInterface>>> objects = {
            {"service proxy", service},          {"callback proxy", callback},
            {"service Bn", localService},        {"callback Bn", localCallback},
            {"service default", defaultService}, {"callback default", defaultCallback},
    };
    for (const auto& [name, object] : objects) {
        const std::string prefix = name;
        // The version and hash methods belong to each interface and not to the common base, so the
        // object is cast to both. Exactly one cast succeeds, and the lambdas choose by that. They
        // keep raw pointers, which stay valid because `objects` and the locals above own the
        // objects until the test ends.
        auto* asService = dynamic_cast<IAudioRemoteConnect*>(object.get());
        auto* asCallback = dynamic_cast<IAudioRemoteConnectCallback*>(object.get());
        cases.push_back({prefix + " getInterfaceVersion", [=] {
                             return asService ? asService->getInterfaceVersion(nullptr)
                                              : asCallback->getInterfaceVersion(nullptr);
                         }});
        cases.push_back({prefix + " getInterfaceHash", [=] {
                             return asService ? asService->getInterfaceHash(nullptr)
                                              : asCallback->getInterfaceHash(nullptr);
                         }});
    }
    // The interface methods of proxies and default objects (a Bn object's are
    // the implementation's own).
    for (IAudioRemoteConnect* s : {service.get(), static_cast<IAudioRemoteConnect*>(defaultService.get())}) {
        const bool proxy = s == service.get();
        const std::string prefix = proxy ? "service proxy " : "service default ";
        cases.push_back({prefix + "registerSessionCallback",
                         [=] { return s->registerSessionCallback(localCallback, nullptr); }});
        cases.push_back({prefix + "unRegisterSessionCallback",
                         [=] { return s->unRegisterSessionCallback(nullptr); }});
        cases.push_back({prefix + "postMsg",
                         [=] { return s->postMsg(7, "hello", nullptr); }});
    }
    for (IAudioRemoteConnectCallback* c :
         {callback.get(), static_cast<IAudioRemoteConnectCallback*>(defaultCallback.get())}) {
        const bool proxy = c == callback.get();
        const std::string prefix = proxy ? "callback proxy " : "callback default ";
        // `result` is captured by reference so that a write through it would be seen by the
        // comparison at the end. The method has two output pointers, and each is made null in a
        // row of its own, with the other valid.
        cases.push_back({prefix + "readStreamBuffer, null data",
                         [=, &result] { return c->readStreamBuffer(nullptr, &result); }});
        cases.push_back({prefix + "readStreamBuffer, null result",
                         [=, &data] { return c->readStreamBuffer(&data, nullptr); }});
        cases.push_back({prefix + "writeStreamBuffer",
                         [=, &data] { return c->writeStreamBuffer(data, nullptr); }});
        cases.push_back({prefix + "onMsgRecived",
                         [=] { return c->onMsgRecived(3, "msg", nullptr); }});
    }

    // The calls run here, after the whole table is built: 12 for the meta-methods, 6 for the
    // service and 8 for the callback interface, 26 in all with the same expected status.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectStatus(c.call(), transportStatus(STATUS_UNEXPECTED_NULL));
    }
    EXPECT_EQ(0, servicePeer.transactions());
    EXPECT_EQ(0, callbackPeer.transactions());
    // The recording objects must stay untouched as well. localCallback was also passed as an
    // argument to registerSessionCallback, so an empty list shows that nobody called it back.
    EXPECT_TRUE(localService->calls().empty());
    EXPECT_TRUE(localCallback->calls().empty());
    EXPECT_EQ(sentinelInfo(), data);
    EXPECT_EQ(kSentinel, result);

    // The caches stay empty: the next calls with a target fetch.
    int32_t version = 0;
    std::string hash;
    EXPECT_TRUE(service->getInterfaceVersion(&version).isOk());
    EXPECT_TRUE(service->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(1, servicePeer.transactions(kVersionCode));
    EXPECT_EQ(1, servicePeer.transactions(kHashCode));
}

}  // namespace
