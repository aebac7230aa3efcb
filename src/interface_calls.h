// One call, on both ends of a transaction: the values that travel, the
// proxy's call procedure, and the service side's reply. Internal to the
// library; interface_shape.h builds each interface's common members on it.
//
// Client side, inside a proxy method:
//
//   return internal::call(*this, TRANSACTION_postMsg, internal::Results(out),
//       [&](AParcel* request) { return internal::writeValues(request, msgType, msg); },
//       [&](IAudioRemoteConnect& fallback) { return fallback.postMsg(msgType, msg, out); });
//
// Service side, inside a dispatch function:
//
//   int32_t msgType = 0;
//   std::string msg;
//   OptResult result;
//   return internal::serve(request, reply, internal::Arguments(msgType, msg),
//       [&] { return impl.postMsg(msgType, msg, &result); }, result);
//
// A value travels by its type: an int32 as an int32, a string as the
// platform's string (a null one fails the read), a record behind its marker
// (ndk::AParcel_writeData / AParcel_readData), an interface reference as one
// strong binder (the interface's writeToParcel / readFromParcel).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_stability.h>
#include <android/binder_status.h>

namespace aidl {
namespace vendor {
namespace tavix {
namespace hardware {
namespace audioremote {
namespace internal {

// --- values -------------------------------------------------------------------------------

template <typename T>
binder_status_t writeValue(AParcel* parcel, const T& value) {
    return ::ndk::AParcel_writeData(parcel, value);
}
template <typename I>
binder_status_t writeValue(AParcel* parcel, const std::shared_ptr<I>& instance) {
    return I::writeToParcel(parcel, instance);
}
template <typename T>
binder_status_t readValue(const AParcel* parcel, T* value) {
    return ::ndk::AParcel_readData(parcel, value);
}
template <typename I>
binder_status_t readValue(const AParcel* parcel, std::shared_ptr<I>* instance) {
    return I::readFromParcel(parcel, instance);
}

// Writes the values in order; the first failing write's code, else STATUS_OK.
template <typename... T>
binder_status_t writeValues(AParcel* parcel, const T&... values) {
    binder_status_t status = STATUS_OK;
    (void)(... && ((status = writeValue(parcel, values)) == STATUS_OK));
    return status;
}

// The caller's out-parameters of one call, in the order of the reply's values.
template <typename... T>
class Results {
  public:
    explicit Results(T*... targets) : mTargets(targets...) {}

    // True when any target is null: the call is refused before it starts.
    bool anyNull() const {
        return std::apply([](auto*... t) { return (... || !t); }, mTargets);
    }
    // Reads the reply's values straight into the targets, in place; the first
    // failing read's code, else STATUS_OK.
    binder_status_t read(const AParcel* reply) const {
        return std::apply(
                [reply](auto*... t) {
                    binder_status_t status = STATUS_OK;
                    (void)(... && ((status = readValue(reply, t)) == STATUS_OK));
                    return status;
                },
                mTargets);
    }

  private:
    std::tuple<T*...> mTargets;
};

// The dispatch side's locals that a request's arguments are read into.
template <typename... T>
class Arguments {
  public:
    explicit Arguments(T&... values) : mValues(values...) {}

    binder_status_t read(const AParcel* request) const {
        return std::apply(
                [request](auto&... v) {
                    binder_status_t status = STATUS_OK;
                    (void)(... && ((status = readValue(request, &v)) == STATUS_OK));
                    return status;
                },
                mValues);
    }

  private:
    std::tuple<T&...> mValues;
};

// Writes the characters of `text` and their byte count. A text that an int32
// count cannot describe is refused with STATUS_BAD_VALUE, writing nothing.
inline binder_status_t writeString(AParcel* parcel, const char* text, size_t size) {
    if (size > static_cast<size_t>(INT32_MAX)) return STATUS_BAD_VALUE;
    return AParcel_writeString(parcel, text, static_cast<int32_t>(size));
}

// The request writer of a call without arguments.
inline binder_status_t writeNoArguments(AParcel* /*request*/) { return STATUS_OK; }

// --- client side ------------------------------------------------------------------------

// One synchronous call of `proxy` with transaction `code`.
//
// `writeRequest(AParcel*)` writes the arguments; `readReply(const AParcel*)`
// reads the results after an OK status header; both return the first failing
// code or STATUS_OK. When the remote object answers STATUS_UNKNOWN_TRANSACTION
// and the interface has a default implementation, `callDefault(Interface&)`
// makes the same call on it and its status comes back unchanged, with no
// header read. Otherwise: a failure of the platform calls or of
// `writeRequest`/`readReply` gives AStatus_fromStatus of its code; a reply
// status that is not OK comes back as the remote sent it; success gives
// AStatus_fromStatus(STATUS_OK). Both parcels are deleted on every path. No
// lock is held here: the caller's, if any, must not span this call.
template <typename Proxy, typename WriteRequest, typename ReadReply, typename CallDefault>
::ndk::ScopedAStatus callRemote(Proxy& proxy, transaction_code_t code, WriteRequest&& writeRequest,
                                ReadReply&& readReply, CallDefault&& callDefault) {
    ::ndk::ScopedAParcel request;
    ::ndk::ScopedAParcel reply;
    ::ndk::ScopedAStatus status;

    // The call holds a strong reference of its own for both platform calls,
    // so the binder cannot go away under them whatever the caller does
    // meanwhile.
    const ::ndk::SpAIBinder binder = proxy.asBinder();
    binder_status_t result = AIBinder_prepareTransaction(binder.get(), request.getR());
    if (result != STATUS_OK) return ::ndk::ScopedAStatus::fromStatus(result);

    result = writeRequest(request.get());
    if (result != STATUS_OK) return ::ndk::ScopedAStatus::fromStatus(result);

    // The platform takes the request over; it comes back null.
    result = AIBinder_transact(binder.get(), code, request.getR(), reply.getR(),
                               FLAG_PRIVATE_VENDOR);

    if (result == STATUS_UNKNOWN_TRANSACTION) {
        // A reference of the call's own, taken race-free: the default object
        // lives until this call returns, even if the slot is replaced or
        // released meanwhile (by the default object itself, or at exit).
        const auto fallback = std::atomic_load(&Proxy::default_impl);
        if (fallback != nullptr) return callDefault(*fallback);
    }
    if (result != STATUS_OK) return ::ndk::ScopedAStatus::fromStatus(result);

    result = AParcel_readStatusHeader(reply.get(), status.getR());
    if (result != STATUS_OK) return ::ndk::ScopedAStatus::fromStatus(result);
    if (!AStatus_isOk(status.get())) return status;

    return ::ndk::ScopedAStatus::fromStatus(readReply(reply.get()));
}

// A proxy method: refuses a null out-parameter with STATUS_UNEXPECTED_NULL
// before anything is written or sent, then makes the call and reads the
// reply's values into `results`.
template <typename Proxy, typename... T, typename WriteRequest, typename CallDefault>
::ndk::ScopedAStatus call(Proxy& proxy, transaction_code_t code, const Results<T...>& results,
                          WriteRequest&& writeRequest, CallDefault&& callDefault) {
    if (results.anyNull()) return ::ndk::ScopedAStatus::fromStatus(STATUS_UNEXPECTED_NULL);
    return callRemote(
            proxy, code, std::forward<WriteRequest>(writeRequest),
            [&results](const AParcel* reply) { return results.read(reply); },
            std::forward<CallDefault>(callDefault));
}

// --- service side -----------------------------------------------------------------------

// A method transaction once the implementation is known: reads `arguments`
// from the request (the first failing read is returned, nothing written, the
// implementation not called), calls `invoke()`, writes its status header and,
// only when that status is OK, `results` in order. A failed header write
// returns its code; a status that is not OK returns STATUS_OK with the header
// alone; otherwise the first failing result write's code, or STATUS_OK.
template <typename... A, typename Invoke, typename... R>
binder_status_t serve(const AParcel* request, AParcel* reply, const Arguments<A...>& arguments,
                      Invoke&& invoke, const R&... results) {
    binder_status_t result = arguments.read(request);
    if (result != STATUS_OK) return result;
    const ::ndk::ScopedAStatus status = invoke();
    result = AParcel_writeStatusHeader(reply, status.get());
    if (result != STATUS_OK) return result;
    if (!status.isOk()) return STATUS_OK;
    return writeValues(reply, results...);
}

}  // namespace internal
}  // namespace audioremote
}  // namespace hardware
}  // namespace tavix
}  // namespace vendor
}  // namespace aidl
