// Status objects and the status header of replies, through the public API.
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_status.h>
#include <binder_host/status_names.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using ndk::ScopedAParcel;
using ndk::ScopedAStatus;

// The outcome a status must show through its getters. In the tables here serviceSpecific is
// nonzero only with EX_SERVICE_SPECIFIC, and status is not STATUS_OK only with
// EX_TRANSACTION_FAILED, so a plain exception such as EX_SECURITY still expects STATUS_OK.
struct Expected {
    bool ok;
    binder_exception_t exception;
    // Zero does not mean "no error" by itself: a service-specific error of 0 is a failure, told
    // apart from success only by ok and exception.
    int32_t serviceSpecific;
    binder_status_t status;
    std::string message;
};

// The ASSERT leaves only this helper, not the test that called it, so a null status is reported
// once and the caller goes on. Failures point at these lines, which is why callers that loop over
// cases set a SCOPED_TRACE first.
void expectStatus(const AStatus* status, const Expected& e) {
    ASSERT_NE(nullptr, status);
    EXPECT_EQ(e.ok, AStatus_isOk(status));
    EXPECT_EQ(e.exception, AStatus_getExceptionCode(status));
    EXPECT_EQ(e.serviceSpecific, AStatus_getServiceSpecificError(status));
    EXPECT_EQ(e.status, AStatus_getStatus(status));
    EXPECT_EQ(e.message, AStatus_getMessage(status));
}

// Holds a function that makes the status, not a status, so the table owns no AStatus and each call
// gives a new one that the caller must delete.
struct MakeCase {
    const char* name;
    std::function<AStatus*()> make;
    Expected expected;
};

const std::vector<MakeCase>& makeCases() {
    static const std::vector<MakeCase> cases = {
            {"newOk", [] { return AStatus_newOk(); }, {true, EX_NONE, 0, STATUS_OK, ""}},
            {"EX_NONE", [] { return AStatus_fromExceptionCode(EX_NONE); },
             {true, EX_NONE, 0, STATUS_OK, ""}},
            {"EX_NONE drops its message",
             [] { return AStatus_fromExceptionCodeWithMessage(EX_NONE, "ignored"); },
             {true, EX_NONE, 0, STATUS_OK, ""}},
            {"exception", [] { return AStatus_fromExceptionCode(EX_ILLEGAL_STATE); },
             {false, EX_ILLEGAL_STATE, 0, STATUS_OK, ""}},
            {"exception with message",
             [] { return AStatus_fromExceptionCodeWithMessage(EX_SECURITY, "denied"); },
             {false, EX_SECURITY, 0, STATUS_OK, "denied"}},
            {"exception with null message",
             [] { return AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT, nullptr); },
             {false, EX_ILLEGAL_ARGUMENT, 0, STATUS_OK, ""}},
            {"service-specific", [] { return AStatus_fromServiceSpecificError(42); },
             {false, EX_SERVICE_SPECIFIC, 42, STATUS_OK, ""}},
            {"service-specific 0 is still an error",
             [] { return AStatus_fromServiceSpecificError(0); },
             {false, EX_SERVICE_SPECIFIC, 0, STATUS_OK, ""}},
            {"service-specific with message",
             [] { return AStatus_fromServiceSpecificErrorWithMessage(-7, "no stream"); },
             {false, EX_SERVICE_SPECIFIC, -7, STATUS_OK, "no stream"}},
            {"EX_SERVICE_SPECIFIC as a bare code",
             [] { return AStatus_fromExceptionCode(EX_SERVICE_SPECIFIC); },
             {false, EX_SERVICE_SPECIFIC, 0, STATUS_OK, ""}},
            {"STATUS_OK", [] { return AStatus_fromStatus(STATUS_OK); },
             {true, EX_NONE, 0, STATUS_OK, ""}},
            {"transport failure", [] { return AStatus_fromStatus(STATUS_DEAD_OBJECT); },
             {false, EX_TRANSACTION_FAILED, 0, STATUS_DEAD_OBJECT, ""}},
            {"transport failure INT32_MIN", [] { return AStatus_fromStatus(STATUS_UNKNOWN_ERROR); },
             {false, EX_TRANSACTION_FAILED, 0, STATUS_UNKNOWN_ERROR, ""}},
            // A transport failure always names a cause, so code-only callers
            // still see a non-OK AStatus_getStatus.
            {"EX_TRANSACTION_FAILED as a bare code",
             [] { return AStatus_fromExceptionCode(EX_TRANSACTION_FAILED); },
             {false, EX_TRANSACTION_FAILED, 0, STATUS_FAILED_TRANSACTION, ""}},
    };
    return cases;
}

TEST(StatusTest, ConstructorsGiveTheirOutcome) {
    for (const MakeCase& c : makeCases()) {
        SCOPED_TRACE(c.name);
        // Takes ownership of the raw status, so it is deleted at the end of each turn, also when a
        // check fails.
        ScopedAStatus status(c.make());
        expectStatus(status.get(), c.expected);
    }
}

TEST(StatusTest, MessageIsCopied) {
    char text[] = "original";
    ScopedAStatus status(AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, text));
    // Overwrites the caller's buffer after the status was made; a status that kept the pointer
    // would now show the new text. The replacement has 8 characters plus the terminator, exactly
    // the 9 bytes of the array, so a longer word would overflow it.
    std::strcpy(text, "changed!");
    EXPECT_STREQ("original", AStatus_getMessage(status.get()));
}

// A message must travel in a reply, where strings are UTF-8; invalid bytes
// become U+FFFD so that the status can still be sent, and what is sent is what
// getMessage shows.
TEST(StatusTest, InvalidUtf8InMessageIsRepaired) {
    // The literals are split because a hex escape takes every hex digit that follows: "\xffb"
    // would be read as one escape. 0xff can never occur in UTF-8, and 0xc3 opens a two-byte
    // sequence that the end of the string cuts off; each becomes one U+FFFD, the bytes ef bf bd.
    ScopedAStatus status(AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, "a\xff" "b\xc3"));
    EXPECT_STREQ("a\xef\xbf\xbd" "b\xef\xbf\xbd", AStatus_getMessage(status.get()));

    const char* wellFormed = "\xc3\xa9\xf0\x9f\x8e\xb5";  // U+00E9 U+1F3B5
    ScopedAStatus valid(AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, wellFormed));
    // Well-formed sequences of two and four bytes must pass unchanged, so a repair that replaced
    // everything outside ASCII would fail here.
    EXPECT_STREQ(wellFormed, AStatus_getMessage(valid.get()));
}

TEST(StatusTest, DescriptionNamesOutcomeAndMessage) {
    struct Case {
        const char* name;
        std::function<AStatus*()> make;
        // Each part must occur somewhere in the description; their order and the text between them
        // are left open.
        std::vector<std::string> contains;
    };
    const std::vector<Case> cases = {
            {"ok", [] { return AStatus_newOk(); }, {"OK"}},
            {"exception",
             [] { return AStatus_fromExceptionCodeWithMessage(EX_NULL_POINTER, "no buffer"); },
             {"EX_NULL_POINTER", "-4", "no buffer"}},
            {"service-specific",
             [] { return AStatus_fromServiceSpecificErrorWithMessage(42, "busy"); },
             {"EX_SERVICE_SPECIFIC", "42", "busy"}},
            {"transport", [] { return AStatus_fromStatus(STATUS_DEAD_OBJECT); },
             {"EX_TRANSACTION_FAILED", "STATUS_DEAD_OBJECT", "-32"}},
            {"unknown exception code", [] { return AStatus_fromExceptionCode(-77); }, {"-77"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedAStatus status(c.make());
        const char* description = AStatus_getDescription(status.get());
        ASSERT_NE(nullptr, description);
        // Copied because the description is freed on the next line, while the checks below still
        // need the text.
        const std::string text = description;
        AStatus_deleteDescription(description);
        for (const std::string& part : c.contains) {
            EXPECT_NE(std::string::npos, text.find(part)) << text << " lacks " << part;
        }
        // The C++ wrapper must give the same text as the C function, so the checks above hold for
        // both.
        EXPECT_EQ(text, status.getDescription());
    }
}

// The one table of names: every code of the platform by its own name, null
// for any other number, and the descriptions name codes from it.
TEST(StatusTest, EveryCodeHasItsNameAndDescriptionsUseIt) {
// Pairs a constant with its own spelling: # turns the argument into a string before any macro
// expansion, so NAMED(EX_NONE) gives {EX_NONE, "EX_NONE"} and a name cannot drift from its code.
#define NAMED(code) {code, #code}
    const std::vector<std::pair<binder_status_t, const char*>> statuses = {
            NAMED(STATUS_OK),
            NAMED(STATUS_UNKNOWN_ERROR),
            NAMED(STATUS_NO_MEMORY),
            NAMED(STATUS_INVALID_OPERATION),
            NAMED(STATUS_BAD_VALUE),
            NAMED(STATUS_BAD_TYPE),
            NAMED(STATUS_NAME_NOT_FOUND),
            NAMED(STATUS_PERMISSION_DENIED),
            NAMED(STATUS_NO_INIT),
            NAMED(STATUS_ALREADY_EXISTS),
            NAMED(STATUS_DEAD_OBJECT),
            NAMED(STATUS_FAILED_TRANSACTION),
            NAMED(STATUS_BAD_INDEX),
            NAMED(STATUS_NOT_ENOUGH_DATA),
            NAMED(STATUS_WOULD_BLOCK),
            NAMED(STATUS_TIMED_OUT),
            NAMED(STATUS_UNKNOWN_TRANSACTION),
            NAMED(STATUS_FDS_NOT_ALLOWED),
            NAMED(STATUS_UNEXPECTED_NULL),
    };
    const std::vector<std::pair<binder_exception_t, const char*>> exceptions = {
            NAMED(EX_NONE),
            NAMED(EX_SECURITY),
            NAMED(EX_BAD_PARCELABLE),
            NAMED(EX_ILLEGAL_ARGUMENT),
            NAMED(EX_NULL_POINTER),
            NAMED(EX_ILLEGAL_STATE),
            NAMED(EX_NETWORK_MAIN_THREAD),
            NAMED(EX_UNSUPPORTED_OPERATION),
            NAMED(EX_SERVICE_SPECIFIC),
            NAMED(EX_PARCELABLE),
            NAMED(EX_HAS_REPLY_HEADER),
            NAMED(EX_TRANSACTION_FAILED),
    };
#undef NAMED
    for (const auto& [code, name] : statuses) {
        SCOPED_TRACE(name);
        ASSERT_NE(nullptr, binder_host::statusName(code));
        EXPECT_STREQ(name, binder_host::statusName(code));
        // STATUS_OK makes an OK status, not a transport failure, so its description is not held to
        // the "name (code)" form. Its name was checked above.
        if (code == STATUS_OK) continue;
        // For STATUS_DEAD_OBJECT this is "STATUS_DEAD_OBJECT (-32)". It may stand anywhere in the
        // text, since a transport failure also names its exception, EX_TRANSACTION_FAILED.
        const std::string expected = std::string(name) + " (" + std::to_string(code) + ")";
        EXPECT_NE(std::string::npos,
                  ScopedAStatus::fromStatus(code).getDescription().find(expected));
    }
    for (const auto& [code, name] : exceptions) {
        SCOPED_TRACE(name);
        ASSERT_NE(nullptr, binder_host::exceptionName(code));
        EXPECT_STREQ(name, binder_host::exceptionName(code));
        if (code == EX_NONE) continue;
        const std::string expected = std::string(name) + " (" + std::to_string(code) + ")";
        // Position 0, not just any match: a description opens with its exception, for example
        // "EX_NULL_POINTER (-4)".
        EXPECT_EQ(0u, ScopedAStatus::fromExceptionCode(code).getDescription().find(expected));
    }
    // -5 is EX_ILLEGAL_STATE among the exception codes but no status code, so a lookup that mixed
    // the two kinds would show here.
    for (binder_status_t other : {-5, 1, INT32_MAX}) {
        EXPECT_EQ(nullptr, binder_host::statusName(other)) << other;
    }
    // -130 lies one below EX_TRANSACTION_FAILED (-129), just outside the range of the known codes.
    for (binder_exception_t other : {-77, -130, 1}) {
        EXPECT_EQ(nullptr, binder_host::exceptionName(other)) << other;
    }
}

// There is nothing to compare: the test passes when both calls return.
TEST(StatusTest, DeleteAcceptsNull) {
    AStatus_delete(nullptr);
    AStatus_deleteDescription(nullptr);
}

// --- the status header --------------------------------------------------------------------

// Headers are written behind one int32, so a reader that assumes offset 0
// shows, and followed by a sentinel that must be the next item read.
constexpr int32_t kStart = 4;
constexpr int32_t kSentinel = 0x5e471e1;

// Returns a parcel with four bytes written and its position behind them, at kStart, ready for a
// header. The prefix is -1, the value of EX_SECURITY, so a reader starting at offset 0 would
// report an exception that was not sent. The check is an EXPECT because ASSERT works only in
// functions returning void.
ScopedAParcel prefixedParcel() {
    ScopedAParcel parcel(AParcel_create());
    EXPECT_EQ(STATUS_OK, AParcel_writeInt32(parcel.get(), -1));
    return parcel;
}

TEST(StatusHeaderTest, EveryCallOutcomeRoundTrips) {
    struct Case {
        const char* name;
        std::function<AStatus*()> make;
    };
    std::vector<Case> cases = {
            {"ok", [] { return AStatus_newOk(); }},
            {"service-specific with message",
             [] { return AStatus_fromServiceSpecificErrorWithMessage(-3, "no stream ✓"); }},
            {"service-specific INT32_MIN",
             [] { return AStatus_fromServiceSpecificError(INT32_MIN); }},
            {"service-specific empty message",
             [] { return AStatus_fromServiceSpecificErrorWithMessage(9, ""); }},
            {"long message", [] {
                 // The temporary string lives until the call returns, which is long enough because
                 // the status keeps its own copy of the message.
                 return AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_STATE,
                                                             std::string(5000, 'm').c_str());
             }},
    };
    // The exceptions that may travel in a header. EX_HAS_REPLY_HEADER and EX_TRANSACTION_FAILED
    // are left out because the writer refuses them, as StatusesThatCannotTravelWriteNothing shows.
    for (binder_exception_t e : {EX_SECURITY, EX_BAD_PARCELABLE, EX_ILLEGAL_ARGUMENT,
                                 EX_NULL_POINTER, EX_ILLEGAL_STATE, EX_NETWORK_MAIN_THREAD,
                                 EX_UNSUPPORTED_OPERATION, EX_SERVICE_SPECIFIC, EX_PARCELABLE}) {
        // Captures the code by value, since the function runs in the later loop, when this loop's
        // variable is gone.
        cases.push_back({"exception", [e] { return AStatus_fromExceptionCode(e); }});
        cases.push_back({"exception with message",
                         [e] { return AStatus_fromExceptionCodeWithMessage(e, "why"); }});
    }
    for (const Case& c : cases) {
        ScopedAStatus sent(c.make());
        // Many cases share the name "exception", so the description is added to tell which code
        // failed.
        SCOPED_TRACE(std::string(c.name) + ": " + sent.getDescription());
        ScopedAParcel parcel = prefixedParcel();
        ASSERT_EQ(STATUS_OK, AParcel_writeStatusHeader(parcel.get(), sent.get()));
        // Taken before the sentinel is written, so it marks the exact end of the header, where the
        // reader must stop.
        const int32_t end = AParcel_getDataPosition(parcel.get());
        ASSERT_EQ(STATUS_OK, AParcel_writeInt32(parcel.get(), kSentinel));

        ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), kStart));
        ScopedAStatus received;
        ASSERT_EQ(STATUS_OK, AParcel_readStatusHeader(parcel.get(), received.getR()));
        ASSERT_NE(nullptr, received.get());
        // The received status is compared with what the sent one reports. The transport status is
        // fixed at STATUS_OK because no case here is a transport failure.
        expectStatus(received.get(), {sent.isOk(), sent.getExceptionCode(),
                                      sent.getServiceSpecificError(), STATUS_OK,
                                      sent.getMessage()});
        EXPECT_EQ(end, AParcel_getDataPosition(parcel.get()));
        int32_t next = 0;
        EXPECT_EQ(STATUS_OK, AParcel_readInt32(parcel.get(), &next));
        EXPECT_EQ(kSentinel, next);
    }
}

// A null status stands for success when written, yet the reader still hands back a real status
// object, which expectStatus requires.
TEST(StatusHeaderTest, NullStatusIsWrittenAsOk) {
    ScopedAParcel parcel = prefixedParcel();
    ASSERT_EQ(STATUS_OK, AParcel_writeStatusHeader(parcel.get(), nullptr));
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), kStart));
    ScopedAStatus received;
    ASSERT_EQ(STATUS_OK, AParcel_readStatusHeader(parcel.get(), received.getR()));
    expectStatus(received.get(), {true, EX_NONE, 0, STATUS_OK, ""});
}

// A transport failure is not a call outcome: it fails the transaction with
// its code instead. Codes the reader would refuse are refused at once.
TEST(StatusHeaderTest, StatusesThatCannotTravelWriteNothing) {
    struct Case {
        const char* name;
        std::function<AStatus*()> make;
        binder_status_t expected;
    };
    // The first three fail with the code that the status itself carries; for the bare
    // EX_TRANSACTION_FAILED that is the STATUS_FAILED_TRANSACTION its constructor filled in. The
    // others carry exception codes that a header may not hold and give STATUS_BAD_VALUE.
    const std::vector<Case> cases = {
            {"dead object", [] { return AStatus_fromStatus(STATUS_DEAD_OBJECT); },
             STATUS_DEAD_OBJECT},
            {"unknown transaction", [] { return AStatus_fromStatus(STATUS_UNKNOWN_TRANSACTION); },
             STATUS_UNKNOWN_TRANSACTION},
            {"bare EX_TRANSACTION_FAILED",
             [] { return AStatus_fromExceptionCode(EX_TRANSACTION_FAILED); },
             STATUS_FAILED_TRANSACTION},
            {"EX_HAS_REPLY_HEADER", [] { return AStatus_fromExceptionCode(EX_HAS_REPLY_HEADER); },
             STATUS_BAD_VALUE},
            {"unknown positive code", [] { return AStatus_fromExceptionCode(3); },
             STATUS_BAD_VALUE},
            {"unknown negative code",
             [] { return AStatus_fromExceptionCodeWithMessage(-10, "x"); }, STATUS_BAD_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedAStatus status(c.make());
        ScopedAParcel parcel = prefixedParcel();
        EXPECT_EQ(c.expected, AParcel_writeStatusHeader(parcel.get(), status.get()));
        // Size and position are both checked: the size would show header bytes left behind, the
        // position a cursor that moved. Both must still be 4, the end of the prefix.
        EXPECT_EQ(kStart, AParcel_getDataSize(parcel.get()));
        EXPECT_EQ(kStart, AParcel_getDataPosition(parcel.get()));
    }
}

// Each case writes the header's items by hand behind the prefix.
TEST(StatusHeaderTest, BadHeadersAreRefusedAndConsumeNothing) {
    struct Case {
        const char* name;
        std::function<void(AParcel*)> write;
        binder_status_t expected;
    };
    // These helpers return writers that run later, against the parcel of their case, so they
    // capture by value; a reference to a parameter would dangle by then.
    auto i32 = [](int32_t v) { return [v](AParcel* p) { AParcel_writeInt32(p, v); }; };
    auto seq = [](std::vector<std::function<void(AParcel*)>> items) {
        return [items](AParcel* p) {
            for (const auto& item : items) item(p);
        };
    };
    // Captures only the pointer, so the text must outlive the table, as string literals do. The
    // length excludes the terminator: str("") writes an empty string, not a null one.
    auto str = [](const char* s) {
        return [s](AParcel* p) { AParcel_writeString(p, s, static_cast<int32_t>(std::strlen(s))); };
    };
    // Each header has one defect. EX_TRANSACTION_FAILED comes with a message and a number, so it
    // is refused for its code and not for lack of data. In "message length below -1" the -2 stands
    // where the string's length belongs, and -1 there would mean a null string. A length of 64
    // followed by only four bytes runs past the end.
    const std::vector<Case> cases = {
            {"no header at all", [](AParcel*) {}, STATUS_NOT_ENOUGH_DATA},
            {"EX_TRANSACTION_FAILED", seq({i32(EX_TRANSACTION_FAILED), str(""), i32(0)}),
             STATUS_BAD_VALUE},
            {"EX_HAS_REPLY_HEADER", seq({i32(EX_HAS_REPLY_HEADER), str("")}), STATUS_BAD_VALUE},
            {"positive code", seq({i32(1), str("")}), STATUS_BAD_VALUE},
            {"code below the listed ones", seq({i32(-10), str("")}), STATUS_BAD_VALUE},
            {"INT32_MIN", seq({i32(INT32_MIN), str("")}), STATUS_BAD_VALUE},
            {"exception without message", i32(EX_ILLEGAL_STATE), STATUS_NOT_ENOUGH_DATA},
            {"message length below -1", seq({i32(EX_ILLEGAL_STATE), i32(-2)}), STATUS_BAD_VALUE},
            {"message longer than the data", seq({i32(EX_ILLEGAL_STATE), i32(64), i32(0)}),
             STATUS_NOT_ENOUGH_DATA},
            {"service-specific without its error", seq({i32(EX_SERVICE_SPECIFIC), str("m")}),
             STATUS_NOT_ENOUGH_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedAParcel parcel = prefixedParcel();
        c.write(parcel.get());
        ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), kStart));
        // A marker that is never dereferenced. Starting from null could not tell a reader that
        // left the target alone from one that stored null. The pointer stays raw because a
        // ScopedAStatus would try to delete the marker.
        AStatus* const untouched = reinterpret_cast<AStatus*>(0x1);
        AStatus* received = untouched;
        EXPECT_EQ(c.expected, AParcel_readStatusHeader(parcel.get(), &received));
        EXPECT_EQ(untouched, received);
        EXPECT_EQ(kStart, AParcel_getDataPosition(parcel.get()));
    }
}

// Our writer never sends a null message, but a null string is a valid
// encoding of "no message" and is read as such.
TEST(StatusHeaderTest, NullMessageReadsAsEmpty) {
    ScopedAParcel parcel = prefixedParcel();
    // Written by hand in the order the reader expects for a service-specific error: exception
    // code, message, then the error number.
    AParcel_writeInt32(parcel.get(), EX_SERVICE_SPECIFIC);
    AParcel_writeString(parcel.get(), nullptr, -1);
    AParcel_writeInt32(parcel.get(), 5);
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), kStart));
    ScopedAStatus received;
    ASSERT_EQ(STATUS_OK, AParcel_readStatusHeader(parcel.get(), received.getR()));
    expectStatus(received.get(), {false, EX_SERVICE_SPECIFIC, 5, STATUS_OK, ""});
}

TEST(StatusHeaderTest, ReadWithoutTargetIsRefused) {
    ScopedAParcel parcel = prefixedParcel();
    // A complete header for success, so the missing target is the only reason to refuse. The exact
    // error code is left open, but the position must not move.
    AParcel_writeInt32(parcel.get(), EX_NONE);
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), kStart));
    EXPECT_NE(STATUS_OK, AParcel_readStatusHeader(parcel.get(), nullptr));
    EXPECT_EQ(kStart, AParcel_getDataPosition(parcel.get()));
}

}  // namespace
