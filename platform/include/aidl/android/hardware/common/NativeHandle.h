// The platform record NativeHandle: a set of file descriptors and int32
// values, as carried by binder parcels.
//
// A handle owns its descriptors (each ndk::ScopedFileDescriptor closes its
// own when destroyed), so it is movable and not copyable.
//
// In a parcel a handle is one frame: an int32 size counting the bytes from
// the size item to the end of the frame, the descriptors as a vector of parcel
// file descriptors, then the ints as an int32 array. A reader reads only the
// fields that start inside the frame and then moves to the frame's end, so
// later fields of a longer frame are skipped.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>

namespace aidl {
namespace android {
namespace hardware {
namespace common {

class __attribute__((visibility("default"))) NativeHandle {
  public:
    std::vector<::ndk::ScopedFileDescriptor> fds;
    std::vector<int32_t> ints;

    NativeHandle() = default;
    NativeHandle(NativeHandle&&) = default;
    NativeHandle& operator=(NativeHandle&&) = default;
    NativeHandle(const NativeHandle&) = delete;
    NativeHandle& operator=(const NativeHandle&) = delete;
    ~NativeHandle() = default;

    // Reads one frame at the data position. Reading the descriptors replaces
    // `fds` (the old descriptors are closed) only once they are all read, so
    // a failure leaves `fds` as it was; a field the frame does not reach keeps
    // its value. Returns the first failing read's status, or STATUS_BAD_VALUE
    // for a size below 4 or one that would carry the end past INT32_MAX.
    binder_status_t readFromParcel(const AParcel* parcel);
    // Writes one frame at the data position; the parcel holds duplicates of
    // the descriptors. Every element of `fds` must hold a descriptor (an
    // empty one fails with STATUS_UNEXPECTED_NULL). On failure the parcel
    // holds what was written so far, with the size item left 0.
    binder_status_t writeToParcel(AParcel* parcel) const;

    static const char* descriptor;

    // Descriptors compare by number, then the ints.
    bool operator==(const NativeHandle& rhs) const {
        return std::tie(fds, ints) == std::tie(rhs.fds, rhs.ints);
    }
    bool operator!=(const NativeHandle& rhs) const { return !(*this == rhs); }
    bool operator<(const NativeHandle& rhs) const {
        return std::tie(fds, ints) < std::tie(rhs.fds, rhs.ints);
    }
};

}  // namespace common
}  // namespace hardware
}  // namespace android
}  // namespace aidl
