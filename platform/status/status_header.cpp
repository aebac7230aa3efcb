// The status header that starts every reply (layout in docs/wire-format.md,
// "Status header"): int32 exception code; for any other code than EX_NONE the
// message as a string; for EX_SERVICE_SPECIFIC then the int32 error.
//
// Written on the public parcel and status functions only, so the header
// depends on nothing but the parcel's item encoding.
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstring>
#include <new>
#include <string>

namespace {

// The outcomes a callee can report. EX_HAS_REPLY_HEADER and
// EX_TRANSACTION_FAILED never travel: the first is not an outcome and the
// second is the caller's own view of a failed transport.
bool isCallOutcome(binder_exception_t exception) {
    switch (exception) {
        case EX_NONE:
        case EX_SECURITY:
        case EX_BAD_PARCELABLE:
        case EX_ILLEGAL_ARGUMENT:
        case EX_NULL_POINTER:
        case EX_ILLEGAL_STATE:
        case EX_NETWORK_MAIN_THREAD:
        case EX_UNSUPPORTED_OPERATION:
        case EX_SERVICE_SPECIFIC:
        case EX_PARCELABLE:
            return true;
        default:
            return false;
    }
}

// A null message reads as no message: both mean "nothing to say".
bool messageAllocator(void* stringData, int32_t length, char** buffer) {
    auto* message = static_cast<std::string*>(stringData);
    if (length == -1) {
        message->clear();
        return true;
    }
    if (length <= 0) return false;
    try {
        message->assign(static_cast<size_t>(length) - 1, '\0');
    } catch (const std::bad_alloc&) {
        return false;
    }
    *buffer = &(*message)[0];
    return true;
}

// Puts the position back where the header started and passes `status` on.
binder_status_t rewind(const AParcel* parcel, int32_t start, binder_status_t status) {
    AParcel_setDataPosition(parcel, start);
    return status;
}

}  // namespace

binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status) {
    // A null status is OK, as for ScopedAStatus.
    const binder_exception_t exception = AStatus_getExceptionCode(status);
    if (exception == EX_TRANSACTION_FAILED) return AStatus_getStatus(status);
    if (!isCallOutcome(exception)) return STATUS_BAD_VALUE;

    const int32_t start = AParcel_getDataPosition(parcel);
    binder_status_t result = AParcel_writeInt32(parcel, exception);
    if (result != STATUS_OK || exception == EX_NONE) return result;

    const char* message = AStatus_getMessage(status);
    const size_t length = std::strlen(message);
    if (length > static_cast<size_t>(INT32_MAX)) return rewind(parcel, start, STATUS_BAD_VALUE);
    result = AParcel_writeString(parcel, message, static_cast<int32_t>(length));
    if (result != STATUS_OK) return rewind(parcel, start, result);

    if (exception == EX_SERVICE_SPECIFIC) {
        result = AParcel_writeInt32(parcel, AStatus_getServiceSpecificError(status));
        if (result != STATUS_OK) return rewind(parcel, start, result);
    }
    return STATUS_OK;
}

binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status) {
    if (status == nullptr) return STATUS_UNEXPECTED_NULL;
    const int32_t start = AParcel_getDataPosition(parcel);

    int32_t exception = EX_NONE;
    binder_status_t result = AParcel_readInt32(parcel, &exception);
    if (result != STATUS_OK) return rewind(parcel, start, result);
    if (!isCallOutcome(exception)) return rewind(parcel, start, STATUS_BAD_VALUE);

    if (exception == EX_NONE) {
        *status = AStatus_newOk();
        return STATUS_OK;
    }

    std::string message;
    result = AParcel_readString(parcel, &message, messageAllocator);
    if (result != STATUS_OK) return rewind(parcel, start, result);

    if (exception == EX_SERVICE_SPECIFIC) {
        int32_t error = 0;
        result = AParcel_readInt32(parcel, &error);
        if (result != STATUS_OK) return rewind(parcel, start, result);
        *status = AStatus_fromServiceSpecificErrorWithMessage(error, message.c_str());
    } else {
        *status = AStatus_fromExceptionCodeWithMessage(exception, message.c_str());
    }
    return STATUS_OK;
}
