// IAudioRemoteConnect: its dispatch cases, proxy methods and default
// methods. What it shares with every interface is in interface_shape.h.

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/BpAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnect.h>

#include <memory>
#include <string>

#include "interface_shape.h"

namespace aidl {
namespace vendor {
namespace tavix {
namespace hardware {
namespace audioremote {

// Arguments are read in parameter order into fresh locals, the result into a
// default OptResult; see internal::dispatch and internal::serve.
static binder_status_t _aidl_vendor_tavix_hardware_audioremote_IAudioRemoteConnect_onTransact(
        AIBinder* binder, transaction_code_t code, const AParcel* request, AParcel* reply) {
    // postMsg is passed as the highest method code that dispatch lets through. A method added with
    // a higher code must replace it here, or its transactions get STATUS_UNKNOWN_TRANSACTION
    // before the switch is reached.
    return internal::dispatch<IAudioRemoteConnect, BnAudioRemoteConnect>(
            binder, code, IAudioRemoteConnect::TRANSACTION_postMsg, reply,
            [&](BnAudioRemoteConnect& impl) -> binder_status_t {
                // Filled by the implementation through its out-parameter. serve holds a reference
                // to it and writes it only after the call came back OK, so on any other status its
                // contents never reach the reply.
                OptResult result;
                switch (code) {
                    case IAudioRemoteConnect::TRANSACTION_registerSessionCallback: {
                        // A null binder, or one of another interface, still reads as STATUS_OK and
                        // leaves this pointer empty, so the implementation must be ready for an
                        // empty callback.
                        std::shared_ptr<IAudioRemoteConnectCallback> callback;
                        return internal::serve(
                                request, reply, internal::Arguments(callback),
                                [&] { return impl.registerSessionCallback(callback, &result); },
                                result);
                    }
                    case IAudioRemoteConnect::TRANSACTION_unRegisterSessionCallback:
                        // With no arguments the read succeeds at once without touching the
                        // request, and serve goes straight to the implementation.
                        return internal::serve(
                                request, reply, internal::Arguments<>(),
                                [&] { return impl.unRegisterSessionCallback(&result); }, result);
                    case IAudioRemoteConnect::TRANSACTION_postMsg: {
                        int32_t msgType = 0;
                        std::string msg;
                        // msgType is read before msg, matching the order in which the proxy's
                        // postMsg writes them. If either read fails, for example on a null string,
                        // the implementation is not called.
                        return internal::serve(
                                request, reply, internal::Arguments(msgType, msg),
                                [&] { return impl.postMsg(msgType, msg, &result); }, result);
                    }
                }
                return STATUS_UNKNOWN_TRANSACTION;  // not reached: the codes are checked
            });
}

// The methods' names, by code from FIRST_CALL_TRANSACTION on.
static const char* kMethodNames[] = {"registerSessionCallback", "unRegisterSessionCallback", "postMsg"};

// The first argument is pasted into the class names and into the name of the dispatch function
// above, so renaming that function alone breaks the build.
AUDIOREMOTE_INTERFACE_COMMON(AudioRemoteConnect,
                             "vendor.tavix.hardware.audioremote.IAudioRemoteConnect",
                             kMethodNames)

// --- proxy ----------------------------------------------------------------------------------

::ndk::ScopedAStatus BpAudioRemoteConnect::registerSessionCallback(
        const std::shared_ptr<IAudioRemoteConnectCallback>& callback, OptResult* out) {
    // Only a null `out` is refused here. An empty callback is sent as a null strong binder.
    return internal::call(
            *this, TRANSACTION_registerSessionCallback, internal::Results(out),
            [&](AParcel* request) { return internal::writeValues(request, callback); },
            [&](IAudioRemoteConnect& fallback) {
                // Runs only when the remote answers STATUS_UNKNOWN_TRANSACTION and a default
                // object is set. It gets the same callback and `out`, and its status goes back to
                // the caller unchanged.
                return fallback.registerSessionCallback(callback, out);
            });
}

::ndk::ScopedAStatus BpAudioRemoteConnect::unRegisterSessionCallback(OptResult* out) {
    // Nothing is written as arguments, but the reply still carries an OptResult, so `out` must not
    // be null.
    return internal::call(
            *this, TRANSACTION_unRegisterSessionCallback, internal::Results(out),
            internal::writeNoArguments,
            [&](IAudioRemoteConnect& fallback) { return fallback.unRegisterSessionCallback(out); });
}

::ndk::ScopedAStatus BpAudioRemoteConnect::postMsg(int32_t msgType, const std::string& msg,
                                                   OptResult* out) {
    // The lambdas may capture the parameters by reference because the call is synchronous: they
    // run, if at all, before it returns.
    return internal::call(
            *this, TRANSACTION_postMsg, internal::Results(out),
            [&](AParcel* request) { return internal::writeValues(request, msgType, msg); },
            [&](IAudioRemoteConnect& fallback) { return fallback.postMsg(msgType, msg, out); });
}

// --- default implementation -----------------------------------------------------------------

::ndk::ScopedAStatus IAudioRemoteConnectDefault::registerSessionCallback(
        const std::shared_ptr<IAudioRemoteConnectCallback>& /*callback*/, OptResult* out) {
    // Gives the same STATUS_UNKNOWN_TRANSACTION that the proxy returns when no default is set, so
    // a subclass that overrides only some methods leaves the others behaving as if it were not
    // installed.
    return internal::unknownTransaction(out);
}

::ndk::ScopedAStatus IAudioRemoteConnectDefault::unRegisterSessionCallback(OptResult* out) {
    return internal::unknownTransaction(out);
}

::ndk::ScopedAStatus IAudioRemoteConnectDefault::postMsg(int32_t /*msgType*/,
                                                         const std::string& /*msg*/,
                                                         OptResult* out) {
    return internal::unknownTransaction(out);
}

}  // namespace audioremote
}  // namespace hardware
}  // namespace tavix
}  // namespace vendor
}  // namespace aidl
