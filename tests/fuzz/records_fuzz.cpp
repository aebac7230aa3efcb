// Fuzz target: the records of the package (OptResult, InfoData) and the
// platform's NativeHandle read from arbitrary bytes, with descriptors in the
// parcel when the input asks, through their own readers and through
// ndk::AParcel_readData (input format in fuzz_formats.h).
//
// A record that reads OK must also survive a round trip: written again it
// writes without error, reads back equal, and writing the copy gives the same
// bytes. A frame reader that succeeds ends exactly at the frame's end.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <aidl/android/hardware/common/NativeHandle.h>
#include <aidl/vendor/tavix/hardware/audioremote/InfoData.h>
#include <aidl/vendor/tavix/hardware/audioremote/OptResult.h>
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>

#include "fuzz_formats.h"
#include "fuzz_support.h"

namespace {

using ::aidl::android::hardware::common::NativeHandle;
using ::aidl::vendor::tavix::hardware::audioremote::InfoData;
using ::aidl::vendor::tavix::hardware::audioremote::OptResult;
using namespace fuzz::records_format;

// --- equality across a round trip ------------------------------------------------------
// Descriptors cannot compare by number (every read makes new ones); both
// sides must hold as many, all open.

bool same(const OptResult& a, const OptResult& b) { return a == b; }

bool same(const NativeHandle& a, const NativeHandle& b) {
    if (a.ints != b.ints || a.fds.size() != b.fds.size()) return false;
    for (size_t i = 0; i < a.fds.size(); ++i) {
        if (a.fds[i].get() < 0 || b.fds[i].get() < 0) return false;
    }
    return true;
}

bool same(const InfoData& a, const InfoData& b) {
    return a.tag == b.tag && a.value == b.value && a.buffer == b.buffer && same(a.handle, b.handle);
}

template <typename T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
    }
    return true;
}

// --- records that already hold values ----------------------------------------------------
// Readers work in place; a prefilled record shows what a read leaves alone,
// and one with a descriptor shows that a handle read closes what it replaces.

void prefill(OptResult* r) {
    r->code = 99;
    r->message = "prefilled";
}
void prefill(NativeHandle* h) {
    h->fds.emplace_back(fuzz::openNull());
    h->ints = {1, 2};
}
void prefill(InfoData* d) {
    d->tag = "prefilled";
    d->value = 5;
    prefill(&d->handle);
    d->buffer = {9, 8, 7};
}
template <typename T>
void prefill(std::vector<T>* v) {
    v->resize(1);
    prefill(&v->front());
}

// --- the two ways in and out ---------------------------------------------------------------

struct Frame {
    template <typename T>
    static binder_status_t read(const AParcel* p, T* v) {
        return v->readFromParcel(p);
    }
    template <typename T>
    static binder_status_t write(AParcel* p, const T& v) {
        return v.writeToParcel(p);
    }
    static constexpr bool kIsFrame = true;
};

struct Data {
    template <typename T>
    static binder_status_t read(const AParcel* p, T* v) {
        return ndk::AParcel_readData(p, v);
    }
    template <typename T>
    static binder_status_t write(AParcel* p, const T& v) {
        return ndk::AParcel_writeData(p, v);
    }
    static constexpr bool kIsFrame = false;
};

template <typename T, typename Way>
void roundTrip(const T& record) {
    ndk::ScopedAParcel written(AParcel_create());
    FUZZ_CHECK(Way::write(written.get(), record) == STATUS_OK);
    const int32_t end = AParcel_getDataPosition(written.get());
    FUZZ_CHECK(end == AParcel_getDataSize(written.get()));

    AParcel_setDataPosition(written.get(), 0);
    T back;
    FUZZ_CHECK(Way::read(written.get(), &back) == STATUS_OK);
    FUZZ_CHECK(AParcel_getDataPosition(written.get()) == end);
    FUZZ_CHECK(same(record, back));

    ndk::ScopedAParcel again(AParcel_create());
    FUZZ_CHECK(Way::write(again.get(), back) == STATUS_OK);
    FUZZ_CHECK(fuzz::bytesOf(again.get()) == fuzz::bytesOf(written.get()));
}

// Reads one record at the position; true when it read OK.
template <typename T, typename Way>
bool readOne(const AParcel* parcel, bool prefilled) {
    T record;
    if (prefilled) prefill(&record);
    const int32_t start = AParcel_getDataPosition(parcel);
    if (Way::read(parcel, &record) != STATUS_OK) return false;
    if (Way::kIsFrame) {
        // The size item was read, so it is in the data.
        const int32_t frameSize =
                static_cast<int32_t>(fuzz::load32(parcel->data.data() + start));
        FUZZ_CHECK(AParcel_getDataPosition(parcel) == start + frameSize);
    }
    roundTrip<T, Way>(record);
    return true;
}

bool readOne(Reader reader, const AParcel* parcel, bool prefilled) {
    switch (reader) {
        case kOptResult:
            return readOne<OptResult, Frame>(parcel, prefilled);
        case kInfoData:
            return readOne<InfoData, Frame>(parcel, prefilled);
        case kOptResultData:
            return readOne<OptResult, Data>(parcel, prefilled);
        case kInfoDataData:
            return readOne<InfoData, Data>(parcel, prefilled);
        case kNativeHandle:
            return readOne<NativeHandle, Frame>(parcel, prefilled);
        case kOptResultVector:
            return readOne<std::vector<OptResult>, Data>(parcel, prefilled);
        case kInfoDataVector:
            return readOne<std::vector<InfoData>, Data>(parcel, prefilled);
        case kNativeHandleData:
            return readOne<NativeHandle, Data>(parcel, prefilled);
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::DescriptorGuard guard;
    fuzz::Input input(data, size);
    const uint8_t flags = input.u8();
    const Reader reader = static_cast<Reader>(flags & kReaderMask);

    ndk::ScopedAParcel parcel(AParcel_create());
    FUZZ_CHECK(fuzz::fillParcel(parcel.get(), input.rest(), (flags & kObjects) != 0, nullptr) ==
               STATUS_OK);
    if (readOne(reader, parcel.get(), (flags & kPrefilled) != 0) && (flags & kTwice)) {
        readOne(reader, parcel.get(), (flags & kPrefilled) != 0);
    }
    return 0;
}
