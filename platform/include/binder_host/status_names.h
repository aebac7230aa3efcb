// The names of the platform's status and exception codes: the one table
// that this runtime's descriptions (AStatus_getDescription), trace lines,
// logs and tools print them from. Not part of the device API.
//
//   binder_host::statusName(STATUS_DEAD_OBJECT)      "STATUS_DEAD_OBJECT"
//   binder_host::exceptionName(EX_ILLEGAL_ARGUMENT)  "EX_ILLEGAL_ARGUMENT"
//   binder_host::statusName(-5)                      nullptr: no status code
#pragma once

#include <android/binder_status.h>

namespace binder_host {

// The name of `status` (STATUS_OK included); null for a number that is none
// of the platform's status codes.
BINDER_HOST_EXPORT const char* statusName(binder_status_t status);

// The name of `exception` (EX_NONE included); null for a number that is none
// of the platform's exception codes.
BINDER_HOST_EXPORT const char* exceptionName(binder_exception_t exception);

}  // namespace binder_host
