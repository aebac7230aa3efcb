// How the tools in this folder name the outcome of a call: always by name
// with the number beside it, never a bare number.
//
//   statusName(STATUS_DEAD_OBJECT)           "STATUS_DEAD_OBJECT (-32)"
//   exceptionName(EX_ILLEGAL_ARGUMENT)       "EX_ILLEGAL_ARGUMENT (-3)"
//   describe(a status object)                "ok", or its full description
//
// The names come from the runtime's one table (binder_host/status_names.h),
// which its descriptions use too, so the tools and the library never
// disagree about them.
#pragma once

#include <string>

#include <android/binder_auto_utils.h>
#include <android/binder_status.h>
#include <binder_host/status_names.h>

namespace tool {

inline std::string describe(const ndk::ScopedAStatus& status) {
    return status.isOk() ? "ok" : status.getDescription();
}

inline std::string exceptionName(binder_exception_t exception) {
    const char* name = binder_host::exceptionName(exception);
    return std::string(name != nullptr ? name : "unknown exception") + " (" +
           std::to_string(exception) + ")";
}

inline std::string statusName(binder_status_t status) {
    const char* name = binder_host::statusName(status);
    return std::string(name != nullptr ? name : "unknown status") + " (" +
           std::to_string(status) + ")";
}

}  // namespace tool
