// InfoData: the stream-buffer record of the package, a tag, a value, a
// native handle of file descriptors and int32 values, and a byte array.
//
// Ownership: the record owns the descriptors of its handle. Writing it into a
// parcel gives the parcel duplicates; destroying it closes them, so a
// descriptor stays open exactly as long as the record that holds it. The
// record is movable and not copyable.
//
// In a parcel it is one frame: an int32 size counting the bytes from the
// size item to the end of the frame, then `tag` (string), `value` (int32),
// the int32 marker 1 and the handle's own frame, and `buffer` (byte array).
// As an argument, result or nested field the frame is preceded by the int32
// marker 1 (ndk::AParcel_writeData / ndk::AParcel_readData).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <aidl/android/hardware/common/NativeHandle.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

namespace aidl {
namespace vendor {
namespace tavix {
namespace hardware {
namespace audioremote {

class __attribute__((visibility("default"))) InfoData {
  public:
    std::string tag;
    int32_t value = 0;
    ::aidl::android::hardware::common::NativeHandle handle;
    std::vector<int8_t> buffer;

    InfoData() = default;
    InfoData(InfoData&& other) noexcept = default;
    // Closes the descriptors held before, as destruction does.
    InfoData& operator=(InfoData&& other) noexcept;
    InfoData(const InfoData&) = delete;
    InfoData& operator=(const InfoData&) = delete;
    // Releases the members in reverse order: `buffer`, the handle's ints,
    // then the handle's descriptors from last to first. A failed close is
    // logged with syslog at LOG_ERR ("Could not close FD %d: %s") and the
    // others are still closed.
    ~InfoData();

    // Reads one frame at the data position into this record, in place: a
    // field that the frame does not reach keeps its value, and the position
    // ends at the frame's end. The room test comes before the handle's marker
    // only, so a handle that starts inside the frame is read whole. On
    // failure the status of the first failing read is returned
    // (STATUS_BAD_VALUE for a bad size, STATUS_UNEXPECTED_NULL for a handle
    // marker of 0); fields read before it keep their new values. A null
    // string for `tag` or a null array for `buffer` fails the read.
    binder_status_t readFromParcel(const AParcel* parcel);
    // Writes one frame at the data position. On failure the parcel holds what
    // was written so far, with the size item left 0. A tag or buffer longer
    // than INT32_MAX fails with STATUS_BAD_VALUE; an empty descriptor in the
    // handle fails as the handle's writer says.
    binder_status_t writeToParcel(AParcel* parcel) const;

    static const char* descriptor;

    // The handle compares by descriptor numbers, then its ints.
    bool operator==(const InfoData& rhs) const {
        return std::tie(tag, value, handle, buffer) ==
               std::tie(rhs.tag, rhs.value, rhs.handle, rhs.buffer);
    }
    bool operator!=(const InfoData& rhs) const { return !(*this == rhs); }
};

}  // namespace audioremote
}  // namespace hardware
}  // namespace tavix
}  // namespace vendor
}  // namespace aidl
