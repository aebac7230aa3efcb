// Fuzz target: arbitrary replies fed to every proxy method of both
// interfaces through a scripted remote, or the transaction failed with an
// arbitrary code; with or without a default implementation, called once or
// twice, the remote dying in between when the input asks (input format in
// fuzz_formats.h).
//
// What the caller gets must follow the proxies' contract: a failed
// transaction gives exactly its code and leaves the out-parameters alone; an
// error header comes back as sent, out-parameters alone; a version or hash
// once fetched is answered from the proxy without another transaction, and
// one that came from the default implementation is not kept.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <aidl/vendor/tavix/hardware/audioremote/BpAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/BpAudioRemoteConnectCallback.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <binder_host/testing.h>

#include "fuzz_formats.h"
#include "fuzz_objects.h"
#include "fuzz_support.h"

namespace {

using namespace fuzz;
using namespace fuzz::proxy_format;
using ::aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnectCallbackDefault;
using ::aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnectDefault;

// The out-parameters of one call, preset so that "left alone" can be seen.
struct Outs {
    OptResult result{-5, "untouched"};
    InfoData data;
    int32_t version = -2;
    std::string hash = "untouched";

    Outs() {
        data.tag = "in";
        data.value = 4;
        data.handle.fds.emplace_back(fuzz::openNull());
        data.handle.ints = {3};
        data.buffer = {1, 2};
    }
    // The values the caller passed in are still there.
    bool untouched(Method method) const {
        switch (method) {
            case kVersion:
                return version == -2;
            case kHash:
                return hash == "untouched";
            default:
                return result == OptResult{-5, "untouched"} && data.tag == "in" &&
                       data.value == 4 && data.buffer == std::vector<int8_t>{1, 2};
        }
    }
};

template <typename Interface>
ndk::ScopedAStatus call(Interface& proxy, Method method, Outs* outs);

template <>
ndk::ScopedAStatus call(IAudioRemoteConnect& proxy, Method method, Outs* outs) {
    switch (method) {
        case kFirst:
            return proxy.registerSessionCallback(ndk::SharedRefBase::make<FuzzCallback>(),
                                                 &outs->result);
        case kSecond:
            return proxy.unRegisterSessionCallback(&outs->result);
        case kThird:
            return proxy.postMsg(7, "hello", &outs->result);
        case kVersion:
            return proxy.getInterfaceVersion(&outs->version);
        case kHash:
        case kMethodCount:
            break;
    }
    return proxy.getInterfaceHash(&outs->hash);
}

template <>
ndk::ScopedAStatus call(IAudioRemoteConnectCallback& proxy, Method method, Outs* outs) {
    switch (method) {
        case kFirst:
            return proxy.readStreamBuffer(&outs->data, &outs->result);
        case kSecond:
            return proxy.writeStreamBuffer(outs->data, &outs->result);
        case kThird:
            return proxy.onMsgRecived(7, "hello", &outs->result);
        case kVersion:
            return proxy.getInterfaceVersion(&outs->version);
        case kHash:
        case kMethodCount:
            break;
    }
    return proxy.getInterfaceHash(&outs->hash);
}

struct Script {
    int32_t result = 0;
    std::vector<uint8_t> reply;
    bool objects = false;
    int transactions = 0;  // user transactions that reached the handler
};

// One input against one interface.
template <typename Interface, typename Default>
void run(uint8_t flags, const std::shared_ptr<Script>& script) {
    const auto method = static_cast<Method>(((flags >> kMethodShift) & 7) % kMethodCount);
    const bool withDefault = (flags & kDefault) != 0;
    if (withDefault) Interface::default_impl = ndk::SharedRefBase::make<Default>();

    ndk::SpAIBinder remote = binder_host::makeScriptedRemote(
            Interface::descriptor,
            [script](transaction_code_t, const AParcel*, AParcel* reply) -> binder_status_t {
                ++script->transactions;
                if (script->result != STATUS_OK) return script->result;
                FUZZ_CHECK(fuzz::fillParcel(reply, script->reply, script->objects, [] {
                               ndk::SpAIBinder binder =
                                       ndk::SharedRefBase::make<FuzzCallback>()->asBinder();
                               AIBinder_incStrong(binder.get());
                               return binder.get();
                           }) == STATUS_OK);
                return STATUS_OK;
            });
    std::shared_ptr<Interface> proxy = Interface::fromBinder(remote);
    FUZZ_CHECK(proxy != nullptr && proxy->isRemote());

    // The first call.
    Outs first;
    const ndk::ScopedAStatus status = call(*proxy, method, &first);
    FUZZ_CHECK(script->transactions == 1);
    const bool fellBack = script->result == STATUS_UNKNOWN_TRANSACTION && withDefault;
    if (script->result != STATUS_OK && !fellBack) {
        FUZZ_CHECK(status.getExceptionCode() == EX_TRANSACTION_FAILED);
        FUZZ_CHECK(status.getStatus() == script->result);
        FUZZ_CHECK(first.untouched(method));
    }
    if (!status.isOk() && status.getExceptionCode() != EX_TRANSACTION_FAILED) {
        // A remote error status: nothing was read behind the header.
        FUZZ_CHECK(first.untouched(method));
    }

    if (flags & kTwice) {
        if (flags & kKill) FUZZ_CHECK(binder_host::killRemoteForTesting(remote.get()) == STATUS_OK);
        Outs second;
        const ndk::ScopedAStatus again = call(*proxy, method, &second);
        const bool cached = (method == kVersion && status.isOk() && !fellBack &&
                             first.version != -1) ||
                            (method == kHash && status.isOk() && !fellBack && first.hash != "-1");
        if (cached) {
            FUZZ_CHECK(script->transactions == 1);
            FUZZ_CHECK(again.isOk());
            if (method == kVersion) FUZZ_CHECK(second.version == first.version);
            if (method == kHash) FUZZ_CHECK(second.hash == first.hash);
        } else if (!(flags & kKill)) {
            FUZZ_CHECK(script->transactions == 2);
        } else {
            FUZZ_CHECK(script->transactions == 1);
            FUZZ_CHECK(again.getStatus() == STATUS_DEAD_OBJECT);
        }
    }
    Interface::default_impl = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::DescriptorGuard guard;
    fuzz::Input input(data, size);
    const uint8_t flags = input.u8();
    auto script = std::make_shared<Script>();
    script->result = static_cast<int32_t>(input.u32());
    script->reply = input.rest();
    script->objects = (flags & kObjects) != 0;
    if (flags & kCallbackInterface) {
        run<IAudioRemoteConnectCallback, IAudioRemoteConnectCallbackDefault>(flags, script);
    } else {
        run<IAudioRemoteConnect, IAudioRemoteConnectDefault>(flags, script);
    }
    return 0;
}
