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

#include <binder_host/status_names.h>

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

std::string describe(const AStatus* status) {
    if (status == nullptr || status->exception == EX_NONE) return "OK";
    auto named = [](const char* name, const char* unknown, int32_t code) {
        return std::string(name != nullptr ? name : unknown) + " (" + std::to_string(code) + ")";
    };
    std::string text = named(binder_host::exceptionName(status->exception), "unknown exception",
                             status->exception);
    if (status->exception == EX_TRANSACTION_FAILED) {
        text += ": " + named(binder_host::statusName(status->transport), "unknown status",
                             status->transport);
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
    // The shared statuses sit in their own storage (compared as such, so that
    // dropping the OK status of every call costs no initialisation check).
    const void* at = status;
    if (at == nullptr || at == gNoMemoryStorage || at == gOkStorage) return;
    delete status;
}
