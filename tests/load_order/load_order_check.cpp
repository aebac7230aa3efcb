// The interface library used from static initialisers. This source is
// linked into a program together with the library's own sources, ahead of
// them or behind them (CMakeLists.txt beside it), so its initialisers run
// before or after the library's: what they see must not depend on that.
//
// At static initialisation it makes local objects of both interfaces, turns
// their binders back into the objects and, through in-process remotes, into
// proxies, calls both, sets and uses a default object, and writes down what
// it saw; the tests check it after main has started.
#include <memory>
#include <string>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <binder_host/testing.h>
#include <gtest/gtest.h>

#include "interface_plain_objects.h"

namespace {

using namespace aidl::vendor::tavix::hardware::audioremote;

using plain::Callback;
using plain::Fallback;
using plain::kHash;
using plain::Service;

struct Seen {
    std::string serviceDescriptor;   // of the local service's binder class
    std::string callbackDescriptor;  // of the local callback's
    bool localsComeBack = false;     // fromBinder of a local binder is the object
    bool crossedAreRefused = false;  // and not the other interface
    OptResult posted;                // through a proxy
    OptResult calledBack;            // the service calling the registered callback
    std::string proxyHash;
    std::string bnHash;
    int32_t proxyVersion = 0;
    OptResult fellBack;  // from a peer that knows no transaction
    bool defaultSet = false;
};

std::string descriptorOf(const ndk::SpAIBinder& binder) {
    const AIBinder_Class* clazz = AIBinder_getClass(binder.get());
    return clazz == nullptr ? "" : AIBinder_Class_getDescriptor(clazz);
}

Seen lookAtTheLibrary() {
    Seen seen;
    auto service = ndk::SharedRefBase::make<Service>();
    auto callback = ndk::SharedRefBase::make<Callback>();
    seen.serviceDescriptor = descriptorOf(service->asBinder());
    seen.callbackDescriptor = descriptorOf(callback->asBinder());
    seen.localsComeBack =
            IAudioRemoteConnect::fromBinder(service->asBinder()) == service &&
            IAudioRemoteConnectCallback::fromBinder(callback->asBinder()) == callback;
    seen.crossedAreRefused =
            IAudioRemoteConnect::fromBinder(callback->asBinder()) == nullptr &&
            IAudioRemoteConnectCallback::fromBinder(service->asBinder()) == nullptr;

    auto proxy = IAudioRemoteConnect::fromBinder(
            binder_host::makeInProcessRemote(service->asBinder()));
    if (proxy != nullptr) {
        proxy->postMsg(7, "early", &seen.posted);
        proxy->registerSessionCallback(callback, &seen.calledBack);
        proxy->getInterfaceHash(&seen.proxyHash);
        proxy->getInterfaceVersion(&seen.proxyVersion);
    }
    service->getInterfaceHash(&seen.bnHash);

    seen.defaultSet = IAudioRemoteConnect::setDefaultImpl(ndk::SharedRefBase::make<Fallback>());
    auto unknowing = IAudioRemoteConnect::fromBinder(binder_host::makeScriptedRemote(
            IAudioRemoteConnect::descriptor,
            [](transaction_code_t, const AParcel*, AParcel*) { return STATUS_UNKNOWN_TRANSACTION; }));
    if (unknowing != nullptr) unknowing->postMsg(4, "x", &seen.fellBack);
    return seen;
}

const Seen gSeen = lookAtTheLibrary();

TEST(LoadOrder, StaticInitialisersSeeACompleteLibrary) {
    EXPECT_EQ(IAudioRemoteConnect::descriptor, gSeen.serviceDescriptor);
    EXPECT_EQ(IAudioRemoteConnectCallback::descriptor, gSeen.callbackDescriptor);
    EXPECT_TRUE(gSeen.localsComeBack);
    EXPECT_TRUE(gSeen.crossedAreRefused);
    EXPECT_EQ((OptResult{7, "early"}), gSeen.posted);
    EXPECT_EQ((OptResult{9, "back heard"}), gSeen.calledBack);
    EXPECT_EQ(kHash, gSeen.proxyHash);
    EXPECT_EQ(kHash, gSeen.bnHash);
    EXPECT_EQ(1, gSeen.proxyVersion);
    EXPECT_TRUE(gSeen.defaultSet);
    EXPECT_EQ((OptResult{4, "from the default"}), gSeen.fellBack);
}

TEST(LoadOrder, TheStaticsHoldThePackagesValues) {
    EXPECT_STREQ("vendor.tavix.hardware.audioremote.IAudioRemoteConnect",
                 IAudioRemoteConnect::descriptor);
    EXPECT_STREQ("vendor.tavix.hardware.audioremote.IAudioRemoteConnectCallback",
                 IAudioRemoteConnectCallback::descriptor);
    EXPECT_EQ(kHash, IAudioRemoteConnect::hash);
    EXPECT_EQ(kHash, IAudioRemoteConnectCallback::hash);
    EXPECT_EQ(1, IAudioRemoteConnect::version);
    EXPECT_EQ(1, IAudioRemoteConnectCallback::version);
}

}  // namespace
