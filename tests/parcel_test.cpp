// Parcel behaviour through the public C API, plus the object table that the
// transport hands to the parcel (binder_host::adoptParcel).
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <gtest/gtest.h>

#include "parcel/errno_status.h"
#include "parcel/parcel_impl.h"
#include "parcel/wire_format.h"

namespace {

using ndk::ScopedAParcel;

// The wrapper deletes the parcel when it goes out of scope, and that also closes the descriptors
// the parcel holds. The tests that compare openFdCount before and after rely on this, so a raw
// AParcel pointer here would make their counts drift.
ScopedAParcel newParcel() { return ScopedAParcel(AParcel_create()); }

// Copies the whole data range out, from offset 0 and whatever the current position is. It works
// only for a parcel without objects, since AParcel_marshal answers STATUS_INVALID_OPERATION when
// the range holds a descriptor. The check inside is not fatal, so after a failure the caller still
// gets a vector of the full size.
std::vector<uint8_t> bytesOf(const AParcel* p) {
    std::vector<uint8_t> out(static_cast<size_t>(AParcel_getDataSize(p)));
    EXPECT_EQ(STATUS_OK, AParcel_marshal(p, out.data(), 0, out.size()));
    return out;
}

// Builds a parcel from raw bytes, the way to get content that the writers would refuse to produce.
// Unmarshalling leaves the position at 0, so callers read at once without a rewind.
ScopedAParcel parcelFrom(const std::vector<uint8_t>& bytes) {
    ScopedAParcel p = newParcel();
    EXPECT_EQ(STATUS_OK, AParcel_unmarshal(p.get(), bytes.data(), bytes.size()));
    return p;
}

// Counts the entries of the process's descriptor directory. The total includes "." and ".." and
// the descriptor that opendir itself uses, so the number means nothing alone; only the difference
// between two calls does, as the extras cancel out.
int openFdCount() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

// F_GETFD has no side effect and fails for a number that is not open. It tells only that the
// number is in use, not which file is behind it.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A descriptor that stays valid for the whole test program.
int devNull() {
    // Opened on the first call and kept from then on. A test that counts descriptors has to call
    // this function before it takes its starting count, or the first open would look like a leak
    // of one.
    static const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    return fd;
}

TEST(ParcelScalars, RoundTripEveryTypeAtItsWidth) {
    ScopedAParcel p = newParcel();
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32(p.get(), -7));
    ASSERT_EQ(STATUS_OK, AParcel_writeUint32(p.get(), 0xfffffff0u));
    ASSERT_EQ(STATUS_OK, AParcel_writeInt64(p.get(), std::numeric_limits<int64_t>::min()));
    ASSERT_EQ(STATUS_OK, AParcel_writeUint64(p.get(), 0x0102030405060708ull));
    ASSERT_EQ(STATUS_OK, AParcel_writeFloat(p.get(), 1.5f));
    ASSERT_EQ(STATUS_OK, AParcel_writeDouble(p.get(), -2.25));
    ASSERT_EQ(STATUS_OK, AParcel_writeBool(p.get(), true));
    ASSERT_EQ(STATUS_OK, AParcel_writeChar(p.get(), u'\u20ac'));
    ASSERT_EQ(STATUS_OK, AParcel_writeByte(p.get(), -128));
    // Bool, char and byte each take a full four-byte word, as the last three terms show; the sum
    // is 48.
    EXPECT_EQ(4 + 4 + 8 + 8 + 4 + 8 + 4 + 4 + 4, AParcel_getDataSize(p.get()));

    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(p.get(), 0));
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    float f;
    double d;
    bool b;
    char16_t c;
    int8_t i8;
    ASSERT_EQ(STATUS_OK, AParcel_readInt32(p.get(), &i32));
    ASSERT_EQ(STATUS_OK, AParcel_readUint32(p.get(), &u32));
    ASSERT_EQ(STATUS_OK, AParcel_readInt64(p.get(), &i64));
    ASSERT_EQ(STATUS_OK, AParcel_readUint64(p.get(), &u64));
    ASSERT_EQ(STATUS_OK, AParcel_readFloat(p.get(), &f));
    ASSERT_EQ(STATUS_OK, AParcel_readDouble(p.get(), &d));
    ASSERT_EQ(STATUS_OK, AParcel_readBool(p.get(), &b));
    ASSERT_EQ(STATUS_OK, AParcel_readChar(p.get(), &c));
    ASSERT_EQ(STATUS_OK, AParcel_readByte(p.get(), &i8));
    EXPECT_EQ(-7, i32);
    EXPECT_EQ(0xfffffff0u, u32);
    EXPECT_EQ(std::numeric_limits<int64_t>::min(), i64);
    EXPECT_EQ(0x0102030405060708ull, u64);
    EXPECT_EQ(1.5f, f);
    EXPECT_EQ(-2.25, d);
    EXPECT_TRUE(b);
    EXPECT_EQ(u'\u20ac', c);
    EXPECT_EQ(-128, i8);
    // Equal size and position mean that the reads consumed exactly what the writes produced, so no
    // type is read at a width other than the one it was written at.
    EXPECT_EQ(AParcel_getDataSize(p.get()), AParcel_getDataPosition(p.get()));
}

TEST(ParcelScalars, EncodingIsLittleEndianAndFourByteAligned) {
    ScopedAParcel p = newParcel();
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32(p.get(), 0x01020304));
    ASSERT_EQ(STATUS_OK, AParcel_writeString(p.get(), "ab", 2));
    ASSERT_EQ(STATUS_OK, AParcel_writeByteArray(p.get(), nullptr, -1));
    // The string is its length 2, then "ab" and a terminator, 3 bytes padded with one zero to 4.
    // The length does not count the terminator. The null array is nothing but the count -1, with
    // no payload after it.
    const std::vector<uint8_t> expected = {4, 3, 2, 1, 2, 0, 0, 0, 'a', 'b', 0, 0,
                                           0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(expected, bytesOf(p.get()));
}

TEST(ParcelScalars, ReadPastEndFailsAndLeavesTargetAndPosition) {
    ScopedAParcel p = newParcel();
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32(p.get(), 1));
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(p.get(), 2));  // two bytes left
    // The values 42 are markers: a refused read that stored a partial or zero result would change
    // them.
    int32_t i32 = 42;
    int64_t i64 = 42;
    EXPECT_EQ(STATUS_NOT_ENOUGH_DATA, AParcel_readInt32(p.get(), &i32));
    EXPECT_EQ(STATUS_NOT_ENOUGH_DATA, AParcel_readInt64(p.get(), &i64));
    EXPECT_EQ(42, i32);
    EXPECT_EQ(42, i64);
    EXPECT_EQ(2, AParcel_getDataPosition(p.get()));
}

TEST(ParcelPosition, NegativeRefusedPastEndReadFailsWriteZeroFills) {
    ScopedAParcel p = newParcel();
    EXPECT_EQ(STATUS_BAD_VALUE, AParcel_setDataPosition(p.get(), -1));
    // A position past the end is accepted even in an empty parcel. The read there finds no data,
    // while the write at 8 makes the size 8 + 4 = 12 and has to fill bytes 0 to 7 with zeros.
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(p.get(), 8));
    int32_t v = 5;
    EXPECT_EQ(STATUS_NOT_ENOUGH_DATA, AParcel_readInt32(p.get(), &v));
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32(p.get(), 9));
    EXPECT_EQ(12, AParcel_getDataSize(p.get()));
    const std::vector<uint8_t> expected = {0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0};
    EXPECT_EQ(expected, bytesOf(p.get()));
}

// A reset parcel keeps its storage, old bytes included, and the next writes
// grow into it: the padding of each item and the gap left by a position past
// the end (by a write or by AParcel_appendFrom) still go out as zeros.
TEST(ParcelPosition, ReusedStorageSendsZerosInPaddingAndGaps) {
    ScopedAParcel p = newParcel();
    // Each byte of -1 is 0xff, so any old byte that is not cleared later stands out from the
    // expected zeros. The array takes 4 + 64 * 4 = 260 bytes, far more than the 36 written after
    // the reset, so those writes all land on storage that was used before.
    const std::vector<int32_t> ones(64, -1);
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32Array(p.get(), ones.data(), 64));
    // An item written over old bytes gets its padding zeroed too.
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(p.get(), 4));
    // Position 4 is just behind the array's count. The string covers bytes 4 to 11: four of
    // length, then 'a', the terminator and two bytes of padding that held 0xff until now.
    ASSERT_EQ(STATUS_OK, AParcel_writeString(p.get(), "a", 1));
    std::vector<uint8_t> overwritten(8);
    ASSERT_EQ(STATUS_OK, AParcel_marshal(p.get(), overwritten.data(), 4, 8));
    EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0, 'a', 0, 0, 0}), overwritten);
    ASSERT_EQ(STATUS_OK, AParcel_reset(p.get()));

    const int8_t seven = 7;
    ASSERT_EQ(STATUS_OK, AParcel_writeString(p.get(), "a", 1));         // 2 bytes of padding
    ASSERT_EQ(STATUS_OK, AParcel_writeByteArray(p.get(), &seven, 1));  // 3 bytes of padding
    // The string and the byte array take 8 bytes each and end at 16, so moving to 24 skips bytes
    // 16 to 23, which no write ever touches directly.
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(p.get(), 24));        // a gap of 8
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32(p.get(), 9));
    ScopedAParcel from = newParcel();
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32(from.get(), 5));
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(p.get(), 32));        // a gap of 4
    // The appended bytes go in at the destination's position, here 32, and not at its end, 28.
    // Bytes 28 to 31 are therefore a gap that the append itself has to clear.
    ASSERT_EQ(STATUS_OK, AParcel_appendFrom(from.get(), p.get(), 0, 4));

    const std::vector<uint8_t> expected = {1, 0, 0, 0, 'a', 0, 0, 0,  // the string
                                           1, 0, 0, 0, 7, 0, 0, 0,    // the byte array
                                           0, 0, 0, 0, 0, 0, 0, 0,    // the gap
                                           9, 0, 0, 0,                // the int
                                           0, 0, 0, 0,                // the gap
                                           5, 0, 0, 0};               // appended
    EXPECT_EQ(expected, bytesOf(p.get()));
}

TEST(ParcelPosition, WriteAfterMovingBackOverwrites) {
    ScopedAParcel p = newParcel();
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32(p.get(), 0));
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32(p.get(), 2));
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(p.get(), 0));
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32(p.get(), 1));
    // Overwriting the first int neither cuts off nor moves the second: the size stays 8 and the
    // position stops at 4, between the two.
    EXPECT_EQ(8, AParcel_getDataSize(p.get()));
    EXPECT_EQ(4, AParcel_getDataPosition(p.get()));
    const std::vector<uint8_t> expected = {1, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(expected, bytesOf(p.get()));
}

// --- strings ----------------------------------------------------------------------------

struct AllocatorLog {
    // Stays 0 when the reader refuses the data before it asks for a buffer, which is how the tests
    // tell an early refusal from a late one.
    int calls = 0;
    // The length as the reader passed it: -1 for a null string, otherwise the text plus its
    // terminator, so 4 for "abc" and 1 for "".
    int32_t lastLength = 0;
    // Set to false to make the allocator turn down the request, null strings included.
    bool accept = true;
    // Owns the buffer handed to the reader, so it must outlive the read call and shows afterwards
    // what was written into it, terminator included.
    std::string storage;
};

// The data pointer must be an AllocatorLog. For a null string the length is -1: the buffer pointer
// is left alone and returning true accepts the null.
bool loggingAllocator(void* data, int32_t length, char** buffer) {
    auto* log = static_cast<AllocatorLog*>(data);
    ++log->calls;
    log->lastLength = length;
    if (!log->accept) return false;
    if (length > 0) {
        // The '?' filler makes any byte that the reader fails to write visible, the terminator
        // above all; zeros would hide a missing one.
        log->storage.assign(static_cast<size_t>(length), '?');
        *buffer = &log->storage[0];
    }
    return true;
}

TEST(ParcelStrings, NullAndEmptyAreDistinct) {
    ScopedAParcel p = newParcel();
    ASSERT_EQ(STATUS_OK, AParcel_writeString(p.get(), nullptr, -1));
    ASSERT_EQ(STATUS_OK, AParcel_writeString(p.get(), "", 0));
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(p.get(), 0));

    AllocatorLog log;
    ASSERT_EQ(STATUS_OK, AParcel_readString(p.get(), &log, loggingAllocator));
    EXPECT_EQ(-1, log.lastLength);
    ASSERT_EQ(STATUS_OK, AParcel_readString(p.get(), &log, loggingAllocator));
    EXPECT_EQ(1, log.lastLength);
    // The one byte must have turned from '?' into zero, so the reader writes the terminator even
    // for an empty text.
    EXPECT_EQ(std::string("\0", 1), log.storage);

    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(p.get(), 0));
    std::string s = "keep";
    // A plain std::string cannot hold null, so the read is refused and the position stays on the
    // item. There is no rewind before the optional read below, which must find the same null again
    // and then the empty string.
    EXPECT_EQ(STATUS_UNEXPECTED_NULL, ndk::AParcel_readString(p.get(), &s));
    EXPECT_EQ("keep", s);
    std::optional<std::string> opt = "x";
    ASSERT_EQ(STATUS_OK, ndk::AParcel_readString(p.get(), &opt));
    EXPECT_FALSE(opt.has_value());
    ASSERT_EQ(STATUS_OK, ndk::AParcel_readString(p.get(), &opt));
    EXPECT_EQ("", opt.value());
}

TEST(ParcelStrings, RoundTripKeepsBytesIncludingMultibyteText) {
    ScopedAParcel p = newParcel();
    // Holds characters of two, three and four UTF-8 bytes, so each multibyte length passes through
    // the check on both sides.
    const std::string text = "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x8e\xb5";
    ASSERT_EQ(STATUS_OK, ndk::AParcel_writeString(p.get(), text));
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(p.get(), 0));
    std::string out;
    ASSERT_EQ(STATUS_OK, ndk::AParcel_readString(p.get(), &out));
    EXPECT_EQ(text, out);
    EXPECT_EQ(AParcel_getDataSize(p.get()), AParcel_getDataPosition(p.get()));
}

TEST(ParcelStrings, InvalidUtf8IsRefusedOnWriteAndOnRead) {
    const char* cases[] = {
            "\x80",              // stray continuation byte
            "\xc3",              // truncated sequence
            "\xc0\xaf",          // overlong '/'
            "\xed\xa0\x80",      // surrogate U+D800
            "\xf4\x90\x80\x80",  // above U+10FFFF
            "\xff",
            "1234567\xff",              // inside the first eight bytes
            "12345678\x80",             // after eight ASCII bytes
            "abcdefgh12345678\xe2\x82",  // truncated, after two words of ASCII
    };
    for (const char* bad : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(bad)));
        // No case contains a zero byte, so strlen gives the full length. The longest is 8 + 8 + 2
        // = 18 bytes, which is why a single byte is enough for the length in the crafted parcel
        // below.
        const int32_t n = static_cast<int32_t>(std::strlen(bad));
        ScopedAParcel p = newParcel();
        EXPECT_EQ(STATUS_BAD_VALUE, AParcel_writeString(p.get(), bad, n));
        // The text is checked before anything is stored, so a refused write leaves no length word
        // behind.
        EXPECT_EQ(0, AParcel_getDataSize(p.get()));

        // The same bytes crafted by a peer.
        std::vector<uint8_t> raw = {static_cast<uint8_t>(n), 0, 0, 0};
        // Length, text, terminator and padding are laid out as a writer would do it, so that bad
        // UTF-8 is the only reason left to refuse. For "\xc3" the result is 1, 0, 0, 0, 0xc3, 0,
        // 0, 0.
        raw.insert(raw.end(), bad, bad + n);
        raw.push_back(0);
        while (raw.size() % 4 != 0) raw.push_back(0);
        ScopedAParcel crafted = parcelFrom(raw);
        AllocatorLog log;
        EXPECT_EQ(STATUS_BAD_VALUE, AParcel_readString(crafted.get(), &log, loggingAllocator));
        EXPECT_EQ(0, log.calls);
        EXPECT_EQ(0, AParcel_getDataPosition(crafted.get()));
    }
}

TEST(ParcelStrings, HostileLengthsFailBeforeTheAllocator) {
    struct Case {
        int32_t length;
        binder_status_t expected;
    } cases[] = {
            {std::numeric_limits<int32_t>::max(), STATUS_NOT_ENOUGH_DATA},
            {1000, STATUS_NOT_ENOUGH_DATA},
            {4, STATUS_NOT_ENOUGH_DATA},  // the bytes are there, the terminator is not
            {-2, STATUS_BAD_VALUE},
            {std::numeric_limits<int32_t>::min(), STATUS_BAD_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        ScopedAParcel p = newParcel();
        // Only four bytes follow the length, and a string needs its length plus one. A length of 4
        // therefore needs 5 and fails, and for the largest int32 that plus one no longer fits in
        // 32 bits, so the bound has to be checked without wrapping around.
        ASSERT_EQ(STATUS_OK, AParcel_writeInt32(p.get(), c.length));
        ASSERT_EQ(STATUS_OK, AParcel_writeInt32(p.get(), 0x64636261));  // "abcd"
        ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(p.get(), 0));
        AllocatorLog log;
        EXPECT_EQ(c.expected, AParcel_readString(p.get(), &log, loggingAllocator));
        EXPECT_EQ(0, log.calls);
        EXPECT_EQ(0, AParcel_getDataPosition(p.get()));
    }
}

TEST(ParcelStrings, MissingTerminatorIsRefused) {
    // With length 3 the terminator belongs at index 3 of the text, where 'd' stands. All the bytes
    // are present, so the answer is STATUS_BAD_VALUE and not STATUS_NOT_ENOUGH_DATA.
    ScopedAParcel p = parcelFrom({3, 0, 0, 0, 'a', 'b', 'c', 'd'});
    AllocatorLog log;
    EXPECT_EQ(STATUS_BAD_VALUE, AParcel_readString(p.get(), &log, loggingAllocator));
    EXPECT_EQ(0, log.calls);
}

TEST(ParcelStrings, AllocatorRefusalStatuses) {
    ScopedAParcel p = newParcel();
    ASSERT_EQ(STATUS_OK, AParcel_writeString(p.get(), "abc", 3));
    ASSERT_EQ(STATUS_OK, AParcel_writeString(p.get(), nullptr, -1));
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(p.get(), 0));
    AllocatorLog refuse;
    refuse.accept = false;
    EXPECT_EQ(STATUS_NO_MEMORY, AParcel_readString(p.get(), &refuse, loggingAllocator));
    EXPECT_EQ(4, refuse.lastLength);
    EXPECT_EQ(0, AParcel_getDataPosition(p.get()));
    // The refused read left the position at 0, so the first string has to be skipped by hand: 4
    // bytes of length and 4 of text with terminator put the null string at 8.
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(p.get(), 8));
    // The same refusal has another meaning here: for a null string it says that the caller does
    // not take null, so the status is not STATUS_NO_MEMORY.
    EXPECT_EQ(STATUS_UNEXPECTED_NULL, AParcel_readString(p.get(), &refuse, loggingAllocator));
    EXPECT_EQ(8, AParcel_getDataPosition(p.get()));
}

TEST(ParcelStrings, WriterArgumentErrors) {
    ScopedAParcel p = newParcel();
    // The null string written elsewhere goes with length -1. A null pointer with a real length, or
    // a length below zero with a real pointer, is a contradiction and must store nothing.
    EXPECT_EQ(STATUS_UNEXPECTED_NULL, AParcel_writeString(p.get(), nullptr, 3));
    EXPECT_EQ(STATUS_BAD_VALUE, AParcel_writeString(p.get(), "abc", -2));
    EXPECT_EQ(0, AParcel_getDataSize(p.get()));
}

// --- arrays ----------------------------------------------------------------------------

template <typename T>
void expectArrayRoundTrip(const std::vector<T>& values) {
    ScopedAParcel p = newParcel();
    // An empty vector follows the values so that a wrong end of the first item shows up when the
    // second is read. Five int8_t take 4 + 5 bytes, padded to 12, and the empty vector's count
    // brings the end to 16.
    ASSERT_EQ(STATUS_OK, ndk::AParcel_writeVector(p.get(), values));
    ASSERT_EQ(STATUS_OK, ndk::AParcel_writeVector(p.get(), std::vector<T>{}));
    const int32_t end = AParcel_getDataPosition(p.get());
    EXPECT_EQ(0, end % 4);
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(p.get(), 0));
    // Both targets start with elements in them, so the reads have to resize them to the count in
    // the parcel; the empty one must shrink to nothing.
    std::vector<T> out(3);
    std::vector<T> empty(2);
    ASSERT_EQ(STATUS_OK, ndk::AParcel_readVector(p.get(), &out));
    ASSERT_EQ(STATUS_OK, ndk::AParcel_readVector(p.get(), &empty));
    EXPECT_EQ(values, out);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(end, AParcel_getDataPosition(p.get()));
}

TEST(ParcelArrays, RoundTripEveryElementType) {
    expectArrayRoundTrip<int8_t>({-1, 0, 1, 127, -128});
    expectArrayRoundTrip<int32_t>({std::numeric_limits<int32_t>::min(), 0, 7});
    expectArrayRoundTrip<uint32_t>({0xffffffffu, 1});
    expectArrayRoundTrip<int64_t>({std::numeric_limits<int64_t>::max(), -3});
    expectArrayRoundTrip<uint64_t>({0xfedcba9876543210ull});
    expectArrayRoundTrip<float>({0.5f, -1e30f});
    expectArrayRoundTrip<double>({1e300, -0.0});
    // The last value is a Unicode noncharacter: char16_t elements travel as plain 16-bit units,
    // without the check that strings get. Three of them take 6 bytes and need 2 of padding.
    expectArrayRoundTrip<char16_t>({u'a', u'\u00e9', u'\uffff'});
}

TEST(ParcelArrays, VectorsOfBoolsStringsAndDescriptorsRoundTrip) {
    ScopedAParcel p = newParcel();
    const std::vector<bool> bools = {true, false, true};
    const std::vector<std::string> strings = {"", "a", "\xc3\xa9"};
    std::vector<ndk::ScopedFileDescriptor> fds;
    // The scoped descriptor closes what it holds, so it gets a duplicate. Handing it devNull()
    // itself would close the number that other tests go on using.
    fds.emplace_back(dup(devNull()));
    ASSERT_EQ(STATUS_OK, ndk::AParcel_writeData(p.get(), bools));
    ASSERT_EQ(STATUS_OK, ndk::AParcel_writeData(p.get(), strings));
    ASSERT_EQ(STATUS_OK, ndk::AParcel_writeData(p.get(), fds));
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(p.get(), 0));
    std::vector<bool> bools2;
    std::vector<std::string> strings2;
    std::vector<ndk::ScopedFileDescriptor> fds2;
    ASSERT_EQ(STATUS_OK, ndk::AParcel_readData(p.get(), &bools2));
    ASSERT_EQ(STATUS_OK, ndk::AParcel_readData(p.get(), &strings2));
    ASSERT_EQ(STATUS_OK, ndk::AParcel_readData(p.get(), &fds2));
    EXPECT_EQ(bools, bools2);
    EXPECT_EQ(strings, strings2);
    ASSERT_EQ(1u, fds2.size());
    EXPECT_TRUE(isOpen(fds2[0].get()));
    // Reading hands out a new descriptor that the caller owns, so both vectors can close their own
    // when the test ends.
    EXPECT_NE(fds[0].get(), fds2[0].get());
}

struct ByteArrayLog {
    int calls = 0;
    int32_t lastLength = 0;
};

// Offers one static buffer of 16 bytes and accepts lengths up to that. A longer request is refused
// through the return value alone, although the pointer has been set by then, so the reader must go
// by the result and not by the pointer.
bool countingByteAllocator(void* data, int32_t length, int8_t** out) {
    auto* log = static_cast<ByteArrayLog*>(data);
    ++log->calls;
    log->lastLength = length;
    static int8_t sink[16];
    *out = sink;
    return length <= 16;
}

TEST(ParcelArrays, NullArrayIsDistinctFromEmpty) {
    ScopedAParcel p = newParcel();
    ASSERT_EQ(STATUS_OK, AParcel_writeByteArray(p.get(), nullptr, -1));
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(p.get(), 0));
    std::vector<int8_t> v = {1, 2};
    // The refused read keeps both the vector and the position, so the null array is still there
    // for the optional, which can represent it.
    EXPECT_EQ(STATUS_UNEXPECTED_NULL, ndk::AParcel_readVector(p.get(), &v));
    EXPECT_EQ((std::vector<int8_t>{1, 2}), v);
    EXPECT_EQ(0, AParcel_getDataPosition(p.get()));
    std::optional<std::vector<int8_t>> opt = std::vector<int8_t>{1};
    ASSERT_EQ(STATUS_OK, AParcel_readByteArray(p.get(), &opt,
                                               ndk::AParcel_nullableStdVectorAllocator<int8_t>));
    EXPECT_FALSE(opt.has_value());
}

TEST(ParcelArrays, HostileCountsFailBeforeTheAllocator) {
    // Each count asks for more than the 4 bytes of payload or is below zero. For the int64_t
    // vector, 2^28 elements of 8 bytes make 2^31, one more than an int32 can hold, so a size
    // computed in 32 bits would wrap.
    for (int32_t count : {std::numeric_limits<int32_t>::max(), 1 << 28, 9, -2}) {
        SCOPED_TRACE(count);
        ScopedAParcel p = newParcel();
        ASSERT_EQ(STATUS_OK, AParcel_writeInt32(p.get(), count));
        ASSERT_EQ(STATUS_OK, AParcel_writeInt32(p.get(), 0));  // 4 bytes of payload
        ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(p.get(), 0));
        ByteArrayLog log;
        EXPECT_NE(STATUS_OK, AParcel_readByteArray(p.get(), &log, countingByteAllocator));
        EXPECT_EQ(0, log.calls);
        EXPECT_EQ(0, AParcel_getDataPosition(p.get()));
        std::vector<int64_t> wide;
        EXPECT_NE(STATUS_OK, ndk::AParcel_readVector(p.get(), &wide));
        std::vector<std::string> strings;
        // There is no rewind after the two reads above. Had either of them moved past the count,
        // this one would take the payload word 0 as its count and succeed with an empty vector.
        EXPECT_NE(STATUS_OK, ndk::AParcel_readVector(p.get(), &strings));
        EXPECT_TRUE(strings.empty());
    }
}

TEST(ParcelArrays, AllocatorRefusalIsNoMemory) {
    ScopedAParcel p = newParcel();
    // Twenty elements are more than the 16 that countingByteAllocator accepts.
    std::vector<int8_t> big(20, 1);
    ASSERT_EQ(STATUS_OK, ndk::AParcel_writeVector(p.get(), big));
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(p.get(), 0));
    ByteArrayLog log;
    EXPECT_EQ(STATUS_NO_MEMORY, AParcel_readByteArray(p.get(), &log, countingByteAllocator));
    // For arrays the allocator gets the plain element count, with nothing added as there is for
    // the terminator of a string.
    EXPECT_EQ(20, log.lastLength);
    EXPECT_EQ(0, AParcel_getDataPosition(p.get()));
}

TEST(ParcelArrays, WriterArgumentErrors) {
    ScopedAParcel p = newParcel();
    EXPECT_EQ(STATUS_BAD_VALUE, AParcel_writeInt32Array(p.get(), nullptr, 2));
    const int32_t one = 1;
    EXPECT_EQ(STATUS_BAD_VALUE, AParcel_writeInt32Array(p.get(), &one, -5));
    EXPECT_EQ(0, AParcel_getDataSize(p.get()));
}

// --- descriptors ------------------------------------------------------------------------

TEST(ParcelFds, ParcelOwnsItsDuplicateAndReadsGiveNewDescriptors) {
    // Taken before the pipe is made, so the later counts include its ends: one is still open after
    // the parcel is gone, hence before + 1 there.
    const int before = openFdCount();
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    {
        ScopedAParcel p = newParcel();
        ASSERT_EQ(STATUS_OK, AParcel_writeParcelFileDescriptor(p.get(), pipeFds[1]));
        // -1 is written as a null descriptor. It reads back as -1 with STATUS_OK and takes up no
        // descriptor in the parcel.
        ASSERT_EQ(STATUS_OK, AParcel_writeParcelFileDescriptor(p.get(), -1));
        close(pipeFds[1]);  // the parcel holds its own duplicate
        ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(p.get(), 0));
        // Starting at -2 shows that the -1 found later was stored by the read and was not simply
        // left over.
        int fd = -2;
        int null = -2;
        ASSERT_EQ(STATUS_OK, AParcel_readParcelFileDescriptor(p.get(), &fd));
        ASSERT_EQ(STATUS_OK, AParcel_readParcelFileDescriptor(p.get(), &null));
        EXPECT_EQ(-1, null);
        ASSERT_GE(fd, 0);
        // A byte that goes in here and comes out of the read end proves that the descriptor refers
        // to the same pipe, not just that it is open.
        ASSERT_EQ(1, write(fd, "x", 1));
        char c = 0;
        ASSERT_EQ(1, read(pipeFds[0], &c, 1));
        EXPECT_EQ('x', c);
        close(fd);
        EXPECT_EQ(before + 2, openFdCount());  // the read end and the parcel's copy
    }
    EXPECT_EQ(before + 1, openFdCount());  // deleting the parcel closed its copy
    close(pipeFds[0]);
}

TEST(ParcelFds, BadDescriptorIsRefused) {
    ScopedAParcel p = newParcel();
    EXPECT_EQ(STATUS_BAD_VALUE, AParcel_writeParcelFileDescriptor(p.get(), 100000));
    EXPECT_EQ(0, AParcel_getDataSize(p.get()));
}

// A system error met while duplicating a descriptor becomes a code of the
// status table, never -errno.
TEST(ParcelFds, SystemErrorsBecomeCodesOfTheStatusTable) {
    struct Case {
        int error;
        binder_status_t status;
    };
    // Zero is in the table as well: STATUS_OK is 0, so an error number that was never set must not
    // pass through and turn a failure into success.
    const std::vector<Case> cases = {
            {EMFILE, STATUS_NO_MEMORY},         {ENFILE, STATUS_NO_MEMORY},
            {ENOMEM, STATUS_NO_MEMORY},         {EBADF, STATUS_BAD_VALUE},
            {EINVAL, STATUS_BAD_VALUE},         {EPERM, STATUS_PERMISSION_DENIED},
            {EACCES, STATUS_PERMISSION_DENIED}, {EIO, STATUS_UNKNOWN_ERROR},
            {0, STATUS_UNKNOWN_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(c.status, binder_host::statusFromErrno(c.error));
    }
}

// Out of descriptors: every parcel call that duplicates one says
// STATUS_NO_MEMORY and leaves the parcels as they were.
TEST(ParcelFds, OutOfDescriptorsIsNoMemory) {
    ScopedAParcel from = newParcel();
    ASSERT_EQ(STATUS_OK, AParcel_writeParcelFileDescriptor(from.get(), devNull()));
    ScopedAParcel to = newParcel();

    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    rlimit low = saved;
    // Only the soft limit goes down, which lets the process raise it again without privileges. A
    // low value also keeps the number of fillers small.
    low.rlim_cur = 64;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    std::vector<int> fillers;  // every number below the limit taken
    // Duplicates descriptor 0 until the call fails, so descriptor 0 has to be open. If it were
    // not, the loop would stop at once with another error, which the EMFILE check below would
    // report.
    for (int fd; (fd = fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) fillers.push_back(fd);
    // Copied at once, because the calls that follow may change errno.
    const int error = errno;

    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(from.get(), 0));
    int fd = -7;
    // The three statuses are stored now and compared only after the fillers are closed and the
    // limit is back, so that the checks and their reports run with descriptors available again.
    const binder_status_t read = AParcel_readParcelFileDescriptor(from.get(), &fd);
    const binder_status_t write = AParcel_writeParcelFileDescriptor(to.get(), 0);
    const binder_status_t append =
            AParcel_appendFrom(from.get(), to.get(), 0, AParcel_getDataSize(from.get()));

    for (int filler : fillers) close(filler);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_EQ(EMFILE, error);
    EXPECT_EQ(STATUS_NO_MEMORY, read);
    EXPECT_EQ(-7, fd);
    EXPECT_EQ(0, AParcel_getDataPosition(from.get()));
    EXPECT_EQ(STATUS_NO_MEMORY, write);
    EXPECT_EQ(STATUS_NO_MEMORY, append);
    // The append must not leave the bytes of the descriptor item in the destination when the
    // duplicate for them could not be made.
    EXPECT_EQ(0, AParcel_getDataSize(to.get()));
}

TEST(ParcelObjects, BytesCannotForgeObjects) {
    using namespace binder_host::wire;
    ScopedAParcel p = newParcel();
    // The tags are written as ordinary integers, at offsets 0 and 4, so the bytes look like
    // objects but no object is recorded for them. The readers must go by the record and refuse
    // with STATUS_BAD_TYPE.
    ASSERT_EQ(STATUS_OK, AParcel_writeUint32(p.get(), kTagFd));
    ASSERT_EQ(STATUS_OK, AParcel_writeUint32(p.get(), kTagBinder));
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32(p.get(), 0));
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(p.get(), 0));
    int fd = 7;
    AIBinder* binder = nullptr;
    EXPECT_EQ(STATUS_BAD_TYPE, AParcel_readParcelFileDescriptor(p.get(), &fd));
    EXPECT_EQ(7, fd);
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(p.get(), 4));
    EXPECT_EQ(STATUS_BAD_TYPE, AParcel_readStrongBinder(p.get(), &binder));
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(p.get(), 8));
    EXPECT_EQ(STATUS_BAD_TYPE, AParcel_readStrongBinder(p.get(), &binder));  // an int is no binder
    EXPECT_EQ(nullptr, binder);
}

TEST(ParcelObjects, MarshalRefusesObjectsAndOverwritingAnObjectReleasesIt) {
    // Called for its effect alone: the shared descriptor has to be open before the count below is
    // taken.
    devNull();
    const int before = openFdCount();
    ScopedAParcel p = newParcel();
    ASSERT_EQ(STATUS_OK, AParcel_writeParcelFileDescriptor(p.get(), devNull()));
    EXPECT_EQ(before + 1, openFdCount());
    uint8_t buf[4];
    EXPECT_EQ(STATUS_INVALID_OPERATION, AParcel_marshal(p.get(), buf, 0, 4));
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(p.get(), 0));
    // The int covers the four bytes of the descriptor item. The parcel's duplicate has to be
    // closed by this write, not when the parcel is deleted, and with the object gone the same
    // range can be marshalled.
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32(p.get(), 5));
    EXPECT_EQ(before, openFdCount());
    EXPECT_EQ(STATUS_OK, AParcel_marshal(p.get(), buf, 0, 4));
}

TEST(ParcelObjects, AppendFromCarriesObjectsAndRefusesCuts) {
    ScopedAParcel from = newParcel();
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32(from.get(), 11));
    ASSERT_EQ(STATUS_OK, AParcel_writeParcelFileDescriptor(from.get(), devNull()));
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32(from.get(), 22));

    ScopedAParcel to = newParcel();
    // The source holds 11 at bytes 0 to 3, the descriptor at 4 to 7 and 22 at 8 to 11. Offset 6
    // falls inside the descriptor item, and offset 8 with length 8 would reach 16 in a parcel of
    // 12.
    EXPECT_EQ(STATUS_BAD_VALUE, AParcel_appendFrom(from.get(), to.get(), 6, 4));  // cuts the fd
    EXPECT_EQ(STATUS_BAD_VALUE, AParcel_appendFrom(from.get(), to.get(), 8, 8));  // past the end
    EXPECT_EQ(STATUS_BAD_VALUE, AParcel_appendFrom(from.get(), to.get(), -1, 4));
    // Takes the descriptor and the 22. In the destination the descriptor item moves from offset 4
    // to 0, so its record has to be shifted along with the bytes for the read below to find it.
    ASSERT_EQ(STATUS_OK, AParcel_appendFrom(from.get(), to.get(), 4, 8));
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(to.get(), 0));
    int fd = -1;
    int32_t v = 0;
    ASSERT_EQ(STATUS_OK, AParcel_readParcelFileDescriptor(to.get(), &fd));
    ASSERT_EQ(STATUS_OK, AParcel_readInt32(to.get(), &v));
    EXPECT_TRUE(isOpen(fd));
    EXPECT_EQ(22, v);
    close(fd);
}

TEST(ParcelObjects, UnmarshalReplacesContent) {
    ScopedAParcel p = newParcel();
    // The earlier content is an object on purpose: afterwards the size, the position and the int
    // read must come from the new bytes alone.
    ASSERT_EQ(STATUS_OK, AParcel_writeParcelFileDescriptor(p.get(), devNull()));
    const uint8_t bytes[] = {1, 0, 0, 0};
    ASSERT_EQ(STATUS_OK, AParcel_unmarshal(p.get(), bytes, sizeof bytes));
    EXPECT_EQ(4, AParcel_getDataSize(p.get()));
    EXPECT_EQ(0, AParcel_getDataPosition(p.get()));
    int32_t v = 0;
    ASSERT_EQ(STATUS_OK, AParcel_readInt32(p.get(), &v));
    EXPECT_EQ(1, v);
}

// The object table a peer declares is checked before the parcel takes it.
TEST(ParcelAdopt, RefusesInvalidTablesAndReleasesTheirDescriptors) {
    using binder_host::ParcelObject;
    using namespace binder_host::wire;
    // Makes 12 bytes of zeros with the tag in the middle word, so an entry at offset 4 fits with
    // data on both sides of it.
    auto tagged = [](uint32_t tag) {
        std::vector<uint8_t> bytes(12, 0);
        std::memcpy(bytes.data() + 4, &tag, 4);  // tests run on little-endian hosts and qemu
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t offset;
        ParcelObject::Kind kind;
        bool valid;
    };
    // Each refused case departs from the valid one in a single field. Offset 5 is not a multiple
    // of four, offset 12 equals the size and leaves no room for an item, and the others have a
    // word at offset 4 that does not match the kind of the entry.
    const Case cases[] = {
            {"valid", tagged(kTagFd), 4, ParcelObject::Kind::kFd, true},
            {"wrong tag", tagged(kTagBinder), 4, ParcelObject::Kind::kFd, false},
            {"misaligned", tagged(kTagFd), 5, ParcelObject::Kind::kFd, false},
            {"past the end", tagged(kTagFd), 12, ParcelObject::Kind::kFd, false},
            {"no tag", tagged(0), 4, ParcelObject::Kind::kFd, false},
    };
    devNull();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = openFdCount();
        ParcelObject object;
        object.offset = c.offset;
        object.kind = c.kind;
        // adoptParcel takes over this descriptor whether it accepts the table or not, so the test
        // never closes it. The count at the end of the loop would be one too high if a refused
        // table kept it open.
        object.fd = dup(devNull());
        ScopedAParcel parcel = newParcel();
        EXPECT_EQ(c.valid ? STATUS_OK : STATUS_BAD_VALUE,
                  binder_host::adoptParcel(parcel.get(), c.bytes, {object}));
        EXPECT_EQ(c.valid ? 12 : 0, AParcel_getDataSize(parcel.get()));
        if (c.valid) {
            ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), 4));
            int fd = -1;
            ASSERT_EQ(STATUS_OK, AParcel_readParcelFileDescriptor(parcel.get(), &fd));
            close(fd);
            // The parcel lives until the end of the loop body, after the count is compared, so its
            // own descriptor must be released here.
            AParcel_reset(parcel.get());
        }
        EXPECT_EQ(before, openFdCount());
    }
}

TEST(ParcelAdopt, RefusesOverlappingEntries) {
    using binder_host::ParcelObject;
    using namespace binder_host::wire;
    std::vector<uint8_t> bytes(8, 0);
    std::memcpy(bytes.data(), &kTagFd, 4);
    ParcelObject a;
    a.kind = ParcelObject::Kind::kFd;
    a.fd = dup(devNull());
    // Copies the offset and kind, but also the descriptor number. Without the separate duplicate
    // on the next line, both entries would name one descriptor and releasing the table would close
    // it twice.
    ParcelObject b = a;
    b.fd = dup(devNull());  // same offset twice
    ScopedAParcel parcel = newParcel();
    EXPECT_EQ(STATUS_BAD_VALUE, binder_host::adoptParcel(parcel.get(), bytes, {a, b}));
    // The call gets copies of the entries, so the numbers are still here to look at. They are
    // checked right away because a later open could reuse a closed number and make it look open.
    EXPECT_FALSE(isOpen(a.fd));
    EXPECT_FALSE(isOpen(b.fd));
}

}  // namespace
