// Status codes and status objects of the binder runtime.
//
// Two levels of result exist. A `binder_status_t` is the result of a
// transport or parcel operation: STATUS_OK or a negative code. An `AStatus`
// is the outcome of a call as the callee reported it: OK, an exception (with
// an optional message and, for EX_SERVICE_SPECIFIC, a service-chosen int32),
// or a transport failure (EX_TRANSACTION_FAILED plus the binder_status_t that
// caused it). Every function here is thread-safe and never throws.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define BINDER_HOST_EXPORT __attribute__((visibility("default")))
#else
#define BINDER_HOST_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Values are fixed: peers and callers compare against the numbers.
// What each code tells a caller:
//   STATUS_OK                  success.
//   STATUS_UNKNOWN_ERROR       an unclassified failure; not retryable as is.
//   STATUS_NO_MEMORY           an allocation or an allocator callback failed.
//   STATUS_INVALID_OPERATION   the operation does not apply to this object.
//   STATUS_BAD_VALUE           an argument or a value read from a peer is invalid.
//   STATUS_BAD_TYPE            the data is not of the expected kind (wrong
//                              interface token, object where bytes were expected).
//   STATUS_NAME_NOT_FOUND      no such name, link or entry.
//   STATUS_PERMISSION_DENIED   the caller may not do this.
//   STATUS_NO_INIT             the runtime or object is not set up.
//   STATUS_ALREADY_EXISTS      the name or entry is taken.
//   STATUS_DEAD_OBJECT         the remote process is gone; reconnect to retry.
//   STATUS_FAILED_TRANSACTION  the transaction could not be delivered (too
//                              large, refused by a limit).
//   STATUS_BAD_INDEX           an index or size is out of range.
//   STATUS_NOT_ENOUGH_DATA     a read ran past the end of the data.
//   STATUS_WOULD_BLOCK         the operation would block.
//   STATUS_TIMED_OUT           the operation did not finish in time.
//   STATUS_UNKNOWN_TRANSACTION the object does not know the transaction code.
//   STATUS_FDS_NOT_ALLOWED     the parcel may not carry file descriptors.
//   STATUS_UNEXPECTED_NULL     a null value was read where one is required.
enum {
    STATUS_OK = 0,
    STATUS_UNKNOWN_ERROR = (-2147483647 - 1),
    STATUS_NO_MEMORY = -ENOMEM,
    STATUS_INVALID_OPERATION = -ENOSYS,
    STATUS_BAD_VALUE = -EINVAL,
    STATUS_BAD_TYPE = (STATUS_UNKNOWN_ERROR + 1),
    STATUS_NAME_NOT_FOUND = -ENOENT,
    STATUS_PERMISSION_DENIED = -EPERM,
    STATUS_NO_INIT = -ENODEV,
    STATUS_ALREADY_EXISTS = -EEXIST,
    STATUS_DEAD_OBJECT = -EPIPE,
    STATUS_FAILED_TRANSACTION = (STATUS_UNKNOWN_ERROR + 2),
    STATUS_BAD_INDEX = -EOVERFLOW,
    STATUS_NOT_ENOUGH_DATA = -ENODATA,
    STATUS_WOULD_BLOCK = -EWOULDBLOCK,
    STATUS_TIMED_OUT = -ETIMEDOUT,
    STATUS_UNKNOWN_TRANSACTION = -EBADMSG,
    STATUS_FDS_NOT_ALLOWED = (STATUS_UNKNOWN_ERROR + 7),
    STATUS_UNEXPECTED_NULL = (STATUS_UNKNOWN_ERROR + 8),
};
typedef int32_t binder_status_t;

enum {
    EX_NONE = 0,
    EX_SECURITY = -1,
    EX_BAD_PARCELABLE = -2,
    EX_ILLEGAL_ARGUMENT = -3,
    EX_NULL_POINTER = -4,
    EX_ILLEGAL_STATE = -5,
    EX_NETWORK_MAIN_THREAD = -6,
    EX_UNSUPPORTED_OPERATION = -7,
    EX_SERVICE_SPECIFIC = -8,
    EX_PARCELABLE = -9,
    // Internal to the wire; never the outcome of a call.
    EX_HAS_REPLY_HEADER = -128,
    // The call did not complete; AStatus_getStatus gives the transport code.
    EX_TRANSACTION_FAILED = -129,
};
typedef int32_t binder_exception_t;

// Opaque status object. Whoever receives one owns it and frees it with
// AStatus_delete.
typedef struct AStatus AStatus;

// An OK status.
BINDER_HOST_EXPORT AStatus* AStatus_newOk(void);
// An exception status; EX_NONE gives an OK status. The message is copied.
BINDER_HOST_EXPORT AStatus* AStatus_fromExceptionCode(binder_exception_t exception);
BINDER_HOST_EXPORT AStatus* AStatus_fromExceptionCodeWithMessage(binder_exception_t exception,
                                                                 const char* message);
// EX_SERVICE_SPECIFIC carrying `serviceSpecific`.
BINDER_HOST_EXPORT AStatus* AStatus_fromServiceSpecificError(int32_t serviceSpecific);
BINDER_HOST_EXPORT AStatus* AStatus_fromServiceSpecificErrorWithMessage(int32_t serviceSpecific,
                                                                        const char* message);
// STATUS_OK gives an OK status; any other code gives EX_TRANSACTION_FAILED
// carrying that code.
BINDER_HOST_EXPORT AStatus* AStatus_fromStatus(binder_status_t status);

BINDER_HOST_EXPORT bool AStatus_isOk(const AStatus* status);
BINDER_HOST_EXPORT binder_exception_t AStatus_getExceptionCode(const AStatus* status);
// The service's int32 for EX_SERVICE_SPECIFIC, else 0.
BINDER_HOST_EXPORT int32_t AStatus_getServiceSpecificError(const AStatus* status);
// The transport code for EX_TRANSACTION_FAILED, else STATUS_OK.
BINDER_HOST_EXPORT binder_status_t AStatus_getStatus(const AStatus* status);
// The message, "" when none; valid while the status lives.
BINDER_HOST_EXPORT const char* AStatus_getMessage(const AStatus* status);
// A new human-readable text naming the outcome and the message; free it with
// AStatus_deleteDescription.
BINDER_HOST_EXPORT const char* AStatus_getDescription(const AStatus* status);
BINDER_HOST_EXPORT void AStatus_deleteDescription(const char* description);
// Null accepted.
BINDER_HOST_EXPORT void AStatus_delete(AStatus* status);

#ifdef __cplusplus
}  // extern "C"
#endif
