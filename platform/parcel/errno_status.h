// The status code that a failed system call inside a parcel operation
// becomes. Parcels meet system errors only where they duplicate a descriptor
// (writing one, reading one, copying one with AParcel_appendFrom); every
// errno value is mapped into the status table, never passed on as -errno
// (docs/wire-format.md, "Status codes of system errors").
#pragma once

#include <cerrno>

#include <android/binder_status.h>

namespace binder_host {

inline binder_status_t statusFromErrno(int error) {
    switch (error) {
        // Out of descriptors or memory: may succeed once some are released.
        case EMFILE:
        case ENFILE:
        case ENOMEM:
            return STATUS_NO_MEMORY;
        // Not a descriptor (or not one that can be duplicated).
        case EBADF:
        case EINVAL:
            return STATUS_BAD_VALUE;
        case EPERM:
        case EACCES:
            return STATUS_PERMISSION_DENIED;
        default:
            return STATUS_UNKNOWN_ERROR;
    }
}

}  // namespace binder_host
