// BpAudioRemoteConnectCallback: a proxy for an IAudioRemoteConnectCallback
// that lives in another process. Made by IAudioRemoteConnectCallback::
// fromBinder (or ndk::SharedRefBase::make on a binder of the interface).
//
// Each method is one synchronous transaction with FLAG_PRIVATE_VENDOR on the
// held binder. A transport or parcel failure comes back as
// AStatus_fromStatus of its code; an error status from the remote object
// comes back unchanged; success as an OK status. When the remote object does
// not know the transaction and a default implementation is set, that
// object's status comes back unchanged. Results are read in place into the
// caller's objects, which are not reset first; after a failed read the
// values before it already hold the reply's contents.
//
// getInterfaceVersion and getInterfaceHash keep the first successful answer
// (a remote -1 or "-1" is stored but asked again next time). Any thread may
// call any method; getInterfaceHash runs one call at a time per proxy.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnectCallback.h>
#include <android/binder_auto_utils.h>
#include <android/binder_interface_utils.h>

namespace aidl {
namespace vendor {
namespace tavix {
namespace hardware {
namespace audioremote {

class __attribute__((visibility("default"))) BpAudioRemoteConnectCallback
    : public ::ndk::BpCInterface<IAudioRemoteConnectCallback> {
  public:
    // Holds one more strong reference to `binder` (null gives a proxy that
    // holds null) for the proxy's lifetime.
    explicit BpAudioRemoteConnectCallback(const ::ndk::SpAIBinder& binder);
    ~BpAudioRemoteConnectCallback() override;

    // Sends the caller's record and reads the reply's record over it.
    ::ndk::ScopedAStatus readStreamBuffer(InfoData* data, OptResult* out) override;
    ::ndk::ScopedAStatus writeStreamBuffer(const InfoData& data, OptResult* out) override;
    ::ndk::ScopedAStatus onMsgRecived(int32_t msgType, const std::string& msg,
                                      OptResult* out) override;
    ::ndk::ScopedAStatus getInterfaceVersion(int32_t* out) override;
    ::ndk::ScopedAStatus getInterfaceHash(std::string* out) override;

    // The remote version once known; -1 while nothing is cached.
    std::atomic<int32_t> cachedVersion{-1};
    // The remote hash once known; "-1" while nothing is cached. Guarded by
    // cachedHashMutex, which guards only this cache: getInterfaceHash never
    // holds it across the transaction or a default implementation's
    // getInterfaceHash, so a call nested on the same thread may ask this
    // proxy again.
    std::string cachedHash = "-1";
    std::mutex cachedHashMutex;
};

}  // namespace audioremote
}  // namespace hardware
}  // namespace tavix
}  // namespace vendor
}  // namespace aidl
