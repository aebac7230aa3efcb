// Status objects.
//
// An AStatus is immutable once made, so any number of threads may read one.
// Construction never fails visibly: when memory runs out, the constructors
// hand back one shared, never-freed transport failure carrying
// STATUS_NO_MEMORY rather than null, because callers (ScopedAStatus among
// them) read a null status as OK and would turn an error into a success.
// Every OK status is one shared, never-freed object too.
#include <android/binder_status.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "base/utf8.h"

struct AStatus {
    binder_exception_t exception = EX_NONE;
    int32_t serviceSpecific = 0;            // EX_SERVICE_SPECIFIC only
    binder_status_t transport = STATUS_OK;  // EX_TRANSACTION_FAILED only, never STATUS_OK then
    std::string message;                    // empty for OK and transport failures
};

namespace {

// Storage that is never destroyed, so the fallback stays valid during exit.
alignas(AStatus) unsigned char gNoMemoryStorage[sizeof(AStatus)];

AStatus* noMemoryStatus() {
    static AStatus* const status = [] {
        AStatus* s = new (gNoMemoryStorage) AStatus();  // no allocation: empty string
        s->exception = EX_TRANSACTION_FAILED;
        s->transport = STATUS_NO_MEMORY;
        return s;
    }();
    return status;
}

// Messages travel in status headers as parcel strings, which must be UTF-8.
// Repairing them here (each byte that does not start a well-formed sequence
// becomes U+FFFD) means a status can always be sent and reads back with the
// very message that getMessage shows.
void appendRepairedUtf8(const char* text, std::string* out) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const size_t n = std::strlen(text);
    out->reserve(n);
    for (size_t i = 0; i < n;) {
        const size_t length = binder_host::utf8SequenceLength(p + i, n - i);
        if (length != 0) {
            out->append(text + i, length);
            i += length;
        } else {
            out->append("\xef\xbf\xbd");
            ++i;
        }
    }
}

// The OK status: one shared, never-freed object, so that the status of a
// successful call (made and dropped on every call) costs no allocation.
alignas(AStatus) unsigned char gOkStorage[sizeof(AStatus)];

AStatus* okStatus() {
    static AStatus* const status = new (gOkStorage) AStatus();
    return status;
}

AStatus* make(binder_exception_t exception, int32_t serviceSpecific, binder_status_t transport,
              const char* message) {
    if (exception == EX_NONE) return okStatus();
    try {
        auto* status = new AStatus();
        status->exception = exception;
        status->serviceSpecific = serviceSpecific;
        status->transport = transport;
        if (message != nullptr) {
            try {
                appendRepairedUtf8(message, &status->message);
            } catch (const std::bad_alloc&) {
                // The outcome matters more than its text: keep the status.
                status->message.clear();
            }
        }
        return status;
    } catch (const std::bad_alloc&) {
        return noMemoryStatus();
    }
}

AStatus* makeException(binder_exception_t exception, const char* message) {
    if (exception == EX_NONE) return make(EX_NONE, 0, STATUS_OK, nullptr);
    // A transport failure always names its cause; a bare exception code has
    // none, so it gets the generic one.
    if (exception == EX_TRANSACTION_FAILED) {
        return make(EX_TRANSACTION_FAILED, 0, STATUS_FAILED_TRANSACTION, nullptr);
    }
    return make(exception, 0, STATUS_OK, message);
}

const char* exceptionName(binder_exception_t exception) {
    switch (exception) {
        case EX_NONE: return "EX_NONE";
        case EX_SECURITY: return "EX_SECURITY";
        case EX_BAD_PARCELABLE: return "EX_BAD_PARCELABLE";
        case EX_ILLEGAL_ARGUMENT: return "EX_ILLEGAL_ARGUMENT";
        case EX_NULL_POINTER: return "EX_NULL_POINTER";
        case EX_ILLEGAL_STATE: return "EX_ILLEGAL_STATE";
        case EX_NETWORK_MAIN_THREAD: return "EX_NETWORK_MAIN_THREAD";
        case EX_UNSUPPORTED_OPERATION: return "EX_UNSUPPORTED_OPERATION";
        case EX_SERVICE_SPECIFIC: return "EX_SERVICE_SPECIFIC";
        case EX_PARCELABLE: return "EX_PARCELABLE";
        case EX_HAS_REPLY_HEADER: return "EX_HAS_REPLY_HEADER";
        case EX_TRANSACTION_FAILED: return "EX_TRANSACTION_FAILED";
        default: return "unknown exception";
    }
}

const char* statusName(binder_status_t status) {
    switch (status) {
        case STATUS_OK: return "STATUS_OK";
        case STATUS_UNKNOWN_ERROR: return "STATUS_UNKNOWN_ERROR";
        case STATUS_NO_MEMORY: return "STATUS_NO_MEMORY";
        case STATUS_INVALID_OPERATION: return "STATUS_INVALID_OPERATION";
        case STATUS_BAD_VALUE: return "STATUS_BAD_VALUE";
        case STATUS_BAD_TYPE: return "STATUS_BAD_TYPE";
        case STATUS_NAME_NOT_FOUND: return "STATUS_NAME_NOT_FOUND";
        case STATUS_PERMISSION_DENIED: return "STATUS_PERMISSION_DENIED";
        case STATUS_NO_INIT: return "STATUS_NO_INIT";
        case STATUS_ALREADY_EXISTS: return "STATUS_ALREADY_EXISTS";
        case STATUS_DEAD_OBJECT: return "STATUS_DEAD_OBJECT";
        case STATUS_FAILED_TRANSACTION: return "STATUS_FAILED_TRANSACTION";
        case STATUS_BAD_INDEX: return "STATUS_BAD_INDEX";
        case STATUS_NOT_ENOUGH_DATA: return "STATUS_NOT_ENOUGH_DATA";
        case STATUS_WOULD_BLOCK: return "STATUS_WOULD_BLOCK";
        case STATUS_TIMED_OUT: return "STATUS_TIMED_OUT";
        case STATUS_UNKNOWN_TRANSACTION: return "STATUS_UNKNOWN_TRANSACTION";
        case STATUS_FDS_NOT_ALLOWED: return "STATUS_FDS_NOT_ALLOWED";
        case STATUS_UNEXPECTED_NULL: return "STATUS_UNEXPECTED_NULL";
        default: return "unknown status";
    }
}

std::string describe(const AStatus* status) {
    if (status == nullptr || status->exception == EX_NONE) return "OK";
    auto named = [](const char* name, int32_t code) {
        return std::string(name) + " (" + std::to_string(code) + ")";
    };
    std::string text = named(exceptionName(status->exception), status->exception);
    if (status->exception == EX_TRANSACTION_FAILED) {
        text += ": " + named(statusName(status->transport), status->transport);
    } else if (status->exception == EX_SERVICE_SPECIFIC) {
        text += ": error " + std::to_string(status->serviceSpecific);
    }
    if (!status->message.empty()) text += ": " + status->message;
    return text;
}

}  // namespace

AStatus* AStatus_newOk(void) { return make(EX_NONE, 0, STATUS_OK, nullptr); }

AStatus* AStatus_fromExceptionCode(binder_exception_t exception) {
    return makeException(exception, nullptr);
}

AStatus* AStatus_fromExceptionCodeWithMessage(binder_exception_t exception, const char* message) {
    return makeException(exception, message);
}

AStatus* AStatus_fromServiceSpecificError(int32_t serviceSpecific) {
    return make(EX_SERVICE_SPECIFIC, serviceSpecific, STATUS_OK, nullptr);
}

AStatus* AStatus_fromServiceSpecificErrorWithMessage(int32_t serviceSpecific,
                                                     const char* message) {
    return make(EX_SERVICE_SPECIFIC, serviceSpecific, STATUS_OK, message);
}

AStatus* AStatus_fromStatus(binder_status_t status) {
    if (status == STATUS_OK) return make(EX_NONE, 0, STATUS_OK, nullptr);
    return make(EX_TRANSACTION_FAILED, 0, status, nullptr);
}

// The accessors read a null status as OK, as ScopedAStatus does.
bool AStatus_isOk(const AStatus* status) {
    return status == nullptr || status->exception == EX_NONE;
}

binder_exception_t AStatus_getExceptionCode(const AStatus* status) {
    return status == nullptr ? EX_NONE : status->exception;
}

int32_t AStatus_getServiceSpecificError(const AStatus* status) {
    return status == nullptr ? 0 : status->serviceSpecific;
}

binder_status_t AStatus_getStatus(const AStatus* status) {
    return status == nullptr ? STATUS_OK : status->transport;
}

const char* AStatus_getMessage(const AStatus* status) {
    return status == nullptr ? "" : status->message.c_str();
}

const char* AStatus_getDescription(const AStatus* status) {
    try {
        const std::string text = describe(status);
        char* copy = static_cast<char*>(std::malloc(text.size() + 1));
        if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
        return copy;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void AStatus_deleteDescription(const char* description) {
    std::free(const_cast<char*>(description));
}

void AStatus_delete(AStatus* status) {
    if (status == nullptr || status == noMemoryStatus() || status == okStatus()) return;
    delete status;
}
