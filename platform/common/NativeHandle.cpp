#include <aidl/android/hardware/common/NativeHandle.h>

#include <android/binder_parcel_utils.h>

namespace aidl {
namespace android {
namespace hardware {
namespace common {

const char* NativeHandle::descriptor = "android.hardware.common.NativeHandle";

binder_status_t NativeHandle::readFromParcel(const AParcel* parcel) {
    const int32_t start = AParcel_getDataPosition(parcel);
    int32_t size = 0;
    binder_status_t status = AParcel_readInt32(parcel, &size);
    if (status != STATUS_OK) return status;
    // Checked so that start + size below cannot overflow.
    if (size < 4 || start > INT32_MAX - size) return STATUS_BAD_VALUE;
    auto hasRoom = [&] { return AParcel_getDataPosition(parcel) - start < size; };

    if (hasRoom()) {
        // Read into a fresh vector so that a failure half-way closes only
        // the descriptors it received and leaves `fds` whole.
        std::vector<::ndk::ScopedFileDescriptor> received;
        status = ::ndk::AParcel_readVector(parcel, &received);
        if (status != STATUS_OK) return status;
        fds.swap(received);  // the old descriptors close with `received`
    }
    if (hasRoom()) {
        status = ::ndk::AParcel_readVector(parcel, &ints);
        if (status != STATUS_OK) return status;
    }
    return AParcel_setDataPosition(parcel, start + size);
}

binder_status_t NativeHandle::writeToParcel(AParcel* parcel) const {
    const int32_t start = AParcel_getDataPosition(parcel);
    binder_status_t status = AParcel_writeInt32(parcel, 0);
    if (status != STATUS_OK) return status;
    status = ::ndk::AParcel_writeVector(parcel, fds);
    if (status != STATUS_OK) return status;
    status = ::ndk::AParcel_writeVector(parcel, ints);
    if (status != STATUS_OK) return status;
    // The size patch is checked step by step like the fields.
    const int32_t end = AParcel_getDataPosition(parcel);
    status = AParcel_setDataPosition(parcel, start);
    if (status != STATUS_OK) return status;
    status = AParcel_writeInt32(parcel, end - start);
    if (status != STATUS_OK) return status;
    return AParcel_setDataPosition(parcel, end);
}

}  // namespace common
}  // namespace hardware
}  // namespace android
}  // namespace aidl
