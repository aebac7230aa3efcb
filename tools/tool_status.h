// How the tools in this folder name the outcome of a call: always by name
// with the number beside it, never a bare number.
//
//   statusName(STATUS_DEAD_OBJECT)           "STATUS_DEAD_OBJECT (-32)"
//   exceptionName(EX_ILLEGAL_ARGUMENT)       "EX_ILLEGAL_ARGUMENT (-3)"
//   describe(a status object)                "ok", or its full description
//
// The names come from the runtime's own descriptions (AStatus_getDescription),
// so the tools and the library never disagree about them.
#pragma once

#include <string>

#include <android/binder_auto_utils.h>
#include <android/binder_status.h>

namespace tool {

inline std::string describe(const ndk::ScopedAStatus& status) {
    return status.isOk() ? "ok" : status.getDescription();
}

inline std::string exceptionName(binder_exception_t exception) {
    return ndk::ScopedAStatus::fromExceptionCode(exception).getDescription();
}

inline std::string statusName(binder_status_t status) {
    if (status == STATUS_OK) return "STATUS_OK (0)";
    // A transport failure is described as "EX_TRANSACTION_FAILED (-129):
    // <status name> (<number>)"; the status is the part after the colon.
    const std::string text = ndk::ScopedAStatus::fromStatus(status).getDescription();
    const size_t colon = text.find(": ");
    return colon == std::string::npos ? text : text.substr(colon + 2);
}

}  // namespace tool
