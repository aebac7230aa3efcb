// Identity of interface objects: what fromBinder makes of a binder (over
// every remote of interface_remotes.h), one binder per local object while it
// is referenced, who keeps whom alive, the binder classes, interface
// references in parcels, and the factory that every interface object comes
// from.

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interface_remotes.h"

namespace {

using namespace itest;

enum class Outcome { kEmpty, kItself, kProxy };

class IdentityOverRemotes : public ::testing::TestWithParam<RemoteKind> {
  protected:
    // What a reached binder of a local object turns into: a proxy when calls
    // are marshalled, else the object itself.
    Outcome reached() const { return remotes.marshalled() ? Outcome::kProxy : Outcome::kItself; }
    Remotes remotes{GetParam()};
};
INSTANTIATE_OVER_REMOTES(IdentityOverRemotes);

TEST_P(IdentityOverRemotes, FromBinderGivesTheLocalObjectAProxyOrNothing) {
    auto service = ndk::SharedRefBase::make<RecordingService>();
    auto callback = ndk::SharedRefBase::make<RecordingCallback>();
    ndk::SpAIBinder serviceRemote = remotes.reach(service->asBinder());
    ndk::SpAIBinder callbackRemote = remotes.reach(callback->asBinder());
    ScriptedPeer scriptedService(IAudioRemoteConnect::descriptor,
                                 [](transaction_code_t, const AParcel*, AParcel*) {
                                     return STATUS_UNKNOWN_TRANSACTION;
                                 });
    ScriptedPeer scriptedCallback(IAudioRemoteConnectCallback::descriptor,
                                  [](transaction_code_t, const AParcel*, AParcel*) {
                                      return STATUS_UNKNOWN_TRANSACTION;
                                  });
    struct Case {
        const char* name;
        bool asCallback;  // which interface's fromBinder
        ndk::SpAIBinder binder;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
            {"null, as the service", false, ndk::SpAIBinder(), Outcome::kEmpty},
            {"null, as the callback", true, ndk::SpAIBinder(), Outcome::kEmpty},
            {"local service", false, service->asBinder(), Outcome::kItself},
            {"local callback", true, callback->asBinder(), Outcome::kItself},
            {"local callback as the service", false, callback->asBinder(), Outcome::kEmpty},
            {"local service as the callback", true, service->asBinder(), Outcome::kEmpty},
            {"reached service", false, serviceRemote, reached()},
            {"reached callback", true, callbackRemote, reached()},
            {"reached callback as the service", false, callbackRemote, Outcome::kEmpty},
            {"reached service as the callback", true, serviceRemote, Outcome::kEmpty},
            {"scripted service", false, scriptedService.binder, Outcome::kProxy},
            {"scripted callback as the service", false, scriptedCallback.binder, Outcome::kEmpty},
            {"scripted service as the callback", true, scriptedService.binder, Outcome::kEmpty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<ndk::ICInterface> object;
        if (c.asCallback) {
            object = IAudioRemoteConnectCallback::fromBinder(c.binder);
        } else {
            object = IAudioRemoteConnect::fromBinder(c.binder);
        }
        switch (c.outcome) {
            case Outcome::kEmpty:
                EXPECT_EQ(nullptr, object);
                break;
            case Outcome::kItself:
                ASSERT_NE(nullptr, object);
                EXPECT_EQ(c.asCallback ? static_cast<ndk::ICInterface*>(callback.get())
                                       : static_cast<ndk::ICInterface*>(service.get()),
                          object.get());
                EXPECT_FALSE(object->isRemote());
                break;
            case Outcome::kProxy:
                ASSERT_NE(nullptr, object);
                EXPECT_TRUE(object->isRemote());
                EXPECT_EQ(c.binder.get(), object->asBinder().get());
                break;
        }
    }
}

// A remote binder gives a new proxy each time; a local one the object itself.
TEST_P(IdentityOverRemotes, EveryFromBinderOfARemoteMakesItsOwnProxy) {
    auto service = ndk::SharedRefBase::make<RecordingService>();
    ndk::SpAIBinder remote = remotes.reach(service->asBinder());
    auto first = IAudioRemoteConnect::fromBinder(remote);
    auto second = IAudioRemoteConnect::fromBinder(remote);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(remotes.marshalled(), first != second);
    EXPECT_EQ(first->asBinder().get(), second->asBinder().get());
    EXPECT_EQ(remote.get(), first->asBinder().get());
}

// A proxy holds exactly one strong reference to its binder while it lives;
// the local object itself takes none.
TEST_P(IdentityOverRemotes, AProxyHoldsOneReferenceToItsBinder) {
    auto service = ndk::SharedRefBase::make<RecordingService>();
    ndk::SpAIBinder remote = remotes.reach(service->asBinder());
    ASSERT_NE(nullptr, remote.get());
    const int32_t before = AIBinder_debugGetRefCount(remote.get());
    const int32_t held = remotes.marshalled() ? before + 1 : before;

    auto proxy = IAudioRemoteConnect::fromBinder(remote);
    ASSERT_NE(nullptr, proxy);
    EXPECT_EQ(held, AIBinder_debugGetRefCount(remote.get()));
    OptResult result;
    EXPECT_TRUE(proxy->postMsg(1, "x", &result).isOk());
    int32_t version = 0;
    EXPECT_TRUE(proxy->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(held, AIBinder_debugGetRefCount(remote.get()));

    proxy.reset();
    EXPECT_EQ(before, AIBinder_debugGetRefCount(remote.get()));
}

template <class Local>
void expectOneBinderWhileReferenced(const std::shared_ptr<Local>& object) {
    ndk::SpAIBinder first = object->asBinder();
    ASSERT_NE(nullptr, first.get());
    EXPECT_EQ(first.get(), object->asBinder().get());
    ndk::ScopedAIBinder_Weak weak(AIBinder_Weak_new(first.get()));

    first = ndk::SpAIBinder();
    EXPECT_EQ(nullptr, weak.promote().get());  // released with its last reference

    ndk::SpAIBinder next = object->asBinder();
    ASSERT_NE(nullptr, next.get());
    EXPECT_EQ(nullptr, weak.promote().get());  // a new binder, not the old one revived
    EXPECT_EQ(next.get(), object->asBinder().get());
    EXPECT_EQ(static_cast<ndk::ICInterface*>(object.get()),
              Local::fromBinder(next).get());
}

TEST(Identity, OneBinderPerLocalObjectWhileItIsReferenced) {
    expectOneBinderWhileReferenced(ndk::SharedRefBase::make<RecordingService>());
    expectOneBinderWhileReferenced(ndk::SharedRefBase::make<RecordingCallback>());
}

// The binder keeps its implementation alive: an implementation whose owner
// let go lives on until the last reference to its binder (here a remote
// reference, as a client's would be) is gone.
TEST(Identity, TheImplementationLivesAsLongAsItsBinder) {
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto service = ndk::SharedRefBase::make<RecordingService>([destroyed] { *destroyed = true; });
    ndk::SpAIBinder remote = binder_host::makeInProcessRemote(service->asBinder());
    service.reset();
    EXPECT_FALSE(*destroyed);

    auto proxy = IAudioRemoteConnect::fromBinder(remote);
    ASSERT_NE(nullptr, proxy);
    OptResult result;
    EXPECT_TRUE(proxy->postMsg(3, "still here", &result).isOk());
    EXPECT_EQ((OptResult{5, "done"}), result);
    EXPECT_FALSE(*destroyed);

    proxy.reset();
    remote = ndk::SpAIBinder();
    EXPECT_TRUE(*destroyed);
}

TEST_P(IdentityOverRemotes, BinderClassesCarryTheInterfaceDescriptors) {
    EXPECT_STREQ("vendor.tavix.hardware.audioremote.IAudioRemoteConnect",
                 IAudioRemoteConnect::descriptor);
    EXPECT_STREQ("vendor.tavix.hardware.audioremote.IAudioRemoteConnectCallback",
                 IAudioRemoteConnectCallback::descriptor);
    auto service = ndk::SharedRefBase::make<RecordingService>();
    auto callback = ndk::SharedRefBase::make<RecordingCallback>();
    ndk::SpAIBinder serviceRemote = remotes.reach(service->asBinder());
    ASSERT_NE(nullptr, IAudioRemoteConnect::fromBinder(serviceRemote));  // associates the class
    struct Case {
        const char* name;
        ndk::SpAIBinder binder;
        const char* descriptor;
    };
    const std::vector<Case> cases = {
            {"local service", service->asBinder(), IAudioRemoteConnect::descriptor},
            {"local callback", callback->asBinder(), IAudioRemoteConnectCallback::descriptor},
            {"reached service", serviceRemote, IAudioRemoteConnect::descriptor},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AIBinder_Class* clazz = AIBinder_getClass(c.binder.get());
        ASSERT_NE(nullptr, clazz);
        EXPECT_STREQ(c.descriptor, AIBinder_Class_getDescriptor(clazz));
    }
    EXPECT_NE(AIBinder_getClass(service->asBinder().get()),
              AIBinder_getClass(callback->asBinder().get()));
}

// Interface references in parcels: one strong binder, null for nothing.
TEST(Identity, InterfaceReferencesTravelAsOneBinder) {
    auto service = ndk::SharedRefBase::make<RecordingService>();
    auto callback = ndk::SharedRefBase::make<RecordingCallback>();
    ndk::SpAIBinder remote = binder_host::makeInProcessRemote(service->asBinder());
    auto proxy = IAudioRemoteConnect::fromBinder(remote);
    ASSERT_NE(nullptr, proxy);
    struct Case {
        const char* name;
        std::shared_ptr<IAudioRemoteConnect> written;
        AIBinder* binder;              // what the parcel holds
        IAudioRemoteConnect* read;     // what reading it gives, null for empty
    };
    const std::vector<Case> cases = {
            {"empty", nullptr, nullptr, nullptr},
            {"default object", ndk::SharedRefBase::make<IAudioRemoteConnectDefault>(), nullptr,
             nullptr},
            {"local object", service, service->asBinder().get(), service.get()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ndk::ScopedAParcel parcel(AParcel_create());
        ASSERT_EQ(STATUS_OK, IAudioRemoteConnect::writeToParcel(parcel.get(), c.written));
        AParcel_setDataPosition(parcel.get(), 0);
        ndk::SpAIBinder binder;
        ASSERT_EQ(STATUS_OK, AParcel_readStrongBinder(parcel.get(), binder.getR()));
        EXPECT_EQ(c.binder, binder.get());
        EXPECT_EQ(AParcel_getDataSize(parcel.get()), AParcel_getDataPosition(parcel.get()));

        AParcel_setDataPosition(parcel.get(), 0);
        std::shared_ptr<IAudioRemoteConnect> read = proxy;
        EXPECT_EQ(STATUS_OK, IAudioRemoteConnect::readFromParcel(parcel.get(), &read));
        EXPECT_EQ(c.read, read.get());
    }

    // A proxy writes the binder it holds; reading it back makes a new proxy.
    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(STATUS_OK, IAudioRemoteConnect::writeToParcel(parcel.get(), proxy));
    AParcel_setDataPosition(parcel.get(), 0);
    std::shared_ptr<IAudioRemoteConnect> read;
    EXPECT_EQ(STATUS_OK, IAudioRemoteConnect::readFromParcel(parcel.get(), &read));
    ASSERT_NE(nullptr, read);
    EXPECT_TRUE(read->isRemote());
    EXPECT_EQ(remote.get(), read->asBinder().get());

    // The other interface's binder reads as empty; a failed read keeps the
    // previous value.
    parcel.set(AParcel_create());
    ASSERT_EQ(STATUS_OK, AParcel_writeStrongBinder(parcel.get(), callback->asBinder().get()));
    AParcel_setDataPosition(parcel.get(), 0);
    EXPECT_EQ(STATUS_OK, IAudioRemoteConnect::readFromParcel(parcel.get(), &read));
    EXPECT_EQ(nullptr, read);
    read = proxy;
    EXPECT_NE(STATUS_OK, IAudioRemoteConnect::readFromParcel(parcel.get(), &read));
    EXPECT_EQ(proxy, read);
}

}  // namespace

namespace {

using namespace itest;

// --- the factory of interface objects ------------------------------------------------------

constexpr const char* kMisuse = "constructed outside ndk::SharedRefBase::make";

// An object whose constructor makes another one, and one whose first base
// does: a make nested in a make is still a make.
class MakesAnother : public RecordingService {
  public:
    MakesAnother() : inner(ndk::SharedRefBase::make<RecordingCallback>()) {}
    std::shared_ptr<RecordingCallback> inner;
};
struct MakerBase {
    MakerBase() : made(ndk::SharedRefBase::make<RecordingCallback>()) {}
    std::shared_ptr<RecordingCallback> made;
};
class MadeAfterABase : public MakerBase, public RecordingService {};

TEST(SharedRefFactory, NestedMakesAreMakes) {
    auto outer = ndk::SharedRefBase::make<MakesAnother>();
    ASSERT_NE(nullptr, outer->inner);
    EXPECT_NE(nullptr, outer->asBinder().get());
    EXPECT_NE(nullptr, outer->inner->asBinder().get());
    auto second = ndk::SharedRefBase::make<MadeAfterABase>();
    EXPECT_NE(nullptr, second->made->asBinder().get());
    EXPECT_EQ(static_cast<ndk::ICInterface*>(second.get()),
              IAudioRemoteConnect::fromBinder(second->asBinder()).get());
}

// Made any other way, an object would be owned twice (by its maker and by the
// shared ownership that asBinder founds) and freed twice. It is refused at
// once, in its constructor, with a message.
TEST(SharedRefFactory, ObjectsMadeElsewhereAbortAtOnce) {
    class WithAMember : public RecordingService {
      public:
        RecordingCallback member;  // has no ownership of its own to found
    };
    EXPECT_DEATH({ RecordingService onTheStack; }, kMisuse);
    EXPECT_DEATH({ auto shared = std::make_shared<RecordingService>(); }, kMisuse);
    EXPECT_DEATH({ auto proxy = std::make_shared<BpAudioRemoteConnect>(ndk::SpAIBinder()); },
                 kMisuse);
    EXPECT_DEATH({ auto outer = ndk::SharedRefBase::make<WithAMember>(); }, kMisuse);
    EXPECT_DEATH(
            {
                alignas(RecordingCallback) unsigned char storage[sizeof(RecordingCallback)];
                ::new (storage) RecordingCallback();
            },
            kMisuse);
}

}  // namespace
