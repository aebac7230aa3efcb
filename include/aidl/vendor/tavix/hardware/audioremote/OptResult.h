// OptResult: the result record of every method of the package, a code and a
// text that the implementations choose and the library only carries.
//
// In a parcel it is one frame: an int32 size counting the bytes from the
// size item to the end of the frame, then `code` (int32) and `message`
// (string). As an argument, result or nested field it is preceded by the
// int32 marker 1 (ndk::AParcel_writeData / ndk::AParcel_readData, declared in
// <android/binder_parcel_utils.h>, which this header does not include), and a
// marker of 0 reads as STATUS_UNEXPECTED_NULL.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include <android/binder_parcel.h>
#include <android/binder_status.h>

namespace aidl {
namespace vendor {
namespace tavix {
namespace hardware {
namespace audioremote {

class __attribute__((visibility("default"))) OptResult {
  public:
    int32_t code = 0;
    std::string message;

    // Reads one frame at the data position into this record, in place: a
    // field that the frame does not reach keeps its value, and the position
    // ends at the frame's end. On failure the status of the first failing
    // read (STATUS_BAD_VALUE for a size below 4 or one that would carry the
    // end past INT32_MAX) is returned; fields read before it keep their new
    // values and the position stays where the failing read left it. A null
    // string for `message` fails the read.
    binder_status_t readFromParcel(const AParcel* parcel);
    // Writes one frame at the data position. On failure the parcel holds what
    // was written so far, with the size item left 0. A message longer than
    // INT32_MAX bytes fails with STATUS_BAD_VALUE.
    binder_status_t writeToParcel(AParcel* parcel) const;

    static const char* descriptor;

    bool operator==(const OptResult& rhs) const {
        return std::tie(code, message) == std::tie(rhs.code, rhs.message);
    }
    bool operator!=(const OptResult& rhs) const { return !(*this == rhs); }
};

}  // namespace audioremote
}  // namespace hardware
}  // namespace tavix
}  // namespace vendor
}  // namespace aidl
