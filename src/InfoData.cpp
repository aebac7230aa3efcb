#include <aidl/vendor/tavix/hardware/audioremote/InfoData.h>

#include <errno.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <utility>

#include <android/binder_parcel_utils.h>

#include "record_frame.h"

namespace aidl {
namespace vendor {
namespace tavix {
namespace hardware {
namespace audioremote {

namespace {

// strerror_r comes in two forms: the GNU one returns the text (which need not
// be in `buffer`), the POSIX one returns 0 and fills `buffer`.
[[maybe_unused]] const char* errorText(int result, const char* buffer) {
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* errorText(const char* result, const char* /*buffer*/) { return result; }

// Closes here rather than in ScopedFileDescriptor so that a failed close is
// reported: it means the descriptor was not ours or was closed behind our
// back, which the owner needs to hear about. Last to first, each element left
// holding -1, then the storage goes.
void closeHandleFds(::aidl::android::hardware::common::NativeHandle& handle) noexcept {
    for (auto it = handle.fds.rbegin(); it != handle.fds.rend(); ++it) {
        const int fd = it->release();
        if (fd == -1) continue;
        if (close(fd) == 0) continue;
        // strerror_r, not strerror: records may be destroyed on several
        // threads at once.
        const int error = errno;
        char buffer[128];
        syslog(LOG_ERR, "Could not close FD %d: %s", fd,
               errorText(strerror_r(error, buffer, sizeof buffer), buffer));
    }
    std::vector<::ndk::ScopedFileDescriptor>().swap(handle.fds);
}

}  // namespace

const char* InfoData::descriptor = "vendor.tavix.hardware.audioremote.InfoData";

InfoData& InfoData::operator=(InfoData&& other) noexcept {
    if (this != &other) {
        closeHandleFds(handle);
        tag = std::move(other.tag);
        value = other.value;
        handle = std::move(other.handle);
        buffer = std::move(other.buffer);
    }
    return *this;
}

InfoData::~InfoData() {
    // Reverse declaration order, each member emptied before the next.
    std::vector<int8_t>().swap(buffer);
    std::vector<int32_t>().swap(handle.ints);
    closeHandleFds(handle);
    std::string().swap(tag);
}

binder_status_t InfoData::readFromParcel(const AParcel* parcel) {
    internal::FrameReader frame(parcel);
    binder_status_t status = frame.begin();
    if (status != STATUS_OK) return status;

    if (!frame.hasRoom()) return frame.finish();
    status = AParcel_readString(parcel, &tag, ::ndk::AParcel_stdStringAllocator);
    if (status != STATUS_OK) return status;

    if (!frame.hasRoom()) return frame.finish();
    status = AParcel_readInt32(parcel, &value);
    if (status != STATUS_OK) return status;

    if (!frame.hasRoom()) return frame.finish();
    int32_t marker = 0;
    status = AParcel_readInt32(parcel, &marker);
    if (status != STATUS_OK) return status;
    if (marker == 0) return STATUS_UNEXPECTED_NULL;
    status = handle.readFromParcel(parcel);
    if (status != STATUS_OK) return status;

    if (!frame.hasRoom()) return frame.finish();
    status = AParcel_readByteArray(parcel, &buffer, ::ndk::AParcel_stdVectorAllocator<int8_t>);
    if (status != STATUS_OK) return status;

    return frame.finish();
}

binder_status_t InfoData::writeToParcel(AParcel* parcel) const {
    internal::FrameWriter frame(parcel);
    binder_status_t status = frame.begin();
    if (status != STATUS_OK) return status;

    if (tag.size() > static_cast<size_t>(INT32_MAX)) return STATUS_BAD_VALUE;
    status = AParcel_writeString(parcel, tag.data(), static_cast<int32_t>(tag.size()));
    if (status != STATUS_OK) return status;

    status = AParcel_writeInt32(parcel, value);
    if (status != STATUS_OK) return status;

    status = AParcel_writeInt32(parcel, 1);
    if (status != STATUS_OK) return status;
    status = handle.writeToParcel(parcel);
    if (status != STATUS_OK) return status;

    // An empty buffer goes out as an array of length 0, never as null.
    if (buffer.size() > static_cast<size_t>(INT32_MAX)) return STATUS_BAD_VALUE;
    status = AParcel_writeByteArray(parcel, buffer.data(), static_cast<int32_t>(buffer.size()));
    if (status != STATUS_OK) return status;

    return frame.finish();
}

}  // namespace audioremote
}  // namespace hardware
}  // namespace tavix
}  // namespace vendor
}  // namespace aidl
