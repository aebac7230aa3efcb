// IAudioRemoteConnect: the service interface of the package. A vendor
// service implements it (through BnAudioRemoteConnect) and publishes its
// binder; a client turns that binder into an interface object with
// fromBinder and calls it (a BpAudioRemoteConnect when the service lives in
// another process).
//
//   std::shared_ptr<IAudioRemoteConnect> service = IAudioRemoteConnect::fromBinder(binder);
//   OptResult result;
//   ndk::ScopedAStatus status = service->postMsg(7, "hello", &result);
//
// Every method returns a status object and hands its results back through
// the pointer out-parameter, which is always last and must not be null. Every
// call is synchronous; nothing throws. Interface objects live under the
// shared ownership of ndk::SharedRefBase.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnectCallback.h>
#include <aidl/vendor/tavix/hardware/audioremote/OptResult.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

namespace aidl {
namespace vendor {
namespace tavix {
namespace hardware {
namespace audioremote {

class __attribute__((visibility("default"))) IAudioRemoteConnect : public ::ndk::ICInterface {
  public:
    // "vendor.tavix.hardware.audioremote.IAudioRemoteConnect"; also the
    // descriptor of the binder class, so it decides which binders fromBinder
    // accepts.
    static const char* descriptor;

    IAudioRemoteConnect();
    ~IAudioRemoteConnect() override;

    // Version and hash of the package; a local object reports these, a proxy
    // asks the remote object.
    static const int32_t version = 1;
    static inline const std::string hash = "7d04c9e15ab2f3608e4a1c7b92d5e0f3a6c81b47";

    static constexpr uint32_t TRANSACTION_registerSessionCallback = FIRST_CALL_TRANSACTION + 0;
    static constexpr uint32_t TRANSACTION_unRegisterSessionCallback = FIRST_CALL_TRANSACTION + 1;
    static constexpr uint32_t TRANSACTION_postMsg = FIRST_CALL_TRANSACTION + 2;
    static constexpr uint32_t TRANSACTION_getInterfaceVersion = FIRST_CALL_TRANSACTION + 16777214;
    static constexpr uint32_t TRANSACTION_getInterfaceHash = FIRST_CALL_TRANSACTION + 16777213;

    // The local object itself when `binder` is a local object of this
    // interface in this process; a new proxy when it is a binder of this
    // interface elsewhere; empty for a null binder or a binder of another
    // interface.
    static std::shared_ptr<IAudioRemoteConnect> fromBinder(const ::ndk::SpAIBinder& binder);
    // Writes `instance` as one strong binder (its asBinder()), a null binder
    // when `instance` is empty or has none. Returns the write's status.
    static binder_status_t writeToParcel(AParcel* parcel,
                                         const std::shared_ptr<IAudioRemoteConnect>& instance);
    // Reads one strong binder and stores fromBinder of it in *instance (empty
    // for a null binder or one of another interface) with STATUS_OK. A failed
    // read returns its status and leaves *instance unchanged.
    static binder_status_t readFromParcel(const AParcel* parcel,
                                          std::shared_ptr<IAudioRemoteConnect>* instance);

    // The process-wide object that proxies of this interface call when the
    // remote object answers STATUS_UNKNOWN_TRANSACTION. setDefaultImpl
    // refuses an empty reference (false, slot unchanged); otherwise it
    // replaces the slot atomically (std::atomic_store) and returns true, and a
    // proxy takes the slot with std::atomic_load, so a call that falls back
    // while another thread sets the slot gets the old object or the new one,
    // whole. getDefaultImpl returns the slot itself: a plain reference, to be
    // read only while no thread sets the slot. Released at exit.
    static bool setDefaultImpl(const std::shared_ptr<IAudioRemoteConnect>& impl);
    static const std::shared_ptr<IAudioRemoteConnect>& getDefaultImpl();
    static std::shared_ptr<IAudioRemoteConnect> default_impl;

    // An empty `callback` travels as a null binder.
    virtual ::ndk::ScopedAStatus registerSessionCallback(
            const std::shared_ptr<IAudioRemoteConnectCallback>& callback, OptResult* out) = 0;
    virtual ::ndk::ScopedAStatus unRegisterSessionCallback(OptResult* out) = 0;
    virtual ::ndk::ScopedAStatus postMsg(int32_t msgType, const std::string& msg,
                                         OptResult* out) = 0;
    virtual ::ndk::ScopedAStatus getInterfaceVersion(int32_t* out) = 0;
    virtual ::ndk::ScopedAStatus getInterfaceHash(std::string* out) = 0;
};

// A ready base for a default implementation: every method answers
// STATUS_UNKNOWN_TRANSACTION and leaves its out-parameters alone; the version
// is 0 and the hash empty, both with an OK status; it has no binder.
class __attribute__((visibility("default"))) IAudioRemoteConnectDefault
    : public IAudioRemoteConnect {
  public:
    ::ndk::ScopedAStatus registerSessionCallback(
            const std::shared_ptr<IAudioRemoteConnectCallback>& callback,
            OptResult* out) override;
    ::ndk::ScopedAStatus unRegisterSessionCallback(OptResult* out) override;
    ::ndk::ScopedAStatus postMsg(int32_t msgType, const std::string& msg,
                                 OptResult* out) override;
    ::ndk::ScopedAStatus getInterfaceVersion(int32_t* out) override;
    ::ndk::ScopedAStatus getInterfaceHash(std::string* out) override;
    ::ndk::SpAIBinder asBinder() override;
    bool isRemote() override;
};

}  // namespace audioremote
}  // namespace hardware
}  // namespace tavix
}  // namespace vendor
}  // namespace aidl
