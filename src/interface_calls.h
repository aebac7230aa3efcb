// What the two interfaces of this package share, on both ends of a
// transaction: the binder class definition, the lookup of a local object
// through its binder's user data, binder creation, the reply to a method and
// to the meta transactions, and the proxy's call procedure. Internal to the
// library.
//
// Service side, inside a dispatch function:
//
//   ::ndk::ScopedAStatus status = impl->postMsg(msgType, msg, &result);
//   return internal::replyToMethod(reply, status, [&] {
//       return ::ndk::AParcel_writeData(reply, result);
//   });
//
// Client side, inside a proxy method:
//
//   return internal::callRemote(*this, TRANSACTION_postMsg,
//       [&](AParcel* request) { ...write the arguments... },
//       [&](const AParcel* reply) { ...read the results... },
//       [&](IAudioRemoteConnect& fallback) { return fallback.postMsg(msgType, msg, out); });
//
// Each interface's source keeps its own per-method layout (which values are
// written and read, in which order); only the steps around them live here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_stability.h>
#include <android/binder_status.h>

namespace aidl {
namespace vendor {
namespace tavix {
namespace hardware {
namespace audioremote {
namespace internal {

// The binder class of an interface whose objects carry the platform's
// ICInterfaceData as user data. Null when the platform refuses the
// definition; the dump and shell-command hooks are then not set.
inline AIBinder_Class* defineInterfaceClass(const char* descriptor,
                                            AIBinder_Class_onTransact onTransact) {
    using Data = ::ndk::ICInterface::ICInterfaceData;
    AIBinder_Class* clazz =
            AIBinder_Class_define(descriptor, Data::onCreate, Data::onDestroy, onTransact);
    if (clazz == nullptr) return nullptr;
    AIBinder_Class_setOnDump(clazz, Data::onDump);
    AIBinder_Class_setHandleShellCommand(clazz, Data::handleShellCommand);
    return clazz;
}

// The interface object behind a local binder object of an interface class,
// as type T (the interface or its Bn class: the object that the class's
// creation callback was given is always the Bn object). Empty for a null
// binder, a remote one, or user data that holds no object.
template <typename T>
std::shared_ptr<T> localObjectOf(AIBinder* binder) {
    if (binder == nullptr) return nullptr;
    void* userData = AIBinder_getUserData(binder);
    if (userData == nullptr) return nullptr;
    return std::static_pointer_cast<T>(
            static_cast<::ndk::ICInterface::ICInterfaceData*>(userData)->interface);
}

// A new binder object of `clazz` for `object`, marked VINTF-stable. Empty when
// the class is null (the platform refused it at load time) or the platform
// makes no object; nothing is marked then.
inline ::ndk::SpAIBinder makeStableBinder(const AIBinder_Class* clazz, ::ndk::ICInterface* object) {
    if (clazz == nullptr) return ::ndk::SpAIBinder();
    // The creation callback reads its argument as an ICInterface*, so the
    // address handed over is that of the object's ICInterface part.
    ::ndk::SpAIBinder binder(AIBinder_new(clazz, static_cast<void*>(object)));
    if (binder.get() == nullptr) return binder;
    AIBinder_markVintfStability(binder.get());
    return binder;
}

// The request writer of a method without arguments.
inline binder_status_t writeNoArguments(AParcel* /*request*/) { return STATUS_OK; }

// Writes the characters of `text` and their byte count. A text that an int32
// count cannot describe is refused with STATUS_BAD_VALUE, writing nothing.
inline binder_status_t writeString(AParcel* parcel, const std::string& text) {
    if (text.size() > static_cast<size_t>(INT32_MAX)) return STATUS_BAD_VALUE;
    return AParcel_writeString(parcel, text.data(), static_cast<int32_t>(text.size()));
}

// --- service side -----------------------------------------------------------------------

// The reply to a method call once the implementation has returned `status`:
// the status header, then, only when the status is OK, whatever
// `writeResults()` writes. A failed header write returns its code; a status
// that is not OK returns STATUS_OK with the header alone; otherwise the result
// of `writeResults()`, the first failing write's code or STATUS_OK.
template <typename WriteResults>
binder_status_t replyToMethod(AParcel* reply, const ::ndk::ScopedAStatus& status,
                              WriteResults&& writeResults) {
    binder_status_t result = AParcel_writeStatusHeader(reply, status.get());
    if (result != STATUS_OK) return result;
    if (!AStatus_isOk(status.get())) return STATUS_OK;
    return writeResults();
}

// The reply to getInterfaceVersion: an OK status header and the int32 version.
inline binder_status_t replyWithVersion(AParcel* reply, int32_t version) {
    ::ndk::ScopedAStatus status(AStatus_newOk());
    binder_status_t result = AParcel_writeStatusHeader(reply, status.get());
    if (result != STATUS_OK) return result;
    return AParcel_writeInt32(reply, version);
}

// The reply to getInterfaceHash: an OK status header and the hash string.
inline binder_status_t replyWithHash(AParcel* reply, std::string hash) {
    ::ndk::ScopedAStatus status(AStatus_newOk());
    binder_status_t result = AParcel_writeStatusHeader(reply, status.get());
    if (result != STATUS_OK) return result;
    return writeString(reply, hash);
}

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
// AStatus_fromStatus(STATUS_OK). Both parcels are deleted on every path, before
// the caller's own cleanup (so a lock the caller holds spans the whole call).
template <typename Proxy, typename WriteRequest, typename ReadReply, typename CallDefault>
::ndk::ScopedAStatus callRemote(Proxy& proxy, transaction_code_t code, WriteRequest&& writeRequest,
                                ReadReply&& readReply, CallDefault&& callDefault) {
    ::ndk::ScopedAParcel request;
    ::ndk::ScopedAParcel reply;
    ::ndk::ScopedAStatus status;

    // Each platform call gets its own temporary strong reference, so the
    // binder cannot go away under it whatever the caller does meanwhile.
    binder_status_t result = AIBinder_prepareTransaction(proxy.asBinder().get(), request.getR());
    if (result != STATUS_OK) return ::ndk::ScopedAStatus::fromStatus(result);

    result = writeRequest(request.get());
    if (result != STATUS_OK) return ::ndk::ScopedAStatus::fromStatus(result);

    // The platform takes the request over; it comes back null.
    result = AIBinder_transact(proxy.asBinder().get(), code, request.getR(), reply.getR(),
                               FLAG_PRIVATE_VENDOR);

    // Read without a reference of its own: the slot is not replaced while a
    // call may fall back to it.
    const auto& fallback = Proxy::getDefaultImpl();
    if (result == STATUS_UNKNOWN_TRANSACTION && fallback != nullptr) return callDefault(*fallback);
    if (result != STATUS_OK) return ::ndk::ScopedAStatus::fromStatus(result);

    result = AParcel_readStatusHeader(reply.get(), status.getR());
    if (result != STATUS_OK) return ::ndk::ScopedAStatus::fromStatus(result);
    if (!AStatus_isOk(status.get())) return status;

    return ::ndk::ScopedAStatus::fromStatus(readReply(reply.get()));
}

}  // namespace internal
}  // namespace audioremote
}  // namespace hardware
}  // namespace tavix
}  // namespace vendor
}  // namespace aidl
