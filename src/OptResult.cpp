/*
 * Moves a result code and its message through a parcel as one framed record. Reading and writing
 * both begin the frame, handle code and then message, and finish the frame, so the field order
 * must stay the same in both.
 */
#include <aidl/vendor/tavix/hardware/audioremote/OptResult.h>

#include <android/binder_parcel_utils.h>

#include "record_frame.h"

namespace aidl {
namespace vendor {
namespace tavix {
namespace hardware {
namespace audioremote {

const char* OptResult::descriptor = "vendor.tavix.hardware.audioremote.OptResult";

binder_status_t OptResult::readFromParcel(const AParcel* parcel) {
    internal::FrameReader frame(parcel);
    binder_status_t status = frame.begin();
    if (status != STATUS_OK) return status;

    // With no room left in the frame, reading stops early and the fields not yet read keep their
    // earlier values.
    if (!frame.hasRoom()) return frame.finish();
    status = AParcel_readInt32(parcel, &code);
    if (status != STATUS_OK) return status;

    if (!frame.hasRoom()) return frame.finish();
    status = AParcel_readString(parcel, &message, ::ndk::AParcel_stdStringAllocator);
    if (status != STATUS_OK) return status;

    return frame.finish();
}

binder_status_t OptResult::writeToParcel(AParcel* parcel) const {
    internal::FrameWriter frame(parcel);
    binder_status_t status = frame.begin();
    if (status != STATUS_OK) return status;

    status = AParcel_writeInt32(parcel, code);
    if (status != STATUS_OK) return status;

    // Checked before the cast because the length travels as an int32. By then code is already in
    // the parcel.
    if (message.size() > static_cast<size_t>(INT32_MAX)) return STATUS_BAD_VALUE;
    status = AParcel_writeString(parcel, message.data(), static_cast<int32_t>(message.size()));
    if (status != STATUS_OK) return status;

    return frame.finish();
}

}  // namespace audioremote
}  // namespace hardware
}  // namespace tavix
}  // namespace vendor
}  // namespace aidl
