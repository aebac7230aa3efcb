// IAudioRemoteConnectCallback: statics, binder class and dispatch, local,
// proxy and default classes. IAudioRemoteConnect.cpp follows the same layout.
//
// Load order: this source must be linked after IAudioRemoteConnect.cpp, so
// that the binder class of IAudioRemoteConnect is defined before this one and
// this interface's default_impl is released first at exit (see there).

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnectCallback.h>
#include <aidl/vendor/tavix/hardware/audioremote/BpAudioRemoteConnectCallback.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnectCallback.h>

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

const char* IAudioRemoteConnectCallback::descriptor =
        "vendor.tavix.hardware.audioremote.IAudioRemoteConnectCallback";
const int32_t IAudioRemoteConnectCallback::version;

// --- dispatch -----------------------------------------------------------------------------

// Every transaction that reaches a local binder object of this interface.
// Arguments are read in parameter order into fresh locals; the first failed
// read is returned with nothing written and the implementation not called.
// A method transaction on a binder object without an implementation (one not
// made by createBinder) answers STATUS_DEAD_OBJECT before reading anything:
// there is nobody to call. The meta transactions need no implementation.
//
// An InfoData argument is a local of its case, so the descriptors that
// arrived with it are closed when the transaction returns; an implementation
// that keeps one duplicates it.
static binder_status_t
_aidl_vendor_tavix_hardware_audioremote_IAudioRemoteConnectCallback_onTransact(
        AIBinder* binder, transaction_code_t code, const AParcel* request, AParcel* reply) {
    // Declared first so that it is released last, after the call's records:
    // the implementation outlives the call even if its binder object dies.
    const std::shared_ptr<BnAudioRemoteConnectCallback> impl =
            internal::localObjectOf<BnAudioRemoteConnectCallback>(binder);

    binder_status_t ret = STATUS_UNKNOWN_TRANSACTION;
    switch (code) {
        case IAudioRemoteConnectCallback::TRANSACTION_readStreamBuffer: {
            if (impl == nullptr) {
                ret = STATUS_DEAD_OBJECT;
                break;
            }
            InfoData data;
            OptResult result;

            ret = ::ndk::AParcel_readData(request, &data);
            if (ret != STATUS_OK) break;

            ::ndk::ScopedAStatus status = impl->readStreamBuffer(&data, &result);
            ret = internal::replyToMethod(reply, status, [&] {
                binder_status_t written = ::ndk::AParcel_writeData(reply, result);
                if (written != STATUS_OK) return written;
                return ::ndk::AParcel_writeData(reply, data);
            });
            break;
        }
        case IAudioRemoteConnectCallback::TRANSACTION_writeStreamBuffer: {
            if (impl == nullptr) {
                ret = STATUS_DEAD_OBJECT;
                break;
            }
            InfoData data;
            OptResult result;

            ret = ::ndk::AParcel_readData(request, &data);
            if (ret != STATUS_OK) break;

            ::ndk::ScopedAStatus status = impl->writeStreamBuffer(data, &result);
            ret = internal::replyToMethod(reply, status, [&] {
                return ::ndk::AParcel_writeData(reply, result);
            });
            break;
        }
        case IAudioRemoteConnectCallback::TRANSACTION_onMsgRecived: {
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

            ::ndk::ScopedAStatus status = impl->onMsgRecived(msgType, msg, &result);
            ret = internal::replyToMethod(reply, status, [&] {
                return ::ndk::AParcel_writeData(reply, result);
            });
            break;
        }
        case IAudioRemoteConnectCallback::TRANSACTION_getInterfaceVersion:
            ret = internal::replyWithVersion(reply, IAudioRemoteConnectCallback::version);
            break;
        case IAudioRemoteConnectCallback::TRANSACTION_getInterfaceHash:
            ret = internal::replyWithHash(reply, IAudioRemoteConnectCallback::hash);
            break;
    }
    return ret;
}

// --- load-time statics ----------------------------------------------------------------------

// Defined once at load, never freed; null if the platform refused it, and
// then no binder object of this interface can be made or recognised.
static AIBinder_Class* const clazz = internal::defineInterfaceClass(
        IAudioRemoteConnectCallback::descriptor,
        _aidl_vendor_tavix_hardware_audioremote_IAudioRemoteConnectCallback_onTransact);

// Defined after the class so that its release is registered with the at-exit
// handlers after the class definition has run.
std::shared_ptr<IAudioRemoteConnectCallback> IAudioRemoteConnectCallback::default_impl = nullptr;

// --- interface statics ----------------------------------------------------------------------

IAudioRemoteConnectCallback::IAudioRemoteConnectCallback() {}
IAudioRemoteConnectCallback::~IAudioRemoteConnectCallback() {}

std::shared_ptr<IAudioRemoteConnectCallback> IAudioRemoteConnectCallback::fromBinder(
        const ::ndk::SpAIBinder& binder) {
    // The platform decides by descriptor; no second attempt is made, so a
    // binder of another interface never becomes a proxy of this one.
    if (!AIBinder_associateClass(binder.get(), clazz)) return nullptr;
    std::shared_ptr<IAudioRemoteConnectCallback> local =
            internal::localObjectOf<IAudioRemoteConnectCallback>(binder.get());
    if (local != nullptr) return local;
    return ::ndk::SharedRefBase::make<BpAudioRemoteConnectCallback>(binder);
}

binder_status_t IAudioRemoteConnectCallback::writeToParcel(
        AParcel* parcel, const std::shared_ptr<IAudioRemoteConnectCallback>& instance) {
    if (instance == nullptr) return AParcel_writeStrongBinder(parcel, nullptr);
    return AParcel_writeStrongBinder(parcel, instance->asBinder().get());
}

binder_status_t IAudioRemoteConnectCallback::readFromParcel(
        const AParcel* parcel, std::shared_ptr<IAudioRemoteConnectCallback>* instance) {
    ::ndk::SpAIBinder binder;
    binder_status_t ret = AParcel_readStrongBinder(parcel, binder.getR());
    if (ret != STATUS_OK) return ret;
    *instance = fromBinder(binder);
    return STATUS_OK;
}

bool IAudioRemoteConnectCallback::setDefaultImpl(
        const std::shared_ptr<IAudioRemoteConnectCallback>& impl) {
    if (impl == nullptr) return false;
    default_impl = impl;
    return true;
}

const std::shared_ptr<IAudioRemoteConnectCallback>& IAudioRemoteConnectCallback::getDefaultImpl() {
    return default_impl;
}

// --- local object ---------------------------------------------------------------------------

BnAudioRemoteConnectCallback::BnAudioRemoteConnectCallback() {}
BnAudioRemoteConnectCallback::~BnAudioRemoteConnectCallback() {}

::ndk::SpAIBinder BnAudioRemoteConnectCallback::createBinder() {
    return internal::makeStableBinder(clazz, this);
}

::ndk::ScopedAStatus BnAudioRemoteConnectCallback::getInterfaceVersion(int32_t* out) {
    *out = IAudioRemoteConnectCallback::version;
    return ::ndk::ScopedAStatus(AStatus_newOk());
}

::ndk::ScopedAStatus BnAudioRemoteConnectCallback::getInterfaceHash(std::string* out) {
    *out = IAudioRemoteConnectCallback::hash;
    return ::ndk::ScopedAStatus(AStatus_newOk());
}

// --- proxy ----------------------------------------------------------------------------------

BpAudioRemoteConnectCallback::BpAudioRemoteConnectCallback(const ::ndk::SpAIBinder& binder)
    : BpCInterface(binder) {}
BpAudioRemoteConnectCallback::~BpAudioRemoteConnectCallback() {}

::ndk::ScopedAStatus BpAudioRemoteConnectCallback::readStreamBuffer(InfoData* data,
                                                                    OptResult* out) {
    return internal::callRemote(
            *this, TRANSACTION_readStreamBuffer,
            [&](AParcel* request) { return ::ndk::AParcel_writeData(request, *data); },
            [&](const AParcel* reply) {
                binder_status_t ret = ::ndk::AParcel_readData(reply, out);
                if (ret != STATUS_OK) return ret;
                return ::ndk::AParcel_readData(reply, data);
            },
            [&](IAudioRemoteConnectCallback& fallback) {
                return fallback.readStreamBuffer(data, out);
            });
}

::ndk::ScopedAStatus BpAudioRemoteConnectCallback::writeStreamBuffer(const InfoData& data,
                                                                     OptResult* out) {
    return internal::callRemote(
            *this, TRANSACTION_writeStreamBuffer,
            [&](AParcel* request) { return ::ndk::AParcel_writeData(request, data); },
            [&](const AParcel* reply) { return ::ndk::AParcel_readData(reply, out); },
            [&](IAudioRemoteConnectCallback& fallback) {
                return fallback.writeStreamBuffer(data, out);
            });
}

::ndk::ScopedAStatus BpAudioRemoteConnectCallback::onMsgRecived(int32_t msgType,
                                                                const std::string& msg,
                                                                OptResult* out) {
    return internal::callRemote(
            *this, TRANSACTION_onMsgRecived,
            [&](AParcel* request) {
                binder_status_t ret = AParcel_writeInt32(request, msgType);
                if (ret != STATUS_OK) return ret;
                return internal::writeString(request, msg);
            },
            [&](const AParcel* reply) { return ::ndk::AParcel_readData(reply, out); },
            [&](IAudioRemoteConnectCallback& fallback) {
                return fallback.onMsgRecived(msgType, msg, out);
            });
}

::ndk::ScopedAStatus BpAudioRemoteConnectCallback::getInterfaceVersion(int32_t* out) {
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
            [&](IAudioRemoteConnectCallback& fallback) {
                return fallback.getInterfaceVersion(out);
            });
}

::ndk::ScopedAStatus BpAudioRemoteConnectCallback::getInterfaceHash(std::string* out) {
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
            [&](IAudioRemoteConnectCallback& fallback) { return fallback.getInterfaceHash(out); });
}

// --- default implementation -----------------------------------------------------------------

::ndk::ScopedAStatus IAudioRemoteConnectCallbackDefault::readStreamBuffer(InfoData* /*data*/,
                                                                          OptResult* /*out*/) {
    return ::ndk::ScopedAStatus(AStatus_fromStatus(STATUS_UNKNOWN_TRANSACTION));
}

::ndk::ScopedAStatus IAudioRemoteConnectCallbackDefault::writeStreamBuffer(
        const InfoData& /*data*/, OptResult* /*out*/) {
    return ::ndk::ScopedAStatus(AStatus_fromStatus(STATUS_UNKNOWN_TRANSACTION));
}

::ndk::ScopedAStatus IAudioRemoteConnectCallbackDefault::onMsgRecived(int32_t /*msgType*/,
                                                                      const std::string& /*msg*/,
                                                                      OptResult* /*out*/) {
    return ::ndk::ScopedAStatus(AStatus_fromStatus(STATUS_UNKNOWN_TRANSACTION));
}

::ndk::ScopedAStatus IAudioRemoteConnectCallbackDefault::getInterfaceVersion(int32_t* out) {
    *out = 0;
    return ::ndk::ScopedAStatus(AStatus_newOk());
}

::ndk::ScopedAStatus IAudioRemoteConnectCallbackDefault::getInterfaceHash(std::string* out) {
    *out = "";
    return ::ndk::ScopedAStatus(AStatus_newOk());
}

::ndk::SpAIBinder IAudioRemoteConnectCallbackDefault::asBinder() { return ::ndk::SpAIBinder(); }

bool IAudioRemoteConnectCallbackDefault::isRemote() { return false; }

}  // namespace audioremote
}  // namespace hardware
}  // namespace tavix
}  // namespace vendor
}  // namespace aidl
