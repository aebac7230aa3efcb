// IAudioRemoteConnect: statics, binder class and dispatch, local, proxy and
// default classes. IAudioRemoteConnectCallback.cpp follows the same layout.
//
// Load order. The library's static initialisation must build, in this order:
// IAudioRemoteConnectCallback::hash, IAudioRemoteConnect::hash (both inline,
// and the callback header comes first in this unit), the binder class of
// IAudioRemoteConnect and the at-exit release of its default_impl (below),
// then the same two for IAudioRemoteConnectCallback (its own source). That
// last step follows link order: this source must be linked before
// IAudioRemoteConnectCallback.cpp. At exit the handlers run in reverse, so
// both default objects are released before either hash string is destroyed.

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/BpAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnect.h>

#include <memory>
#include <mutex>
#include <string>

#include <android/binder_parcel_utils.h>

#include "interface_calls.h"

namespace aidl {
namespace vendor {
namespace tavix {
namespace hardware {
namespace audioremote {

const char* IAudioRemoteConnect::descriptor =
        "vendor.tavix.hardware.audioremote.IAudioRemoteConnect";
const int32_t IAudioRemoteConnect::version;

// --- dispatch -----------------------------------------------------------------------------

// Every transaction that reaches a local binder object of this interface.
// Arguments are read in parameter order into fresh locals; the first failed
// read is returned with nothing written and the implementation not called.
// A method transaction on a binder object without an implementation (one not
// made by createBinder) answers STATUS_DEAD_OBJECT before reading anything:
// there is nobody to call. The meta transactions need no implementation.
static binder_status_t _aidl_vendor_tavix_hardware_audioremote_IAudioRemoteConnect_onTransact(
        AIBinder* binder, transaction_code_t code, const AParcel* request, AParcel* reply) {
    // Declared first so that it is released last, after the call's records:
    // the implementation outlives the call even if its binder object dies.
    const std::shared_ptr<BnAudioRemoteConnect> impl =
            internal::localObjectOf<BnAudioRemoteConnect>(binder);

    binder_status_t ret = STATUS_UNKNOWN_TRANSACTION;
    switch (code) {
        case IAudioRemoteConnect::TRANSACTION_registerSessionCallback: {
            if (impl == nullptr) {
                ret = STATUS_DEAD_OBJECT;
                break;
            }
            std::shared_ptr<IAudioRemoteConnectCallback> callback;
            OptResult result;

            ret = IAudioRemoteConnectCallback::readFromParcel(request, &callback);
            if (ret != STATUS_OK) break;

            ::ndk::ScopedAStatus status = impl->registerSessionCallback(callback, &result);
            ret = internal::replyToMethod(reply, status, [&] {
                return ::ndk::AParcel_writeData(reply, result);
            });
            break;
        }
        case IAudioRemoteConnect::TRANSACTION_unRegisterSessionCallback: {
            if (impl == nullptr) {
                ret = STATUS_DEAD_OBJECT;
                break;
            }
            OptResult result;

            ::ndk::ScopedAStatus status = impl->unRegisterSessionCallback(&result);
            ret = internal::replyToMethod(reply, status, [&] {
                return ::ndk::AParcel_writeData(reply, result);
            });
            break;
        }
        case IAudioRemoteConnect::TRANSACTION_postMsg: {
            if (impl == nullptr) {
                ret = STATUS_DEAD_OBJECT;
                break;
            }
            int32_t msgType = 0;
            std::string msg;
            OptResult result;

            ret = AParcel_readInt32(request, &msgType);
            if (ret != STATUS_OK) break;
            ret = AParcel_readString(request, &msg, ::ndk::AParcel_stdStringAllocator);
            if (ret != STATUS_OK) break;

            ::ndk::ScopedAStatus status = impl->postMsg(msgType, msg, &result);
            ret = internal::replyToMethod(reply, status, [&] {
                return ::ndk::AParcel_writeData(reply, result);
            });
            break;
        }
        case IAudioRemoteConnect::TRANSACTION_getInterfaceVersion:
            ret = internal::replyWithVersion(reply, IAudioRemoteConnect::version);
            break;
        case IAudioRemoteConnect::TRANSACTION_getInterfaceHash:
            ret = internal::replyWithHash(reply, IAudioRemoteConnect::hash);
            break;
    }
    return ret;
}

// --- load-time statics ----------------------------------------------------------------------

// Defined once at load, never freed; null if the platform refused it, and
// then no binder object of this interface can be made or recognised.
static AIBinder_Class* const clazz = internal::defineInterfaceClass(
        IAudioRemoteConnect::descriptor,
        _aidl_vendor_tavix_hardware_audioremote_IAudioRemoteConnect_onTransact);

// Defined after the class so that its release is registered with the at-exit
// handlers after the class definition has run.
std::shared_ptr<IAudioRemoteConnect> IAudioRemoteConnect::default_impl = nullptr;

// --- interface statics ----------------------------------------------------------------------

IAudioRemoteConnect::IAudioRemoteConnect() {}
IAudioRemoteConnect::~IAudioRemoteConnect() {}

std::shared_ptr<IAudioRemoteConnect> IAudioRemoteConnect::fromBinder(
        const ::ndk::SpAIBinder& binder) {
    // The platform decides by descriptor; no second attempt is made, so a
    // binder of another interface never becomes a proxy of this one.
    if (!AIBinder_associateClass(binder.get(), clazz)) return nullptr;
    std::shared_ptr<IAudioRemoteConnect> local =
            internal::localObjectOf<IAudioRemoteConnect>(binder.get());
    if (local != nullptr) return local;
    return ::ndk::SharedRefBase::make<BpAudioRemoteConnect>(binder);
}

binder_status_t IAudioRemoteConnect::writeToParcel(
        AParcel* parcel, const std::shared_ptr<IAudioRemoteConnect>& instance) {
    if (instance == nullptr) return AParcel_writeStrongBinder(parcel, nullptr);
    return AParcel_writeStrongBinder(parcel, instance->asBinder().get());
}

binder_status_t IAudioRemoteConnect::readFromParcel(
        const AParcel* parcel, std::shared_ptr<IAudioRemoteConnect>* instance) {
    ::ndk::SpAIBinder binder;
    binder_status_t ret = AParcel_readStrongBinder(parcel, binder.getR());
    if (ret != STATUS_OK) return ret;
    *instance = fromBinder(binder);
    return STATUS_OK;
}

bool IAudioRemoteConnect::setDefaultImpl(const std::shared_ptr<IAudioRemoteConnect>& impl) {
    if (impl == nullptr) return false;
    default_impl = impl;
    return true;
}

const std::shared_ptr<IAudioRemoteConnect>& IAudioRemoteConnect::getDefaultImpl() {
    return default_impl;
}

// --- local object ---------------------------------------------------------------------------

BnAudioRemoteConnect::BnAudioRemoteConnect() {}
BnAudioRemoteConnect::~BnAudioRemoteConnect() {}

::ndk::SpAIBinder BnAudioRemoteConnect::createBinder() {
    return internal::makeStableBinder(clazz, this);
}

::ndk::ScopedAStatus BnAudioRemoteConnect::getInterfaceVersion(int32_t* out) {
    *out = IAudioRemoteConnect::version;
    return ::ndk::ScopedAStatus(AStatus_newOk());
}

::ndk::ScopedAStatus BnAudioRemoteConnect::getInterfaceHash(std::string* out) {
    *out = IAudioRemoteConnect::hash;
    return ::ndk::ScopedAStatus(AStatus_newOk());
}

// --- proxy ----------------------------------------------------------------------------------

BpAudioRemoteConnect::BpAudioRemoteConnect(const ::ndk::SpAIBinder& binder)
    : BpCInterface(binder) {}
BpAudioRemoteConnect::~BpAudioRemoteConnect() {}

::ndk::ScopedAStatus BpAudioRemoteConnect::registerSessionCallback(
        const std::shared_ptr<IAudioRemoteConnectCallback>& callback, OptResult* out) {
    return internal::callRemote(
            *this, TRANSACTION_registerSessionCallback,
            [&](AParcel* request) {
                return IAudioRemoteConnectCallback::writeToParcel(request, callback);
            },
            [&](const AParcel* reply) { return ::ndk::AParcel_readData(reply, out); },
            [&](IAudioRemoteConnect& fallback) {
                return fallback.registerSessionCallback(callback, out);
            });
}

::ndk::ScopedAStatus BpAudioRemoteConnect::unRegisterSessionCallback(OptResult* out) {
    return internal::callRemote(
            *this, TRANSACTION_unRegisterSessionCallback, internal::writeNoArguments,
            [&](const AParcel* reply) { return ::ndk::AParcel_readData(reply, out); },
            [&](IAudioRemoteConnect& fallback) { return fallback.unRegisterSessionCallback(out); });
}

::ndk::ScopedAStatus BpAudioRemoteConnect::postMsg(int32_t msgType, const std::string& msg,
                                                   OptResult* out) {
    return internal::callRemote(
            *this, TRANSACTION_postMsg,
            [&](AParcel* request) {
                binder_status_t ret = AParcel_writeInt32(request, msgType);
                if (ret != STATUS_OK) return ret;
                return internal::writeString(request, msg);
            },
            [&](const AParcel* reply) { return ::ndk::AParcel_readData(reply, out); },
            [&](IAudioRemoteConnect& fallback) { return fallback.postMsg(msgType, msg, out); });
}

::ndk::ScopedAStatus BpAudioRemoteConnect::getInterfaceVersion(int32_t* out) {
    const int32_t cached = cachedVersion.load(std::memory_order_relaxed);
    if (cached != -1) {
        *out = cached;
        return ::ndk::ScopedAStatus::fromStatus(STATUS_OK);
    }
    return internal::callRemote(
            *this, TRANSACTION_getInterfaceVersion, internal::writeNoArguments,
            [&](const AParcel* reply) {
                binder_status_t ret = AParcel_readInt32(reply, out);
                if (ret == STATUS_OK) cachedVersion.store(*out, std::memory_order_relaxed);
                return ret;
            },
            [&](IAudioRemoteConnect& fallback) { return fallback.getInterfaceVersion(out); });
}

::ndk::ScopedAStatus BpAudioRemoteConnect::getInterfaceHash(std::string* out) {
    // Held across the whole call, the transaction and any fallback included,
    // so concurrent first calls send one transaction after another.
    std::lock_guard<std::mutex> lock(cachedHashMutex);
    if (cachedHash != "-1") {
        *out = cachedHash;
        return ::ndk::ScopedAStatus::fromStatus(STATUS_OK);
    }
    return internal::callRemote(
            *this, TRANSACTION_getInterfaceHash, internal::writeNoArguments,
            [&](const AParcel* reply) {
                binder_status_t ret =
                        AParcel_readString(reply, out, ::ndk::AParcel_stdStringAllocator);
                if (ret == STATUS_OK) cachedHash = *out;
                return ret;
            },
            [&](IAudioRemoteConnect& fallback) { return fallback.getInterfaceHash(out); });
}

// --- default implementation -----------------------------------------------------------------

::ndk::ScopedAStatus IAudioRemoteConnectDefault::registerSessionCallback(
        const std::shared_ptr<IAudioRemoteConnectCallback>& /*callback*/, OptResult* /*out*/) {
    return ::ndk::ScopedAStatus(AStatus_fromStatus(STATUS_UNKNOWN_TRANSACTION));
}

::ndk::ScopedAStatus IAudioRemoteConnectDefault::unRegisterSessionCallback(OptResult* /*out*/) {
    return ::ndk::ScopedAStatus(AStatus_fromStatus(STATUS_UNKNOWN_TRANSACTION));
}

::ndk::ScopedAStatus IAudioRemoteConnectDefault::postMsg(int32_t /*msgType*/,
                                                         const std::string& /*msg*/,
                                                         OptResult* /*out*/) {
    return ::ndk::ScopedAStatus(AStatus_fromStatus(STATUS_UNKNOWN_TRANSACTION));
}

::ndk::ScopedAStatus IAudioRemoteConnectDefault::getInterfaceVersion(int32_t* out) {
    *out = 0;
    return ::ndk::ScopedAStatus(AStatus_newOk());
}

::ndk::ScopedAStatus IAudioRemoteConnectDefault::getInterfaceHash(std::string* out) {
    *out = "";
    return ::ndk::ScopedAStatus(AStatus_newOk());
}

::ndk::SpAIBinder IAudioRemoteConnectDefault::asBinder() { return ::ndk::SpAIBinder(); }

bool IAudioRemoteConnectDefault::isRemote() { return false; }

}  // namespace audioremote
}  // namespace hardware
}  // namespace tavix
}  // namespace vendor
}  // namespace aidl
