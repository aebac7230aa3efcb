// What every interface of this package has, written once: its statics and
// binder class, fromBinder and references in parcels, the default slot, the
// dispatch skeleton and the answers to the meta transactions, the Bn and
// default classes' meta-methods and the proxy's version and hash caches.
// Internal to the library.
//
// An interface's source holds only what is its own: the method cases of its
// dispatch function, its proxy methods and its default class's methods. It
// ends the common part with one line,
//
//   AUDIOREMOTE_INTERFACE_COMMON(AudioRemoteConnect, "vendor.tavix.hardware.audioremote.IAudioRemoteConnect")
//
// after its dispatch function
// _aidl_vendor_tavix_hardware_audioremote_IAudioRemoteConnect_onTransact.
//
// Load order. Nothing here depends on the order in which the library's
// sources are initialised: `descriptor`, `version` and the default slot are
// constant-initialised, the binder class is a function-local static made on
// first use (and made at load as well), and no call reads the `hash` strings,
// whose lifetime is that of any dynamically initialised static: calls answer
// from kPackageHash, a constant. So every call is also safe while the process
// exits, after the library's statics were destroyed.
//
// Default slot. Read and written only with the atomic shared_ptr functions;
// a fallback call holds its own reference for the whole call. At exit a
// handler, registered after the slot's own destructor, empties the slot, so
// the default object is released then and the destroyed slot stays empty for
// calls still running.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_stability.h>
#include <android/binder_status.h>

#include "interface_calls.h"

namespace aidl {
namespace vendor {
namespace tavix {
namespace hardware {
namespace audioremote {
namespace internal {

// The hash of version 1 of the package, which both interfaces carry. Equal
// to the `hash` member of each interface; a constant, so it is readable at
// any time, exit included.
inline constexpr char kPackageHash[] = "7d04c9e15ab2f3608e4a1c7b92d5e0f3a6c81b47";

inline constexpr transaction_code_t kVersionCode = 16777215;  // getInterfaceVersion
inline constexpr transaction_code_t kHashCode = 16777214;     // getInterfaceHash

// --- binder class and local objects ----------------------------------------------------

// The binder class of an interface whose objects carry the platform's
// ICInterfaceData as user data, with its methods' names (entry i names code
// FIRST_CALL_TRANSACTION + i; a static array, as it must outlive the class).
// Null when the platform refuses the definition; the hooks and names are
// then not set.
template <size_t N>
AIBinder_Class* defineInterfaceClass(const char* descriptor, AIBinder_Class_onTransact onTransact,
                                     const char* (&methodNames)[N]) {
    using Data = ::ndk::ICInterface::ICInterfaceData;
    AIBinder_Class* clazz =
            AIBinder_Class_define(descriptor, Data::onCreate, Data::onDestroy, onTransact);
    if (clazz == nullptr) return nullptr;
    AIBinder_Class_setOnDump(clazz, Data::onDump);
    AIBinder_Class_setHandleShellCommand(clazz, Data::handleShellCommand);
    AIBinder_Class_setTransactionCodeToFunctionNameMap(clazz, methodNames, N);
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
// the class is null (the platform refused it) or the platform makes no
// object; nothing is marked then.
inline ::ndk::SpAIBinder makeStableBinder(const AIBinder_Class* clazz, ::ndk::ICInterface* object) {
    if (clazz == nullptr) return ::ndk::SpAIBinder();
    // The creation callback reads its argument as an ICInterface*, so the
    // address handed over is that of the object's ICInterface part.
    ::ndk::SpAIBinder binder(AIBinder_new(clazz, static_cast<void*>(object)));
    if (binder.get() == nullptr) return binder;
    AIBinder_markVintfStability(binder.get());
    return binder;
}

// --- interface statics -----------------------------------------------------------------

// The local object itself for a local binder of `clazz`; a new proxy for a
// binder of this interface elsewhere; empty for null or another interface.
// The platform decides by descriptor, once: a binder it refuses never
// becomes a proxy.
template <typename I, typename Bp>
std::shared_ptr<I> fromBinder(const ::ndk::SpAIBinder& binder, const AIBinder_Class* clazz) {
    if (!AIBinder_associateClass(binder.get(), clazz)) return nullptr;
    std::shared_ptr<I> local = localObjectOf<I>(binder.get());
    if (local != nullptr) return local;
    return ::ndk::SharedRefBase::make<Bp>(binder);
}

template <typename I>
binder_status_t writeInterface(AParcel* parcel, const std::shared_ptr<I>& instance) {
    if (instance == nullptr) return AParcel_writeStrongBinder(parcel, nullptr);
    return AParcel_writeStrongBinder(parcel, instance->asBinder().get());
}

template <typename I>
binder_status_t readInterface(const AParcel* parcel, std::shared_ptr<I>* instance) {
    if (instance == nullptr) return STATUS_UNEXPECTED_NULL;
    ::ndk::SpAIBinder binder;
    const binder_status_t status = AParcel_readStrongBinder(parcel, binder.getR());
    if (status != STATUS_OK) return status;
    *instance = I::fromBinder(binder);
    return STATUS_OK;
}

// Replaces the slot; the earlier object is released after the swap, outside
// the slot's lock, so its destructor may itself set the slot.
template <typename I>
bool setDefault(const std::shared_ptr<I>& impl) {
    if (impl == nullptr) return false;
    std::atomic_store(&I::default_impl, impl);
    return true;
}

// At exit: empties the slot, releasing the default object.
template <typename I>
void releaseDefault() {
    std::atomic_store(&I::default_impl, std::shared_ptr<I>());
}

// Runs at load, after the slot's definition: defines the binder class, and
// registers the release of the slot so that it runs before the slot's own
// destructor.
template <typename I>
bool atLoad(AIBinder_Class* (*interfaceClass)()) {
    (void)interfaceClass();
    std::atexit(&releaseDefault<I>);
    return true;
}

// --- dispatch -----------------------------------------------------------------------------

// The reply to getInterfaceVersion: an OK status header and the int32 version.
inline binder_status_t replyWithVersion(AParcel* reply, int32_t version) {
    const ::ndk::ScopedAStatus status(AStatus_newOk());
    const binder_status_t result = AParcel_writeStatusHeader(reply, status.get());
    if (result != STATUS_OK) return result;
    return AParcel_writeInt32(reply, version);
}

// The reply to getInterfaceHash: an OK status header and the hash string.
inline binder_status_t replyWithHash(AParcel* reply) {
    const ::ndk::ScopedAStatus status(AStatus_newOk());
    const binder_status_t result = AParcel_writeStatusHeader(reply, status.get());
    if (result != STATUS_OK) return result;
    return writeString(reply, kPackageHash, sizeof kPackageHash - 1);
}

// Every transaction that reaches a local binder object of interface I. The
// meta transactions are answered here, also without an implementation. A
// code that is neither a meta transaction nor one of the methods, from
// FIRST_CALL_TRANSACTION to `lastMethod`, is STATUS_UNKNOWN_TRANSACTION with
// nothing read or written. A method transaction on a binder object without an
// implementation (one not made by createBinder) answers STATUS_DEAD_OBJECT
// before reading anything: there is nobody to call. Otherwise
// `methods(Bn&)` serves it. The strong reference to the implementation is
// taken first and released last, after the call's records: the
// implementation outlives the call even if its binder object dies meanwhile.
template <typename I, typename Bn, typename Methods>
binder_status_t dispatch(AIBinder* binder, transaction_code_t code, transaction_code_t lastMethod,
                         AParcel* reply, Methods&& methods) {
    const std::shared_ptr<Bn> impl = localObjectOf<Bn>(binder);
    if (code == kVersionCode) return replyWithVersion(reply, I::version);
    if (code == kHashCode) return replyWithHash(reply);
    if (code < FIRST_CALL_TRANSACTION || code > lastMethod) return STATUS_UNKNOWN_TRANSACTION;
    if (impl == nullptr) return STATUS_DEAD_OBJECT;
    return methods(*impl);
}

// --- meta-methods --------------------------------------------------------------------------

// The default class's answer to each interface method: refused, out-parameters
// untouched; a null one is STATUS_UNEXPECTED_NULL first.
template <typename... T>
::ndk::ScopedAStatus unknownTransaction(const T*... outs) {
    if ((... || !outs)) return ::ndk::ScopedAStatus::fromStatus(STATUS_UNEXPECTED_NULL);
    return ::ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
}

// A meta-method's local answer: `value` into *out, or STATUS_UNEXPECTED_NULL.
template <typename T, typename V>
::ndk::ScopedAStatus answerLocally(T* out, const V& value) {
    if (out == nullptr) return ::ndk::ScopedAStatus::fromStatus(STATUS_UNEXPECTED_NULL);
    *out = value;
    return ::ndk::ScopedAStatus(AStatus_newOk());
}

// The proxy's getInterfaceVersion: the cached value, else one call whose
// complete reply fills the cache. Calls that start before the first reply is
// stored each transact and each store what they read.
template <typename Proxy>
::ndk::ScopedAStatus remoteVersion(Proxy& proxy, int32_t* out) {
    if (out == nullptr) return ::ndk::ScopedAStatus::fromStatus(STATUS_UNEXPECTED_NULL);
    const int32_t cached = proxy.cachedVersion.load(std::memory_order_relaxed);
    if (cached != -1) {
        *out = cached;
        return ::ndk::ScopedAStatus::fromStatus(STATUS_OK);
    }
    return callRemote(
            proxy, kVersionCode, writeNoArguments,
            [&](const AParcel* reply) {
                const binder_status_t status = AParcel_readInt32(reply, out);
                if (status == STATUS_OK) proxy.cachedVersion.store(*out, std::memory_order_relaxed);
                return status;
            },
            [&](auto& fallback) { return fallback.getInterfaceVersion(out); });
}

// The proxy's getInterfaceHash, on the same plan. cachedHashMutex guards only
// the cache itself: it is never held across the transaction or the default
// object's call, so a call nested on the same thread (from the remote object
// or from the default object) may ask this proxy again.
template <typename Proxy>
::ndk::ScopedAStatus remoteHash(Proxy& proxy, std::string* out) {
    if (out == nullptr) return ::ndk::ScopedAStatus::fromStatus(STATUS_UNEXPECTED_NULL);
    {
        std::lock_guard<std::mutex> lock(proxy.cachedHashMutex);
        if (proxy.cachedHash != "-1") {
            *out = proxy.cachedHash;
            return ::ndk::ScopedAStatus::fromStatus(STATUS_OK);
        }
    }
    return callRemote(
            proxy, kHashCode, writeNoArguments,
            [&](const AParcel* reply) {
                const binder_status_t status =
                        AParcel_readString(reply, out, ::ndk::AParcel_stdStringAllocator);
                if (status == STATUS_OK) {
                    std::lock_guard<std::mutex> lock(proxy.cachedHashMutex);
                    proxy.cachedHash = *out;
                }
                return status;
            },
            [&](auto& fallback) { return fallback.getInterfaceHash(out); });
}

}  // namespace internal
}  // namespace audioremote
}  // namespace hardware
}  // namespace tavix
}  // namespace vendor
}  // namespace aidl

// The members that every interface Name of this package has, defined once:
// I<Name> (descriptor, version, default_impl, fromBinder, the parcel pair,
// the default slot's setter and getter), Bn<Name> (createBinder and the final
// meta-methods), Bp<Name> (the cached meta-methods) and I<Name>Default (the
// meta-methods, no binder). Used once per interface, at namespace scope in
// the interface's source, after its dispatch function and the static array
// MethodNames of its methods' names in declaration order (the interface's own
// spelling), which name its codes in traces and listings of calls.
#define AUDIOREMOTE_INTERFACE_COMMON(Name, Descriptor, MethodNames)                              \
    const char* I##Name::descriptor = Descriptor;                                                \
    const int32_t I##Name::version;                                                              \
    std::shared_ptr<I##Name> I##Name::default_impl = nullptr;                                    \
                                                                                                 \
    /* Made on first use, so it is there for any static initialiser; never freed. */            \
    static AIBinder_Class* interfaceClass() {                                                   \
        static AIBinder_Class* const clazz = internal::defineInterfaceClass(                    \
                Descriptor, _aidl_vendor_tavix_hardware_audioremote_I##Name##_onTransact,         \
                MethodNames);                                                                    \
        return clazz;                                                                            \
    }                                                                                            \
    /* After the slot's definition, so its release runs before the slot's destructor. */        \
    [[maybe_unused]] static const bool kLoaded##Name = internal::atLoad<I##Name>(interfaceClass); \
                                                                                                 \
    I##Name::I##Name() {}                                                                        \
    I##Name::~I##Name() {}                                                                       \
    std::shared_ptr<I##Name> I##Name::fromBinder(const ::ndk::SpAIBinder& binder) {              \
        return internal::fromBinder<I##Name, Bp##Name>(binder, interfaceClass());                 \
    }                                                                                            \
    binder_status_t I##Name::writeToParcel(AParcel* parcel,                                      \
                                           const std::shared_ptr<I##Name>& instance) {           \
        return internal::writeInterface(parcel, instance);                                       \
    }                                                                                            \
    binder_status_t I##Name::readFromParcel(const AParcel* parcel,                               \
                                            std::shared_ptr<I##Name>* instance) {                \
        return internal::readInterface(parcel, instance);                                        \
    }                                                                                            \
    bool I##Name::setDefaultImpl(const std::shared_ptr<I##Name>& impl) {                         \
        return internal::setDefault(impl);                                                       \
    }                                                                                            \
    const std::shared_ptr<I##Name>& I##Name::getDefaultImpl() { return default_impl; }           \
                                                                                                 \
    Bn##Name::Bn##Name() {}                                                                      \
    Bn##Name::~Bn##Name() {}                                                                     \
    ::ndk::SpAIBinder Bn##Name::createBinder() {                                                 \
        return internal::makeStableBinder(interfaceClass(), this);                               \
    }                                                                                            \
    ::ndk::ScopedAStatus Bn##Name::getInterfaceVersion(int32_t* out) {                           \
        return internal::answerLocally(out, I##Name::version);                                   \
    }                                                                                            \
    ::ndk::ScopedAStatus Bn##Name::getInterfaceHash(std::string* out) {                          \
        return internal::answerLocally(out, internal::kPackageHash);                             \
    }                                                                                            \
                                                                                                 \
    Bp##Name::Bp##Name(const ::ndk::SpAIBinder& binder) : BpCInterface(binder) {}                \
    Bp##Name::~Bp##Name() {}                                                                     \
    ::ndk::ScopedAStatus Bp##Name::getInterfaceVersion(int32_t* out) {                           \
        return internal::remoteVersion(*this, out);                                              \
    }                                                                                            \
    ::ndk::ScopedAStatus Bp##Name::getInterfaceHash(std::string* out) {                          \
        return internal::remoteHash(*this, out);                                                 \
    }                                                                                            \
                                                                                                 \
    ::ndk::ScopedAStatus I##Name##Default::getInterfaceVersion(int32_t* out) {                   \
        return internal::answerLocally(out, 0);                                                  \
    }                                                                                            \
    ::ndk::ScopedAStatus I##Name##Default::getInterfaceHash(std::string* out) {                  \
        return internal::answerLocally(out, "");                                                 \
    }                                                                                            \
    ::ndk::SpAIBinder I##Name##Default::asBinder() { return ::ndk::SpAIBinder(); }               \
    bool I##Name##Default::isRemote() { return false; }
