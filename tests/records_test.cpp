// The records OptResult and InfoData and the platform record NativeHandle:
// their frames in a parcel, in-place reads, and descriptor ownership.
//
// close() and syslog() are interposed by this program (definitions below) so
// that tests can see which descriptors a destructor closes, in which order,
// and what it logs.
#undef _FORTIFY_SOURCE  // syslog must be a plain function to be interposed
#include <aidl/android/hardware/common/NativeHandle.h>
#include <aidl/vendor/tavix/hardware/audioremote/InfoData.h>
#include <aidl/vendor/tavix/hardware/audioremote/OptResult.h>
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

using aidl::android::hardware::common::NativeHandle;
using aidl::vendor::tavix::hardware::audioremote::InfoData;
using aidl::vendor::tavix::hardware::audioremote::OptResult;
using ndk::ScopedAParcel;
using ndk::ScopedFileDescriptor;

// --- observing close() and syslog() ------------------------------------------------------

namespace {

// Switched on and off by Observer alone. The replaced close() and syslog() serve the whole
// program, gtest and the binder runtime included, so without this gate the lists would fill with
// calls that no test asked about.
bool gObserving = false;
// Descriptor numbers in the order close() was called with them. A close that fails is listed too,
// because the number is noted before the system call runs.
std::vector<int> gClosed;
std::vector<std::pair<int, std::string>> gLogged;

// Shared by both syslog entry points. A message logged while nothing observes is dropped, and a
// recorded one goes only to gLogged, so this program sends nothing from these calls to the system
// log.
void recordLog(int priority, const char* format, va_list args) {
    if (!gObserving) return;
    // vsnprintf cuts a message at 511 characters plus the terminator, so a test that compares
    // longer text would see only its beginning.
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    gLogged.emplace_back(priority, line);
}

// While one lives, close() and syslog() calls are recorded.
class Observer {
  public:
    // The lists are emptied before recording starts, so each test sees only its own calls.
    // Observers must not overlap: a second one would wipe the first one's records, and its
    // destructor would end recording for both.
    Observer() {
        gClosed.clear();
        gLogged.clear();
        gObserving = true;
    }
    // Recording stops but the lists stay filled until the next Observer is made.
    ~Observer() { gObserving = false; }
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;
};

}  // namespace

// Default visibility: the build hides symbols, and only exported definitions
// take the place of the C library's for the libraries under test.
#define INTERPOSED extern "C" __attribute__((visibility("default")))

// Goes to the kernel through syscall(), since calling close() here would call this function again.
// The list is extended before the system call, so nothing runs afterwards that could disturb the
// errno a failed close leaves for the caller.
INTERPOSED int close(int fd) {
    if (gObserving) gClosed.push_back(fd);
    return static_cast<int>(syscall(SYS_close, fd));
}

INTERPOSED void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    recordLog(priority, format, args);
    va_end(args);
}

// The fortified entry point, in case the library was built with it.
INTERPOSED void __syslog_chk(int priority, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    recordLog(priority, format, args);
    va_end(args);
}

namespace {

// --- helpers ---------------------------------------------------------------------------

// Frames are written behind one int32, so a reader that takes the frame's
// start to be offset 0 shows.
constexpr int32_t kStart = 4;

// Returns with the position at 4, which is kStart, so whatever a test writes next begins there.
// The check is an EXPECT because gtest's ASSERT macros return without a value and cannot be used
// in a function that returns one.
ScopedAParcel prefixedParcel() {
    ScopedAParcel parcel(AParcel_create());
    EXPECT_EQ(STATUS_OK, AParcel_writeInt32(parcel.get(), 0x7e57));
    return parcel;
}

int32_t position(const AParcel* parcel) { return AParcel_getDataPosition(parcel); }

// A failing ASSERT leaves only this helper. The test is marked as failed, but the caller carries
// on from the old position.
void seek(const AParcel* parcel, int32_t to) {
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel, to));
}

// Moves the position to just behind the value it read. A test that still needs the old position
// must save it first, as those that store `end` do.
int32_t readInt32At(const AParcel* parcel, int32_t at) {
    seek(parcel, at);
    int32_t value = 0;
    EXPECT_EQ(STATUS_OK, AParcel_readInt32(parcel, &value));
    return value;
}

// Tells whether the number is in use, not what it refers to: a closed number that was handed out
// again counts as open.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Device and inode identify the file, so a duplicate matches its source although the numbers
// differ. Two separate opens of /dev/null match as well, and so do the two ends of one pipe on
// Linux.
bool sameFile(int a, int b) {
    struct stat sa {}, sb {};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

ScopedFileDescriptor openNull() {
    return ScopedFileDescriptor(open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// Plain copies of the numbers without ownership, so they can be checked with isOpen after the
// handle that owned them is gone.
std::vector<int> numbers(const NativeHandle& handle) {
    std::vector<int> out;
    for (const auto& fd : handle.fds) out.push_back(fd.get());
    return out;
}

// Writes a frame item by item and remembers where each item ends, so that a
// test can give the frame any size relative to its items.
class FrameBuilder {
  public:
    // The parcel is borrowed, and its current position becomes the frame's start, so anything that
    // goes in front must be written before the builder is made. Behind the prefix, mStart is 4 and
    // the size item ends at 8.
    explicit FrameBuilder(AParcel* parcel) : mParcel(parcel), mStart(position(parcel)) {
        i32(0);  // the size, patched by setSize
    }
    FrameBuilder& i32(int32_t v) {
        EXPECT_EQ(STATUS_OK, AParcel_writeInt32(mParcel, v));
        return mark();
    }
    // A null pointer goes with length -1, the NDK's form of a null string, which is distinct from
    // an empty string of length 0.
    FrameBuilder& str(const char* s) {  // null writes a null string
        const int32_t length = s ? static_cast<int32_t>(strlen(s)) : -1;
        EXPECT_EQ(STATUS_OK, AParcel_writeString(mParcel, s, length));
        return mark();
    }
    // An empty vector is written with length 0 and a null pointer with -1. The readers treat the
    // two differently, so tests need both.
    FrameBuilder& bytes(const std::vector<int8_t>* v) {  // null writes a null array
        EXPECT_EQ(STATUS_OK, AParcel_writeByteArray(mParcel, v ? v->data() : nullptr,
                                                    v ? static_cast<int32_t>(v->size()) : -1));
        return mark();
    }
    // The handle's own writer produces a nested frame with its own size, and the whole of it
    // counts as one item here. No null marker is written; a caller that needs one adds it with i32
    // first.
    FrameBuilder& handle(const NativeHandle& h) {
        EXPECT_EQ(STATUS_OK, h.writeToParcel(mParcel));
        return mark();
    }
    // Bytes from the frame's start to the end of item `k` (item 0 is the size).
    int32_t through(size_t k) const { return mEnds.at(k) - mStart; }
    int32_t start() const { return mStart; }
    // Patches the size item and moves back to the start, ready to read.
    void setSize(int32_t size) const {
        const int32_t end = position(mParcel);
        seek(mParcel, mStart);
        // Written directly and not through i32(), which would record one more end and shift the
        // item numbers that through() relies on. The four bytes replace the placeholder in place,
        // so the items behind it stay as they are.
        EXPECT_EQ(STATUS_OK, AParcel_writeInt32(mParcel, size));
        seek(mParcel, end);
        seek(mParcel, mStart);
    }

  private:
    // Called after each item, so the index in mEnds is the item number. Data written to the parcel
    // without the builder is counted into the next item, because only end positions are kept.
    FrameBuilder& mark() {
        mEnds.push_back(position(mParcel));
        return *this;
    }
    AParcel* mParcel;
    int32_t mStart;
    // Absolute parcel positions; through() makes them relative. With mStart 4, a size item and one
    // int32 give the ends 8 and 12, so through(1) is 8.
    std::vector<int32_t> mEnds;
};

// --- what holds for the frame of every record ---------------------------------------------

template <class T>
struct Samples;

// written() and old() differ in every field. A field that was wrongly skipped or wrongly
// overwritten therefore makes the comparison fail.
template <>
struct Samples<OptResult> {
    static OptResult written() { return OptResult{-5, "written"}; }
    static OptResult old() { return OptResult{99, "old"}; }
};

template <>
struct Samples<InfoData> {
    // The handle carries ints but no descriptors. Handles compare by descriptor number, and a
    // descriptor that went through a parcel comes back under a new number, so equality with the
    // sent record would fail.
    static InfoData written() {
        InfoData r;
        r.tag = "written";
        r.value = -5;
        r.handle.ints = {1, 2};
        r.buffer = {1, -1, 127};
        return r;
    }
    static InfoData old() {
        InfoData r;
        r.tag = "old";
        r.value = 99;
        r.handle.ints = {9};
        r.buffer = {9, 9};
        return r;
    }
};

template <>
struct Samples<NativeHandle> {
    static NativeHandle written() {
        NativeHandle h;
        // Both ends of the int32 range and zero, so a lost sign or a narrowed value shows.
        h.ints = {INT32_MIN, 0, INT32_MAX};
        return h;
    }
    static NativeHandle old() {
        NativeHandle h;
        h.ints = {9};
        return h;
    }
};

// Holds no state; it only carries the record type. To put another record under these rules, add it
// to RecordTypes and give it a Samples specialization.
template <class T>
class FrameRulesTest : public ::testing::Test {};
using RecordTypes = ::testing::Types<OptResult, InfoData, NativeHandle>;
TYPED_TEST_SUITE(FrameRulesTest, RecordTypes);

TYPED_TEST(FrameRulesTest, SizeItemIsTheFrameLengthAndReaderEndsWhereWriterEnded) {
    ScopedAParcel parcel = prefixedParcel();
    const TypeParam sent = Samples<TypeParam>::written();
    ASSERT_EQ(STATUS_OK, sent.writeToParcel(parcel.get()));
    // Saved before readInt32At moves the position.
    const int32_t end = position(parcel.get());
    // The size counts its own four bytes. For the NativeHandle sample that is 4 for the size, 4
    // for the empty descriptor count, 4 for the int count and 12 for three ints: 24, with the end
    // at 28.
    EXPECT_EQ(end - kStart, readInt32At(parcel.get(), kStart));

    seek(parcel.get(), kStart);
    TypeParam received = Samples<TypeParam>::old();
    ASSERT_EQ(STATUS_OK, received.readFromParcel(parcel.get()));
    EXPECT_TRUE(received == sent);
    EXPECT_EQ(end, position(parcel.get()));
}

// The written frame gets another size; `reads` says whether the fields are
// read (all present in the data) or the record must stay as it was.
TYPED_TEST(FrameRulesTest, SizeIsCheckedAndEndsTheRead) {
    // Measures the frame once, because its length depends on the record type. The same sample
    // gives the same length in each case below.
    ScopedAParcel probe = prefixedParcel();
    ASSERT_EQ(STATUS_OK, Samples<TypeParam>::written().writeToParcel(probe.get()));
    const int32_t length = position(probe.get()) - kStart;

    struct Case {
        const char* name;
        int32_t size;
        binder_status_t expected;
        bool reads;
        int64_t endsAt;  // position after the call
    };
    // Where a rejected size leaves the reader: the size item has been consumed, but no field was
    // read and no seek to the frame's end took place.
    const int32_t behindSize = kStart + 4;
    // A valid size covers at least its own four bytes, and start plus size must fit in an int32.
    // With the start at 4, INT32_MAX - 4 ends exactly at INT32_MAX and is accepted, while
    // INT32_MAX - 3 would end one past it and is refused. An accepted end may lie far behind the
    // data, since the final seek still succeeds.
    const std::vector<Case> cases = {
            {"0", 0, STATUS_BAD_VALUE, false, behindSize},
            {"1", 1, STATUS_BAD_VALUE, false, behindSize},
            {"2", 2, STATUS_BAD_VALUE, false, behindSize},
            {"3", 3, STATUS_BAD_VALUE, false, behindSize},
            {"-1", -1, STATUS_BAD_VALUE, false, behindSize},
            {"-4", -4, STATUS_BAD_VALUE, false, behindSize},
            {"INT32_MIN", INT32_MIN, STATUS_BAD_VALUE, false, behindSize},
            {"4: no field", 4, STATUS_OK, false, kStart + 4},
            {"exact", length, STATUS_OK, true, kStart + length},
            {"extra bytes are skipped", length + 12, STATUS_OK, true, kStart + length + 12},
            {"end exactly INT32_MAX", INT32_MAX - kStart, STATUS_OK, true, INT32_MAX},
            {"end past INT32_MAX", INT32_MAX - kStart + 1, STATUS_BAD_VALUE, false, behindSize},
            {"INT32_MAX", INT32_MAX, STATUS_BAD_VALUE, false, behindSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedAParcel parcel = prefixedParcel();
        ASSERT_EQ(STATUS_OK, Samples<TypeParam>::written().writeToParcel(parcel.get()));
        // Three int32s are the 12 bytes that the case with size length + 12 claims. In the other
        // cases they lie outside the frame or are covered by a huge size.
        for (int i = 0; i < 3; ++i) AParcel_writeInt32(parcel.get(), 0x0bad0bad);  // extra bytes
        seek(parcel.get(), kStart);
        ASSERT_EQ(STATUS_OK, AParcel_writeInt32(parcel.get(), c.size));
        seek(parcel.get(), kStart);

        // Starts from the old sample, so a rejected size has to leave every field as it was, not
        // merely at its default.
        TypeParam received = Samples<TypeParam>::old();
        EXPECT_EQ(c.expected, received.readFromParcel(parcel.get()));
        const TypeParam expected =
                c.reads ? Samples<TypeParam>::written() : Samples<TypeParam>::old();
        EXPECT_TRUE(received == expected);
        EXPECT_EQ(c.endsAt, position(parcel.get()));
    }
}

// Differs from a size that was read and refused: here the size item itself is missing, so the
// position stays at 4 and does not move on to 8.
TYPED_TEST(FrameRulesTest, UnreadableSizeLeavesRecordAndPosition) {
    ScopedAParcel parcel = prefixedParcel();  // nothing behind the prefix
    TypeParam received = Samples<TypeParam>::old();
    EXPECT_EQ(STATUS_NOT_ENOUGH_DATA, received.readFromParcel(parcel.get()));
    EXPECT_TRUE(received == Samples<TypeParam>::old());
    EXPECT_EQ(kStart, position(parcel.get()));
}

// As an argument, a result or a field, a record is preceded by a marker: 0 is
// null, anything else is present.
TYPED_TEST(FrameRulesTest, NullMarker) {
    {
        ScopedAParcel parcel = prefixedParcel();
        ASSERT_EQ(STATUS_OK, ndk::AParcel_writeData(parcel.get(), Samples<TypeParam>::written()));
        EXPECT_EQ(1, readInt32At(parcel.get(), kStart));
    }
    // 2 and -1 show that the reader tests for zero and not for exactly 1, although the writer
    // produces 1.
    for (int32_t marker : {0, 1, 2, -1}) {
        SCOPED_TRACE(marker);
        ScopedAParcel parcel = prefixedParcel();
        // The marker is written by hand because writeToParcel writes the bare frame;
        // ndk::AParcel_writeData is what puts a marker in front.
        AParcel_writeInt32(parcel.get(), marker);
        ASSERT_EQ(STATUS_OK, Samples<TypeParam>::written().writeToParcel(parcel.get()));
        const int32_t end = position(parcel.get());
        seek(parcel.get(), kStart);
        TypeParam received = Samples<TypeParam>::old();
        const binder_status_t status = ndk::AParcel_readData(parcel.get(), &received);
        // A complete frame follows the zero marker, yet only the marker's four bytes may be
        // consumed and the record must stay untouched.
        if (marker == 0) {
            EXPECT_EQ(STATUS_UNEXPECTED_NULL, status);
            EXPECT_TRUE(received == Samples<TypeParam>::old());
            EXPECT_EQ(kStart + 4, position(parcel.get()));
        } else {
            EXPECT_EQ(STATUS_OK, status);
            EXPECT_TRUE(received == Samples<TypeParam>::written());
            EXPECT_EQ(end, position(parcel.get()));
        }
    }
}

TEST(RecordTypesTest, ValueSemanticsAndDescriptors) {
    static_assert(std::is_copy_constructible_v<OptResult> && std::is_copy_assignable_v<OptResult>);
    static_assert(std::is_nothrow_move_constructible_v<OptResult>);
    // A copy would leave two owners that both close the same descriptor. InfoData holds a
    // NativeHandle, whose entries are move-only ScopedFileDescriptors, so neither record may
    // become copyable.
    static_assert(!std::is_copy_constructible_v<InfoData> && !std::is_copy_assignable_v<InfoData>);
    static_assert(std::is_nothrow_move_constructible_v<InfoData> &&
                  std::is_nothrow_move_assignable_v<InfoData>);
    static_assert(!std::is_copy_constructible_v<NativeHandle> &&
                  !std::is_copy_assignable_v<NativeHandle>);
    static_assert(std::is_nothrow_move_constructible_v<NativeHandle>);

    EXPECT_STREQ("vendor.tavix.hardware.audioremote.OptResult", OptResult::descriptor);
    EXPECT_STREQ("vendor.tavix.hardware.audioremote.InfoData", InfoData::descriptor);
    EXPECT_STREQ("android.hardware.common.NativeHandle", NativeHandle::descriptor);

    // A const object without an initializer compiles only if the type sets its own defaults, so
    // the zero code is guaranteed and not left to chance.
    const OptResult r;
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("", r.message);
    const InfoData d;
    EXPECT_EQ("", d.tag);
    EXPECT_EQ(0, d.value);
    EXPECT_TRUE(d.handle.fds.empty() && d.handle.ints.empty() && d.buffer.empty());
}

// --- OptResult ----------------------------------------------------------------------------

TEST(OptResultTest, RoundTripsWithMessageAsNonNullString) {
    const std::vector<OptResult> cases = {
            {0, ""}, {7, "short"}, {INT32_MIN, "ünïcødé ✓"},
            {INT32_MAX, std::string(1001, 'x')}};
    for (const OptResult& sent : cases) {
        SCOPED_TRACE(sent.message.substr(0, 16));
        ScopedAParcel parcel = prefixedParcel();
        ASSERT_EQ(STATUS_OK, sent.writeToParcel(parcel.get()));
        const int32_t end = position(parcel.get());

        seek(parcel.get(), kStart);
        // No case above uses this code or this message, so both fields must really be overwritten
        // to compare equal.
        OptResult received{1, "previous"};
        ASSERT_EQ(STATUS_OK, received.readFromParcel(parcel.get()));
        EXPECT_EQ(sent, received);
        EXPECT_EQ(end, position(parcel.get()));

        // The message item itself: a string, never null, also when empty.
        seek(parcel.get(), kStart + 8);
        // The message lies 8 bytes into the frame, behind the size and the code. Reading into an
        // optional accepts a null string, so a null would show as an empty optional and not be
        // mixed up with a failed read.
        std::optional<std::string> message;
        ASSERT_EQ(STATUS_OK, ndk::AParcel_readString(parcel.get(), &message));
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(sent.message, *message);
    }
}

TEST(OptResultTest, FieldsOutsideTheFrameKeepTheirValues) {
    struct Case {
        const char* name;
        int32_t size;  // relative to the items: 0 size, 1 code, 2 message
        bool code, message;
    };
    ScopedAParcel probe = prefixedParcel();
    // This frame is never read. It only supplies the length up to the end of the message, so the
    // table needs no knowledge of how a string is laid out.
    FrameBuilder shape(probe.get());
    shape.i32(5).str("new");
    // The reader asks for room only before it starts a field. With size 12 the frame ends at 16
    // and the message starts at 12, so it is read whole and the final seek then goes back to 16.
    // With size 8 the end is 12, where the code also ends, so the message is not tried.
    const std::vector<Case> cases = {
            {"size 8: code only", 8, true, false},
            {"ends inside message: read whole", 12, true, true},
            {"exact", shape.through(2), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedAParcel parcel = prefixedParcel();
        FrameBuilder frame(parcel.get());
        frame.i32(5).str("new");
        frame.setSize(c.size);
        OptResult received{99, "old"};
        EXPECT_EQ(STATUS_OK, received.readFromParcel(parcel.get()));
        EXPECT_EQ(c.code ? 5 : 99, received.code);
        EXPECT_EQ(c.message ? "new" : "old", received.message);
        EXPECT_EQ(kStart + c.size, position(parcel.get()));
    }
}

TEST(OptResultTest, FailedFieldReadKeepsEarlierFields) {
    struct Case {
        const char* name;
        const char* message;  // null: a null string
        bool truncate;        // the data ends after code
        binder_status_t expected;
    };
    const std::vector<Case> cases = {
            {"null message", nullptr, false, STATUS_UNEXPECTED_NULL},
            {"data ends after code", "never written", true, STATUS_NOT_ENOUGH_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedAParcel parcel = prefixedParcel();
        FrameBuilder frame(parcel.get());
        frame.i32(5);
        if (!c.truncate) frame.str(c.message);
        // 64 is more than the items take up, so the room check passes and the failure comes from
        // reading the message itself.
        frame.setSize(64);
        OptResult received{99, "old"};
        EXPECT_EQ(c.expected, received.readFromParcel(parcel.get()));
        // The read works on the record in place and does not undo anything: the code has its new
        // value although the call failed. Callers must not take a failed read for an unchanged
        // record.
        EXPECT_EQ(5, received.code);
        EXPECT_EQ("old", received.message);
        EXPECT_EQ(kStart + 8, position(parcel.get()));  // no final seek
    }
}

// The byte 0xff cannot occur in UTF-8, so the message is refused after the placeholder and the
// code are written. The size patch comes last and is not reached; the 0 left behind is below 4,
// and a reader would refuse it.
TEST(OptResultTest, FailedWriteLeavesSizePlaceholder) {
    ScopedAParcel parcel = prefixedParcel();
    const OptResult bad{3, "not UTF-8 \xff"};
    EXPECT_EQ(STATUS_BAD_VALUE, bad.writeToParcel(parcel.get()));
    EXPECT_EQ(0, readInt32At(parcel.get(), kStart));
    EXPECT_EQ(3, readInt32At(parcel.get(), kStart + 4));
}

// --- InfoData -----------------------------------------------------------------------------

struct Pipe {
    // The numbers start at -1, so if pipe2 fails both ends remain empty owners.
    Pipe() {
        int fds[2] = {-1, -1};
        EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
        read.set(fds[0]);
        write.set(fds[1]);
    }
    ScopedFileDescriptor read, write;
};

TEST(InfoDataTest, RoundTripGivesNewDescriptorsThatLiveWithTheRecord) {
    Pipe pipe;
    InfoData sent;
    sent.tag = "stream-7";
    sent.value = -3;
    // Duplicates go into the record, so the pipe and the record each own and close their own
    // descriptors, and the pipe's read end stays usable for the check further down.
    sent.handle.fds.push_back(pipe.read.dup());
    sent.handle.fds.push_back(pipe.write.dup());
    sent.handle.ints = {10, -20, 30};
    sent.buffer = {1, -2, 127, -128, 0};

    // Held in an optional so that the test can destroy the record with reset() and look at the
    // descriptors afterwards. The received record outlives the parcel in the block below, which
    // proves that its descriptors do not belong to the parcel.
    std::optional<InfoData> received(std::in_place);
    {
        ScopedAParcel parcel = prefixedParcel();
        ASSERT_EQ(STATUS_OK, ndk::AParcel_writeData(parcel.get(), sent));
        const int32_t end = position(parcel.get());
        seek(parcel.get(), kStart);
        ASSERT_EQ(STATUS_OK, ndk::AParcel_readData(parcel.get(), &*received));
        EXPECT_EQ(end, position(parcel.get()));
    }  // the parcel and its own duplicates are gone

    EXPECT_EQ(sent.tag, received->tag);
    EXPECT_EQ(sent.value, received->value);
    EXPECT_EQ(sent.handle.ints, received->handle.ints);
    EXPECT_EQ(sent.buffer, received->buffer);
    const std::vector<int> got = numbers(received->handle);
    ASSERT_EQ(2u, got.size());
    EXPECT_NE(got[0], got[1]);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(isOpen(got[i]));
        EXPECT_TRUE(isOpen(sent.handle.fds[i].get()));  // writing gave nothing up
        EXPECT_NE(sent.handle.fds[i].get(), got[i]);
        EXPECT_TRUE(sameFile(sent.handle.fds[i].get(), got[i]));
    }
    // The received write end feeds the sender's pipe.
    ASSERT_EQ(1, ::write(got[1], "x", 1));
    // The byte is already in the pipe, so this read does not block. It also proves the order of
    // the descriptors: sameFile cannot tell a pipe's ends apart, but only the write end accepts
    // the write.
    char c = 0;
    ASSERT_EQ(1, ::read(pipe.read.get(), &c, 1));
    EXPECT_EQ('x', c);

    received.reset();
    EXPECT_FALSE(isOpen(got[0]));
    EXPECT_FALSE(isOpen(got[1]));
}

TEST(InfoDataTest, EmptyBufferTravelsAsLengthZeroArray) {
    ScopedAParcel parcel = prefixedParcel();
    InfoData sent;
    sent.tag = "t";
    ASSERT_EQ(STATUS_OK, sent.writeToParcel(parcel.get()));
    const int32_t end = position(parcel.get());

    // Walk the frame: size, tag, value, marker, handle frame, buffer.
    seek(parcel.get(), kStart + 4);
    std::string tag;
    ASSERT_EQ(STATUS_OK, ndk::AParcel_readString(parcel.get(), &tag));
    // Each variable starts with a value other than the expected one, so a read that stored nothing
    // would show.
    int32_t value = -1, marker = 0, handleSize = 0, bufferLength = -1;
    ASSERT_EQ(STATUS_OK, AParcel_readInt32(parcel.get(), &value));
    ASSERT_EQ(STATUS_OK, AParcel_readInt32(parcel.get(), &marker));
    EXPECT_EQ(1, marker);
    const int32_t handleStart = position(parcel.get());
    ASSERT_EQ(STATUS_OK, AParcel_readInt32(parcel.get(), &handleSize));
    // The handle's frame is skipped by its own size, which counts from the start of its size item
    // and not from behind it.
    seek(parcel.get(), handleStart + handleSize);
    ASSERT_EQ(STATUS_OK, AParcel_readInt32(parcel.get(), &bufferLength));
    EXPECT_EQ(0, bufferLength);
    EXPECT_EQ(end, position(parcel.get()));

    seek(parcel.get(), kStart);
    InfoData received;
    // Filled beforehand, so a length of zero must actively empty the buffer and not just leave it
    // alone.
    received.buffer = {9, 9, 9};
    ASSERT_EQ(STATUS_OK, received.readFromParcel(parcel.get()));
    EXPECT_TRUE(received.buffer.empty());
}

// Items of the hand-made InfoData frame: 0 size, 1 tag, 2 value, 3 handle
// marker, 4 handle, 5 buffer, 6 and 7 two extra int32s.
class InfoDataFrameTest : public ::testing::Test {
  protected:
    // The contents differ from those of old(), and the single descriptor lets expectRead tell a
    // received handle from an untouched one.
    InfoDataFrameTest() : mParcel(prefixedParcel()) {
        mHandle.fds.push_back(openNull());
        mHandle.ints = {7, 8};
    }

    // The size is still 0 on return, so a test must call setSize before reading. The builder keeps
    // a raw pointer to mParcel's parcel and is of no use once mParcel is replaced. By default
    // every item is valid, and each argument spoils one of them.
    FrameBuilder writeFrame(int32_t marker = 1, const char* tag = "new",
                            const std::vector<int8_t>* buffer = &kBuffer) {
        FrameBuilder frame(mParcel.get());
        frame.str(tag).i32(5).i32(marker).handle(mHandle).bytes(buffer).i32(-1).i32(-1);
        return frame;
    }

    static InfoData old() {
        InfoData r;
        r.tag = "old";
        r.value = 99;
        r.handle.ints = {1};
        r.buffer = {9};
        return r;
    }

    struct Read {
        bool tag, value, handle, buffer;
    };
    // Each flag picks the new or the old value of one field. The handle goes as a unit: ints and
    // descriptors are both new or both old. Received descriptors are compared by file, since their
    // numbers differ from those sent.
    void expectRead(const InfoData& r, Read read) {
        EXPECT_EQ(read.tag ? "new" : "old", r.tag);
        EXPECT_EQ(read.value ? 5 : 99, r.value);
        EXPECT_EQ(read.handle ? mHandle.ints : std::vector<int32_t>{1}, r.handle.ints);
        EXPECT_EQ(read.handle ? 1u : 0u, r.handle.fds.size());
        for (const auto& fd : r.handle.fds) EXPECT_TRUE(sameFile(fd.get(), mHandle.fds[0].get()));
        EXPECT_EQ(read.buffer ? kBuffer : std::vector<int8_t>{9}, r.buffer);
    }

    static const std::vector<int8_t> kBuffer;
    ScopedAParcel mParcel;
    NativeHandle mHandle;
};

const std::vector<int8_t> InfoDataFrameTest::kBuffer = {1, 2, 3};

// The room test comes before tag, value, the handle's marker and buffer, but
// not between the marker and the handle.
TEST_F(InfoDataFrameTest, FieldsOutsideTheFrameKeepTheirValues) {
    struct Case {
        const char* name;
        size_t lastItem;
        int32_t extra;
        Read read;
    };
    // Sizes are the end of an item plus `extra` bytes. Two bytes behind the tag are room enough to
    // start the value, which is read whole; the position is then past the frame's end, so the
    // marker is not tried. Likewise, a marker that ends exactly at the frame's end still brings in
    // the handle, and only the buffer is left out.
    const std::vector<Case> cases = {
            {"ends after tag", 1, 0, {true, false, false, false}},
            {"ends inside value", 1, 2, {true, true, false, false}},
            {"ends after value", 2, 0, {true, true, false, false}},
            {"ends after the marker: handle read whole", 3, 0, {true, true, true, false}},
            {"ends inside the handle: read whole", 3, 8, {true, true, true, false}},
            {"ends after the handle", 4, 0, {true, true, true, false}},
            {"exact", 5, 0, {true, true, true, true}},
            {"extra bytes are skipped", 7, 0, {true, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mParcel = prefixedParcel();
        const FrameBuilder frame = writeFrame();
        const int32_t size = frame.through(c.lastItem) + c.extra;
        frame.setSize(size);
        InfoData received = old();
        EXPECT_EQ(STATUS_OK, received.readFromParcel(mParcel.get()));
        expectRead(received, c.read);
        // The final seek goes to the declared end, even when this means moving back into an item
        // that was read whole, such as two bytes into the value.
        EXPECT_EQ(kStart + size, position(mParcel.get()));
    }
}

TEST_F(InfoDataFrameTest, HandleMarker) {
    for (int32_t marker : {0, 2, -1}) {
        SCOPED_TRACE(marker);
        mParcel = prefixedParcel();
        const FrameBuilder frame = writeFrame(marker);
        // The frame covers all items, so no field is left out for lack of room and the marker
        // alone decides the outcome.
        frame.setSize(frame.through(7));
        InfoData received = old();
        if (marker == 0) {
            EXPECT_EQ(STATUS_UNEXPECTED_NULL, received.readFromParcel(mParcel.get()));
            expectRead(received, {true, true, false, false});
            // Stops right behind the marker: neither the handle that follows nor the frame's end
            // is visited after the error.
            EXPECT_EQ(kStart + frame.through(3), position(mParcel.get()));
        } else {
            EXPECT_EQ(STATUS_OK, received.readFromParcel(mParcel.get()));
            expectRead(received, {true, true, true, true});
        }
    }
}

TEST_F(InfoDataFrameTest, NullTagOrBufferFailsTheRead) {
    {
        SCOPED_TRACE("null tag");
        const FrameBuilder frame = writeFrame(1, nullptr);
        frame.setSize(frame.through(7));
        InfoData received = old();
        EXPECT_EQ(STATUS_UNEXPECTED_NULL, received.readFromParcel(mParcel.get()));
        expectRead(received, {false, false, false, false});
    }
    {
        SCOPED_TRACE("null buffer");
        // The null-tag frame is still in the first parcel. A fresh one puts the start back at
        // kStart, which the position check below relies on.
        mParcel = prefixedParcel();
        const FrameBuilder frame = writeFrame(1, "new", nullptr);
        frame.setSize(frame.through(7));
        InfoData received = old();
        EXPECT_EQ(STATUS_UNEXPECTED_NULL, received.readFromParcel(mParcel.get()));
        expectRead(received, {true, true, true, false});
        EXPECT_EQ(kStart + frame.through(4), position(mParcel.get()));
    }
}

TEST_F(InfoDataFrameTest, HandleFailureIsPassedOn) {
    FrameBuilder frame(mParcel.get());
    // The last int32 stands where the handle's size belongs. 2 is below the four bytes a size
    // needs for itself, so the handle's reader fails, and the outer reader must return that code
    // and not go on to the buffer.
    frame.str("new").i32(5).i32(1).i32(2);  // a handle frame of size 2
    frame.setSize(frame.through(4));
    InfoData received = old();
    EXPECT_EQ(STATUS_BAD_VALUE, received.readFromParcel(mParcel.get()));
    expectRead(received, {true, true, false, false});
}

// An entry holding -1 is an empty descriptor. The error comes from the nested handle, and the
// outer size remains 0 because the writer stops before patching it.
TEST(InfoDataWriteTest, EmptyDescriptorInHandleFailsTheWrite) {
    ScopedAParcel parcel = prefixedParcel();
    InfoData sent;
    sent.handle.fds.emplace_back(-1);
    EXPECT_EQ(STATUS_UNEXPECTED_NULL, sent.writeToParcel(parcel.get()));
    EXPECT_EQ(0, readInt32At(parcel.get(), kStart));
}

// --- InfoData: closing the owned descriptors --------------------------------------------

// A number that is certainly not an open descriptor, so closing it fails.
constexpr int kNotOpen = 1000000;

TEST(InfoDataDestructionTest, DefaultRecordClosesNothing) {
    std::optional<InfoData> record(std::in_place);
    // Made after the setup and just before the destruction, so only what reset() closes is
    // recorded.
    Observer observer;
    record.reset();
    EXPECT_TRUE(gClosed.empty());
    EXPECT_TRUE(gLogged.empty());
}

TEST(InfoDataDestructionTest, ClosesLastToFirstAndPassesOverEmptyEntries) {
    std::optional<InfoData> record(std::in_place);
    // release() gives the numbers up, which leaves the record as their only owner once they are
    // added.
    const int a = openNull().release(), b = openNull().release();
    for (int fd : {-1, a, -1, b, -1}) record->handle.fds.emplace_back(fd);

    Observer observer;
    record.reset();
    // Each number appears once. Closing an entry again when the vector itself is destroyed would
    // add another number here, and so would passing -1 to close().
    EXPECT_EQ((std::vector<int>{b, a}), gClosed);
    EXPECT_TRUE(gLogged.empty());
    EXPECT_FALSE(isOpen(a));
    EXPECT_FALSE(isOpen(b));
}

TEST(InfoDataDestructionTest, FailedCloseIsLoggedOnceAndTheOthersAreStillClosed) {
    // The rest depends on this number being unused; otherwise the record would close a descriptor
    // that belongs to someone else.
    ASSERT_FALSE(isOpen(kNotOpen));
    std::optional<InfoData> record(std::in_place);
    const int a = openNull().release(), b = openNull().release();
    for (int fd : {a, kNotOpen, b}) record->handle.fds.emplace_back(fd);

    Observer observer;
    record.reset();
    // The bad number sits in the middle, so `a` closing after it shows that the failure does not
    // end the loop.
    EXPECT_EQ((std::vector<int>{b, kNotOpen, a}), gClosed);
    ASSERT_EQ(1u, gLogged.size());
    EXPECT_EQ(LOG_ERR, gLogged[0].first);
    EXPECT_EQ("Could not close FD " + std::to_string(kNotOpen) + ": " + strerror(EBADF),
              gLogged[0].second);
    EXPECT_FALSE(isOpen(a));
    EXPECT_FALSE(isOpen(b));
}

TEST(InfoDataDestructionTest, MovesTransferOwnership) {
    const int a = openNull().release(), b = openNull().release();
    std::optional<InfoData> source(std::in_place);
    source->handle.fds.emplace_back(a);
    std::optional<InfoData> target(std::in_place);
    target->handle.fds.emplace_back(b);

    Observer observer;
    *target = std::move(*source);  // the target's own descriptor goes
    // Only the target's former descriptor is closed. `a` changes owner without being duplicated or
    // closed.
    EXPECT_EQ((std::vector<int>{b}), gClosed);
    source.reset();
    // Unchanged after the source is destroyed: a moved-from record must own nothing, or `a` would
    // be closed while the target still uses it.
    EXPECT_EQ((std::vector<int>{b}), gClosed);
    EXPECT_TRUE(isOpen(a));

    std::optional<InfoData> moved(std::in_place, std::move(*target));
    target.reset();
    EXPECT_TRUE(isOpen(a));
    moved.reset();
    // `a` is closed just once, by the last of its three owners.
    EXPECT_EQ((std::vector<int>{b, a}), gClosed);
    EXPECT_TRUE(gLogged.empty());
}

// --- NativeHandle -------------------------------------------------------------------------

TEST(NativeHandleTest, ReadingReplacesAndClosesTheOldDescriptors) {
    ScopedAParcel parcel = prefixedParcel();
    NativeHandle sent;
    sent.fds.push_back(openNull());
    sent.ints = {4, 5};
    ASSERT_EQ(STATUS_OK, sent.writeToParcel(parcel.get()));

    NativeHandle received;
    received.fds.push_back(openNull());
    received.fds.push_back(openNull());
    received.ints = {1, 2, 3};
    // Saved before the read, because the handle no longer holds these numbers afterwards.
    const std::vector<int> old = numbers(received);
    seek(parcel.get(), kStart);
    ASSERT_EQ(STATUS_OK, received.readFromParcel(parcel.get()));
    EXPECT_EQ(sent.ints, received.ints);
    ASSERT_EQ(1u, received.fds.size());
    EXPECT_TRUE(sameFile(sent.fds[0].get(), received.fds[0].get()));
    for (int fd : old) {
        // The kernel hands out the lowest free number, so the new descriptor may have taken over
        // an old one. Such a number is rightly open and must be left out of the check.
        if (fd != received.fds[0].get()) {
            EXPECT_FALSE(isOpen(fd)) << fd;
        }
    }
}

// A descriptor vector that fails half-way leaves the handle's descriptors as
// they were.
TEST(NativeHandleTest, FailedDescriptorReadKeepsTheOldDescriptors) {
    ScopedAParcel parcel = prefixedParcel();
    ScopedFileDescriptor one = openNull();
    FrameBuilder frame(parcel.get());
    frame.i32(2);  // two descriptors follow
    // Written past the builder, so it gets no item of its own: item 1 is the count, item 2 ends
    // behind this descriptor and the 7, and item 3 is the final 0. through(3) therefore covers
    // everything.
    ASSERT_EQ(STATUS_OK, AParcel_writeParcelFileDescriptor(parcel.get(), one.get()));
    frame.i32(7).i32(0);  // not a descriptor
    frame.setSize(frame.through(3));

    NativeHandle received;
    received.fds.push_back(openNull());
    received.ints = {1};
    const int kept = received.fds[0].get();
    // Only the failure matters here, not its code. The first descriptor could be read and the
    // second could not, so a reader that filled the vector in place would already have lost the
    // old entry.
    EXPECT_NE(STATUS_OK, received.readFromParcel(parcel.get()));
    EXPECT_EQ((std::vector<int>{kept}), numbers(received));
    EXPECT_TRUE(isOpen(kept));
    EXPECT_EQ(std::vector<int32_t>{1}, received.ints);
}

TEST(NativeHandleTest, FrameEndingAfterDescriptorsKeepsInts) {
    ScopedAParcel parcel = prefixedParcel();
    NativeHandle sent;
    sent.ints = {4, 5};
    FrameBuilder frame(parcel.get());
    // The vectors bypass the builder, so no item ends are known for them and the size below is
    // given as a number.
    ASSERT_EQ(STATUS_OK, ndk::AParcel_writeVector(parcel.get(), sent.fds));
    ASSERT_EQ(STATUS_OK, ndk::AParcel_writeVector(parcel.get(), sent.ints));
    // 4 bytes of size and 4 of count end the frame at 12. The ints do follow in the data but lie
    // outside the frame, so the old ones must survive.
    frame.setSize(8);  // the size and the empty descriptor vector's count

    NativeHandle received;
    received.ints = {1};
    EXPECT_EQ(STATUS_OK, received.readFromParcel(parcel.get()));
    EXPECT_EQ(std::vector<int32_t>{1}, received.ints);
    EXPECT_EQ(kStart + 8, position(parcel.get()));
}

TEST(NativeHandleTest, EmptyDescriptorCannotBeWritten) {
    ScopedAParcel parcel = prefixedParcel();
    NativeHandle h;
    h.fds.emplace_back(-1);
    EXPECT_EQ(STATUS_UNEXPECTED_NULL, h.writeToParcel(parcel.get()));
}

TEST(NativeHandleTest, ComparesDescriptorNumbersThenInts) {
    auto make = [](std::vector<int> fds, std::vector<int32_t> ints) {
        NativeHandle h;
        for (int fd : fds) h.fds.emplace_back(fd);
        h.ints = std::move(ints);
        return h;
    };
    struct Case {
        std::vector<int> lfds;
        std::vector<int32_t> lints;
        std::vector<int> rfds;
        std::vector<int32_t> rints;
        bool equal, less;
    };
    // Numbers that are not open: the handles own them, and closing fails
    // quietly (no InfoData is involved).
    const int x = kNotOpen, y = kNotOpen + 1;
    // Descriptors decide before ints: {x} with 9 is less than {y} with 1. Equal descriptors leave
    // the decision to the ints, and a list that is the beginning of a longer one is the lesser, as
    // {x} is against {x, y}.
    const std::vector<Case> cases = {
            {{}, {}, {}, {}, true, false},
            {{x}, {1}, {x}, {1}, true, false},
            {{x}, {9}, {y}, {1}, false, true},
            {{y}, {1}, {x}, {9}, false, false},
            {{x}, {1}, {x}, {2}, false, true},
            {{x}, {}, {x, y}, {}, false, true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        NativeHandle l = make(c.lfds, c.lints), r = make(c.rfds, c.rints);
        // These checks are EXPECTs, so a mismatch does not leave the loop before the numbers are
        // released below.
        EXPECT_EQ(c.equal, l == r);
        EXPECT_EQ(!c.equal, l != r);
        EXPECT_EQ(c.less, l < r);
        // Give the numbers up: nobody may close what is not ours.
        for (NativeHandle* h : {&l, &r}) {
            for (ScopedFileDescriptor& fd : h->fds) (void)fd.release();
        }
    }
}

}  // namespace
