// Fuzz target: arbitrary bytes in a parcel, read by every platform reader in
// an order that the input chooses, mixed with position moves, writes over the
// data, appends and marshalling (input format in fuzz_formats.h).
//
// Besides finding crashes, leaks and sanitizer reports, it holds every C
// reader to the platform's promise: a failed read leaves the position where
// it was; a successful one moves it forward over exactly the padded item it
// read, never past the data; strings read are valid UTF-8.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_status.h>

#include "fuzz_formats.h"
#include "fuzz_objects.h"
#include "fuzz_support.h"
#include "base/utf8.h"

namespace {

using namespace fuzz::parcel_format;

// Writes and appends stay this close to the data, so that an input cannot
// make the harness ask for gigabytes (a legitimate, if odd, request).
constexpr int64_t kWriteSlack = 4096;

// Rounds up to the next multiple of four: 5 becomes 8, while 8 stays 8. The sum is done in 64
// bits, but the result is narrowed, so callers must pass lengths whose rounded value fits an
// int32_t.
constexpr int32_t padded(int64_t n) { return static_cast<int32_t>((n + 3) & ~int64_t{3}); }

// Runs one opcode per call to step() against a borrowed parcel, taking operands from the same
// program stream that supplied the opcode. State carries over between steps: the parcel's position
// and data, the cached binder and the second parcel all depend on what ran before.
class Run {
  public:
    Run(AParcel* parcel, fuzz::Input* program) : mParcel(parcel), mProgram(program) {}

    void step(Op op);

  private:
    int32_t position() const { return AParcel_getDataPosition(mParcel); }
    int32_t size() const { return AParcel_getDataSize(mParcel); }
    // A position may lie far beyond the data, because kSetPosition accepts any non-negative
    // target. The sum is 64-bit, so a size near INT32_MAX cannot wrap. Steps that write or append
    // ask this first and do nothing when it is false.
    bool nearData(const AParcel* parcel) const {
        return AParcel_getDataPosition(parcel) <= AParcel_getDataSize(parcel) + kWriteSlack;
    }

    // A C reader's result against the position before it and the width that
    // a success must have consumed (0: any forward move).
    void checkRead(int32_t before, binder_status_t status, int32_t width) const {
        // The caller must have sampled the earlier position before the read; this one is sampled
        // afterwards. The width is looked at on success only, so callers may pass any width along
        // with a failed status.
        const int32_t after = position();
        if (status != STATUS_OK) {
            FUZZ_CHECK(after == before);
            return;
        }
        // Strict, because even a null or empty item occupies its four-byte length or marker.
        FUZZ_CHECK(after > before);
        FUZZ_CHECK(after <= size());
        if (width > 0) FUZZ_CHECK(after - before == width);
    }

    template <typename T, typename Read>
    void scalar(Read read) {
        const int32_t before = position();
        T value{};
        // Types narrower than four bytes still fill a whole word, so bool, int8_t and char16_t
        // must consume 4 bytes, and int64_t and double 8.
        checkRead(before, read(mParcel, &value), padded(sizeof(T) < 4 ? 4 : sizeof(T)));
    }

    // Arrays with the library's allocator: a success consumed the count and
    // exactly the elements it reports.
    template <typename T, typename Read>
    void array(Read read) {
        const int32_t before = position();
        std::vector<T> values;
        const binder_status_t status = read(mParcel, &values, ndk::AParcel_stdVectorAllocator<T>);
        // The width comes from the element count the allocator produced. Three int8_t elements
        // give 4 + 3 = 7, padded to 8; three int32_t give 4 + 12 = 16. The vector's size is
        // trusted for this on success only.
        checkRead(before, status,
                  status == STATUS_OK ? padded(4 + static_cast<int64_t>(values.size()) * sizeof(T))
                                      : 0);
    }
    template <typename T, typename Read>
    void nullableArray(Read read) {
        const int32_t before = position();
        std::optional<std::vector<T>> values;
        const binder_status_t status =
                read(mParcel, &values, ndk::AParcel_nullableStdVectorAllocator<T>);
        // A null array is just its length word, so 4 stands unless the optional holds a vector. An
        // empty but present vector also comes to 4.
        int32_t width = 4;
        if (status == STATUS_OK && values) {
            width = padded(4 + static_cast<int64_t>(values->size()) * sizeof(T));
        }
        checkRead(before, status, status == STATUS_OK ? width : 0);
    }

    void string() {
        const int32_t before = position();
        std::string text;
        const binder_status_t status = ndk::AParcel_readString(mParcel, &text);
        // The item is a length word, the UTF-8 bytes and a terminating NUL, padded together: "abc"
        // takes 4 + 3 + 1 = 8 bytes and "abcd" takes 9, padded to 12.
        checkRead(before, status, status == STATUS_OK ? padded(4 + text.size() + 1) : 0);
        if (status == STATUS_OK) FUZZ_CHECK(binder_host::isValidUtf8(text.data(), text.size()));
    }
    void nullableString() {
        const int32_t before = position();
        std::optional<std::string> text;
        const binder_status_t status = ndk::AParcel_readString(mParcel, &text);
        // A null string has no bytes or terminator, so it takes 4, whereas an empty one takes 4 +
        // 0 + 1, padded to 8.
        const int32_t width = text ? padded(4 + text->size() + 1) : 4;
        checkRead(before, status, status == STATUS_OK ? width : 0);
        if (status == STATUS_OK && text) {
            FUZZ_CHECK(binder_host::isValidUtf8(text->data(), text->size()));
        }
    }

    // Created on first use and then reused, so several writes in one run put the same binder in
    // the parcel. The returned pointer is borrowed; mLocal keeps the reference.
    AIBinder* localBinder() {
        if (mLocal.get() == nullptr) mLocal.set(fuzz::echo::make());
        return mLocal.get();
    }

    // Also created on demand and kept for the whole run, so successive kAppendOther steps pile up
    // in one destination. The caller must not delete it.
    AParcel* other() {
        if (mOther.get() == nullptr) mOther.set(AParcel_create());
        return mOther.get();
    }

    // Both raw pointers are borrowed and must outlive the Run; the two wrappers below own what
    // they hold and release it on destruction.
    AParcel* mParcel;
    fuzz::Input* mProgram;
    ndk::SpAIBinder mLocal;
    ndk::ScopedAParcel mOther;
};

// Allocator callbacks for the reads that must cope with an uncooperative caller. Returning false
// refuses the item; returning true with a null buffer claims to accept it while offering nowhere
// to store it. None of them uses its cookie, so callers pass nullptr.
bool refuseString(void*, int32_t, char**) { return false; }
bool noStringBuffer(void*, int32_t, char** buffer) {
    *buffer = nullptr;
    return true;
}
bool refuseBytes(void*, int32_t, int8_t**) { return false; }
bool noByteBuffer(void*, int32_t, int8_t** buffer) {
    *buffer = nullptr;
    return true;
}

void Run::step(Op op) {
    switch (op) {
        case kReadInt32:
            return scalar<int32_t>(AParcel_readInt32);
        case kReadUint32:
            return scalar<uint32_t>(AParcel_readUint32);
        case kReadInt64:
            return scalar<int64_t>(AParcel_readInt64);
        case kReadUint64:
            return scalar<uint64_t>(AParcel_readUint64);
        case kReadFloat:
            return scalar<float>(AParcel_readFloat);
        case kReadDouble:
            return scalar<double>(AParcel_readDouble);
        case kReadBool:
            return scalar<bool>(AParcel_readBool);
        case kReadChar:
            return scalar<char16_t>(AParcel_readChar);
        case kReadByte:
            return scalar<int8_t>(AParcel_readByte);
        case kReadString:
            return string();
        case kReadNullableString:
            return nullableString();
        case kReadStringRefused: {
            // A refusing allocator fails every string, the null one included.
            const int32_t before = position();
            const binder_status_t status = AParcel_readString(mParcel, nullptr, refuseString);
            FUZZ_CHECK(status != STATUS_OK);
            return checkRead(before, status, 0);
        }
        case kReadStringNoBuffer: {
            // Accepting without a buffer is fine for a null string only.
            const int32_t before = position();
            const binder_status_t status = AParcel_readString(mParcel, nullptr, noStringBuffer);
            // Success here means a null string, which is the length word alone, hence exactly 4
            // bytes.
            return checkRead(before, status, status == STATUS_OK ? 4 : 0);
        }
        case kReadByteArray:
            return array<int8_t>(AParcel_readByteArray);
        case kReadInt32Array:
            return array<int32_t>(AParcel_readInt32Array);
        case kReadUint32Array:
            return array<uint32_t>(AParcel_readUint32Array);
        case kReadInt64Array:
            return array<int64_t>(AParcel_readInt64Array);
        case kReadUint64Array:
            return array<uint64_t>(AParcel_readUint64Array);
        case kReadFloatArray:
            return array<float>(AParcel_readFloatArray);
        case kReadDoubleArray:
            return array<double>(AParcel_readDoubleArray);
        case kReadCharArray:
            return array<char16_t>(AParcel_readCharArray);
        case kReadNullableByteArray:
            return nullableArray<int8_t>(AParcel_readByteArray);
        case kReadNullableInt32Array:
            return nullableArray<int32_t>(AParcel_readInt32Array);
        case kReadArrayRefused: {
            const int32_t before = position();
            const binder_status_t status = AParcel_readByteArray(mParcel, nullptr, refuseBytes);
            FUZZ_CHECK(status != STATUS_OK);
            return checkRead(before, status, 0);
        }
        case kReadArrayNoBuffer: {
            // Without a buffer only the null and the empty array can be read.
            const int32_t before = position();
            const binder_status_t status = AParcel_readByteArray(mParcel, nullptr, noByteBuffer);
            // Null and empty arrays differ in the count they store, but neither has element bytes,
            // so both consume 4.
            return checkRead(before, status, status == STATUS_OK ? 4 : 0);
        }
        case kReadBinder: {
            const int32_t before = position();
            AIBinder* binder = nullptr;
            const binder_status_t status = AParcel_readStrongBinder(mParcel, &binder);
            checkRead(before, status, 4);
            if (status != STATUS_OK) FUZZ_CHECK(binder == nullptr);
            // A successful read hands over a strong reference that must be dropped here or the
            // binder would leak. A null binder is a valid result and has nothing to release.
            if (binder != nullptr) AIBinder_decStrong(binder);
            return;
        }
        case kReadFd: {
            const int32_t before = position();
            int fd = -1;
            const binder_status_t status = AParcel_readParcelFileDescriptor(mParcel, &fd);
            checkRead(before, status, 4);
            // The out value must keep its initial -1 on failure; anything else could be a
            // descriptor that nobody closes. On success the caller owns the descriptor and closes
            // it below.
            if (status != STATUS_OK) FUZZ_CHECK(fd == -1);
            if (fd >= 0) ::close(fd);
            return;
        }
        case kReadStatusHeader: {
            const int32_t before = position();
            AStatus* status = nullptr;
            const binder_status_t result = AParcel_readStatusHeader(mParcel, &status);
            // Width 0, since the header's length varies with its contents; only forward movement
            // within the data is required.
            checkRead(before, result, 0);
            if (result != STATUS_OK) {
                FUZZ_CHECK(status == nullptr);
                return;
            }
            // A header carries a call outcome, never a transport failure.
            FUZZ_CHECK(status != nullptr);
            FUZZ_CHECK(AStatus_getExceptionCode(status) != EX_TRANSACTION_FAILED);
            FUZZ_CHECK(AStatus_getStatus(status) == STATUS_OK);
            // The status object belongs to the caller after a successful read, so it is freed once
            // inspected.
            AStatus_delete(status);
            return;
        }
        case kReadStringVector: {
            // For the vector readers the result is dropped and no position is compared. Success
            // and failure are both acceptable, and the local vector frees whatever elements were
            // stored.
            std::vector<std::string> values;
            (void)ndk::AParcel_readVector(mParcel, &values);
            return;
        }
        case kReadNullableStringVector: {
            std::vector<std::optional<std::string>> values;
            (void)ndk::AParcel_readVector(mParcel, &values);
            return;
        }
        case kReadFdVector: {
            // The elements own their descriptors, so those stored are closed when the vector goes
            // out of scope, even if the read failed partway.
            std::vector<ndk::ScopedFileDescriptor> values;
            (void)ndk::AParcel_readVector(mParcel, &values);
            return;
        }
        case kReadBinderVector: {
            std::vector<ndk::SpAIBinder> values;
            (void)ndk::AParcel_readVector(mParcel, &values);
            return;
        }
        case kReadBoolVector: {
            std::vector<bool> values;
            (void)ndk::AParcel_readVector(mParcel, &values);
            return;
        }
        case kReadRequiredBinder: {
            ndk::SpAIBinder binder;
            if (ndk::AParcel_readRequiredStrongBinder(mParcel, &binder) == STATUS_OK) {
                // The plain reader above accepts null, but this variant must turn it into an
                // error, so success guarantees a usable binder.
                FUZZ_CHECK(binder.get() != nullptr);
            }
            return;
        }
        case kReadRequiredFd: {
            ndk::ScopedFileDescriptor fd;
            if (ndk::AParcel_readRequiredParcelFileDescriptor(mParcel, &fd) == STATUS_OK) {
                FUZZ_CHECK(fd.get() >= 0);
            }
            return;
        }
        case kSetPosition: {
            const int32_t before = position();
            // Operands with the top bit set become negative: 0xffffffff is -1 and must be rejected
            // without moving. Any other value is accepted, even one past the end of the data.
            const int32_t target = static_cast<int32_t>(mProgram->u32());
            const binder_status_t status = AParcel_setDataPosition(mParcel, target);
            if (target < 0) {
                FUZZ_CHECK(status == STATUS_BAD_VALUE);
                FUZZ_CHECK(position() == before);
            } else {
                FUZZ_CHECK(status == STATUS_OK);
                FUZZ_CHECK(position() == target);
            }
            return;
        }
        case kSkip: {
            // Moves 0 to 63 bytes ahead, often to an unaligned offset. The addition is 64-bit
            // because the position may already be near INT32_MAX; a target above that is skipped.
            const int64_t target = static_cast<int64_t>(position()) + mProgram->u32() % 64;
            if (target <= INT32_MAX) AParcel_setDataPosition(mParcel, static_cast<int32_t>(target));
            return;
        }
        case kRewind:
            AParcel_setDataPosition(mParcel, 0);
            return;
        case kWriteInt32: {
            // The operand is taken before the distance check, so the program stream advances
            // equally whether or not the write happens, and later opcodes keep their meaning.
            const uint32_t value = mProgram->u32();
            if (!nearData(mParcel)) return;
            const int32_t before = position();
            FUZZ_CHECK(AParcel_writeInt32(mParcel, static_cast<int32_t>(value)) == STATUS_OK);
            FUZZ_CHECK(position() == before + 4);
            // Not an equality: a write in the middle of the data overwrites four bytes and leaves
            // the size alone, while one at the end extends it.
            FUZZ_CHECK(size() >= position());
            return;
        }
        case kWriteString: {
            const uint32_t value = mProgram->u32();
            if (!nearData(mParcel)) return;
            char text[4];
            // The four raw bytes have no terminator, so the length is passed explicitly. They may
            // contain NULs or malformed sequences.
            std::memcpy(text, &value, sizeof text);
            const int32_t before = position();
            const int32_t sizeBefore = size();
            const binder_status_t status = AParcel_writeString(mParcel, text, 4);
            if (binder_host::isValidUtf8(text, 4)) {
                FUZZ_CHECK(status == STATUS_OK);
                // Length word, four bytes and a NUL make 9, padded to 12.
                FUZZ_CHECK(position() == before + 12);
            } else {
                // Refused with nothing written.
                FUZZ_CHECK(status == STATUS_BAD_VALUE);
                FUZZ_CHECK(position() == before);
                FUZZ_CHECK(size() == sizeBefore);
            }
            return;
        }
        case kWriteBinder:
            if (!nearData(mParcel)) return;
            FUZZ_CHECK(AParcel_writeStrongBinder(mParcel, localBinder()) == STATUS_OK);
            return;
        case kWriteFd: {
            if (!nearData(mParcel)) return;
            // A failure to open is an environment problem, not a parcel one, so the step is
            // skipped. The parcel does not take ownership of the descriptor, which is why it is
            // closed here after the write.
            const int fd = fuzz::openNull();
            if (fd < 0) return;
            FUZZ_CHECK(AParcel_writeParcelFileDescriptor(mParcel, fd) == STATUS_OK);
            ::close(fd);
            return;
        }
        case kAppendSelf:
        case kAppendOther: {
            const uint32_t arg = mProgram->u32();
            // The low half of the operand is the start and the high half the length, so 0x00080004
            // copies 8 bytes from offset 4. Neither can be negative or exceed 65535.
            const int32_t start = static_cast<int32_t>(arg & 0xffff);
            const int32_t length = static_cast<int32_t>(arg >> 16);
            AParcel* to = op == kAppendSelf ? mParcel : other();
            // The destination is what grows, so its position is checked, not the source's. For
            // kAppendSelf the two are the same parcel.
            if (!nearData(to)) return;
            const int32_t destination = AParcel_getDataPosition(to);
            const binder_status_t status = AParcel_appendFrom(mParcel, to, start, length);
            // A failure is legitimate, for example when the range runs past the source. A success
            // must advance the destination by exactly the requested length.
            if (status == STATUS_OK) {
                FUZZ_CHECK(AParcel_getDataPosition(to) == destination + length);
                FUZZ_CHECK(AParcel_getDataSize(to) >= destination + length);
            }
            if (op == kAppendOther) {
                // Read what arrived, as a receiver would.
                AParcel_setDataPosition(to, destination);
                std::vector<ndk::SpAIBinder> binders;
                (void)ndk::AParcel_readVector(to, &binders);
                // Puts the position back at the end after the trial read, which may have stopped
                // anywhere, so the next append adds to the data instead of overwriting it.
                AParcel_setDataPosition(to, AParcel_getDataSize(to));
            }
            return;
        }
        case kMarshal: {
            const uint32_t arg = mProgram->u32();
            const size_t start = arg & 0xffff;
            const size_t length = arg >> 16;
            // Sized to exactly the requested length, so a sanitizer build would catch a single
            // byte written too far.
            std::vector<uint8_t> buffer(length);
            const binder_status_t status =
                    AParcel_marshal(mParcel, buffer.data(), start, length);
            // The order matters: a parcel holding objects is refused whatever the range, so that
            // case comes before the bounds. With 10 plain bytes, start 4 and length 6 succeeds
            // while length 7 is a bad value. The sum is at most 131070 and cannot overflow.
            if (!mParcel->objects.empty()) {
                FUZZ_CHECK(status == STATUS_INVALID_OPERATION);
            } else if (start + length > static_cast<size_t>(size())) {
                FUZZ_CHECK(status == STATUS_BAD_VALUE);
            } else {
                FUZZ_CHECK(status == STATUS_OK);
                // The zero-length test comes first because an empty vector's data() may be null,
                // which memcmp must not be given.
                FUZZ_CHECK(length == 0 ||
                           std::memcmp(buffer.data(), mParcel->data.data() + start, length) == 0);
            }
            return;
        }
        // The driver reduces each opcode byte modulo kOpCount, so this value does not arrive from
        // there.
        case kOpCount:
            return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Declared first, so it is destroyed last, after the parcel, the Run and everything they own
    // have been released.
    const fuzz::DescriptorGuard guard;
    fuzz::Input input(data, size);
    const uint8_t flags = input.u8();
    // The input is a flags byte, a length byte, up to 255 program bytes and then the parcel
    // contents. These reads consume one stream, so their order defines the format.
    const std::vector<uint8_t> programBytes = input.take(input.u8());
    std::vector<uint8_t> bytes = input.rest();

    ndk::ScopedAParcel parcel(AParcel_create());
    if (flags & kObjects) {
        FUZZ_CHECK(fuzz::fillParcel(parcel.get(), std::move(bytes), true,
                                    [] { return fuzz::echo::make(); }) == STATUS_OK);
    } else {
        // Without the flag the bytes become plain data as they stand, with no objects, and the
        // size must match exactly.
        FUZZ_CHECK(AParcel_unmarshal(parcel.get(), bytes.data(), bytes.size()) == STATUS_OK);
        FUZZ_CHECK(AParcel_getDataSize(parcel.get()) == static_cast<int32_t>(bytes.size()));
    }

    // Operands and opcodes share this stream, so a step that takes an operand shortens what is
    // left for later opcodes. The loop ends when the stream is used up.
    fuzz::Input program(programBytes.data(), programBytes.size());
    Run run(parcel.get(), &program);
    while (program.left() > 0) run.step(static_cast<Op>(program.u8() % kOpCount));
    return 0;
}
