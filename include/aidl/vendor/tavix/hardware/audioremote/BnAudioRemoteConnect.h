// BnAudioRemoteConnect: the base of a local implementation of
// IAudioRemoteConnect. A service derives from it, implements the three
// methods, makes the object with ndk::SharedRefBase::make and publishes
// asBinder().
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

#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnect.h>
#include <android/binder_auto_utils.h>
#include <android/binder_interface_utils.h>

namespace aidl {
namespace vendor {
namespace tavix {
namespace hardware {
namespace audioremote {

class __attribute__((visibility("default"))) BnAudioRemoteConnect
    : public ::ndk::BnCInterface<IAudioRemoteConnect> {
  public:
    BnAudioRemoteConnect();
    ~BnAudioRemoteConnect() override;

    // Always IAudioRemoteConnect::version and ::hash, with an OK status; the
    // dispatch answers the meta transactions with the same.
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
