// Loaded by exit_program with dlopen, after that program registered its
// at-exit handler, so that the handler runs once the interface library's
// statics have been destroyed. exercise() makes the calls that may run while a
// process exits: the hash and the version from a Bn object, from its dispatch
// and from fresh proxies (so that nothing is cached), a fallback to the
// default object, and fromBinder. Returns the number of wrong answers.
#include <memory>
#include <string>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <binder_host/testing.h>

#include "interface_plain_objects.h"

namespace {

using namespace aidl::vendor::tavix::hardware::audioremote;

using plain::Callback;
using plain::Fallback;
using plain::kHash;
using plain::Service;

// What the calls need, made on the first exercise() and kept for the process
// (reachable, so that no leak is reported).
struct Objects {
    std::shared_ptr<Service> service = ndk::SharedRefBase::make<Service>();
    std::shared_ptr<Callback> callback = ndk::SharedRefBase::make<Callback>();
    ndk::SpAIBinder serviceRemote = binder_host::makeInProcessRemote(service->asBinder());
    ndk::SpAIBinder callbackRemote = binder_host::makeInProcessRemote(callback->asBinder());
    ndk::SpAIBinder unknowing = binder_host::makeScriptedRemote(
            IAudioRemoteConnect::descriptor,
            [](transaction_code_t, const AParcel*, AParcel*) { return STATUS_UNKNOWN_TRANSACTION; });
};
Objects* gObjects = nullptr;

template <class I>
int checkMeta(I& object, int32_t expectedVersion) {
    int wrong = 0;
    int32_t version = 0;
    std::string hash;
    if (!object.getInterfaceVersion(&version).isOk() || version != expectedVersion) ++wrong;
    if (!object.getInterfaceHash(&hash).isOk() || hash != kHash) ++wrong;
    return wrong;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int exercise(bool first) {
    if (gObjects == nullptr) {
        gObjects = new Objects();
        IAudioRemoteConnect::setDefaultImpl(ndk::SharedRefBase::make<Fallback>());
    }
    Objects& o = *gObjects;
    int wrong = checkMeta(*o.service, 1) + checkMeta(*o.callback, 1);
    auto serviceProxy = IAudioRemoteConnect::fromBinder(o.serviceRemote);
    auto callbackProxy = IAudioRemoteConnectCallback::fromBinder(o.callbackRemote);
    if (serviceProxy == nullptr || callbackProxy == nullptr) return wrong + 1;
    wrong += checkMeta(*serviceProxy, 1) + checkMeta(*callbackProxy, 1);
    if (IAudioRemoteConnect::fromBinder(o.service->asBinder()) != o.service) ++wrong;

    // While the library runs the default object answers; once the process
    // exits the slot is released and the call comes back unknown.
    auto unknowing = IAudioRemoteConnect::fromBinder(o.unknowing);
    if (unknowing == nullptr) return wrong + 1;
    OptResult result;
    ndk::ScopedAStatus status = unknowing->postMsg(3, "x", &result);
    if (first) {
        if (!status.isOk() || result != OptResult{3, "from the default"}) ++wrong;
    } else if (status.getStatus() != STATUS_UNKNOWN_TRANSACTION) {
        ++wrong;
    }
    return wrong;
}
