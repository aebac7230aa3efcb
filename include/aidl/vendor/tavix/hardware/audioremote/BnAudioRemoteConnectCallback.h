// BnAudioRemoteConnectCallback: the base of a local implementation of
// IAudioRemoteConnectCallback. Derive from it, implement the three methods,
// and make the object with ndk::SharedRefBase::make.
//
// Its first asBinder() makes a binder object of the interface's class, marks
// it VINTF-stable and keeps only a weak reference to it; while anybody holds
// that binder every asBinder() returns it. The binder object holds a strong
// reference to this object, so the implementation outlives its binder.
// Incoming transactions run the methods on the platform's binder threads,
// possibly several at once; serialising them is the implementation's job.
#pragma once

#include <cstdint>
#include <string>

#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnectCallback.h>
#include <android/binder_auto_utils.h>
#include <android/binder_interface_utils.h>

namespace aidl {
namespace vendor {
namespace tavix {
namespace hardware {
namespace audioremote {

class __attribute__((visibility("default"))) BnAudioRemoteConnectCallback
    : public ::ndk::BnCInterface<IAudioRemoteConnectCallback> {
  public:
    BnAudioRemoteConnectCallback();
    ~BnAudioRemoteConnectCallback() override;

    // Always IAudioRemoteConnectCallback::version and ::hash, with an OK
    // status; the dispatch answers the meta transactions with the same.
    ::ndk::ScopedAStatus getInterfaceVersion(int32_t* out) final;
    ::ndk::ScopedAStatus getInterfaceHash(std::string* out) final;

  protected:
    // A new VINTF-stable binder object for this object. Empty, and nothing
    // marked, when the binder class could not be defined or the platform
    // makes no object.
    ::ndk::SpAIBinder createBinder() override;
};

}  // namespace audioremote
}  // namespace hardware
}  // namespace tavix
}  // namespace vendor
}  // namespace aidl
