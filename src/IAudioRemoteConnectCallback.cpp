// IAudioRemoteConnectCallback: its dispatch cases, proxy methods and default
// methods. What it shares with every interface is in interface_shape.h.

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnectCallback.h>
#include <aidl/vendor/tavix/hardware/audioremote/BpAudioRemoteConnectCallback.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnectCallback.h>

#include <memory>
#include <string>

#include "interface_shape.h"

namespace aidl {
namespace vendor {
namespace tavix {
namespace hardware {
namespace audioremote {

// Arguments are read in parameter order into fresh locals, the result into a
// default OptResult; see internal::dispatch and internal::serve. An InfoData
// argument is a local of the call, so the descriptors that arrived with it
// are closed when the transaction returns; an implementation that keeps one
// duplicates it.
static binder_status_t
_aidl_vendor_tavix_hardware_audioremote_IAudioRemoteConnectCallback_onTransact(
        AIBinder* binder, transaction_code_t code, const AParcel* request, AParcel* reply) {
    return internal::dispatch<IAudioRemoteConnectCallback, BnAudioRemoteConnectCallback>(
            binder, code, IAudioRemoteConnectCallback::TRANSACTION_onMsgRecived, reply,
            [&](BnAudioRemoteConnectCallback& impl) -> binder_status_t {
                OptResult result;
                switch (code) {
                    case IAudioRemoteConnectCallback::TRANSACTION_readStreamBuffer: {
                        InfoData data;  // in-out: written back behind the result
                        return internal::serve(
                                request, reply, internal::Arguments(data),
                                [&] { return impl.readStreamBuffer(&data, &result); }, result,
                                data);
                    }
                    case IAudioRemoteConnectCallback::TRANSACTION_writeStreamBuffer: {
                        InfoData data;
                        return internal::serve(
                                request, reply, internal::Arguments(data),
                                [&] { return impl.writeStreamBuffer(data, &result); }, result);
                    }
                    case IAudioRemoteConnectCallback::TRANSACTION_onMsgRecived: {
                        int32_t msgType = 0;
                        std::string msg;
                        return internal::serve(
                                request, reply, internal::Arguments(msgType, msg),
                                [&] { return impl.onMsgRecived(msgType, msg, &result); }, result);
                    }
                }
                return STATUS_UNKNOWN_TRANSACTION;  // not reached: the codes are checked
            });
}

// The methods' names, by code from FIRST_CALL_TRANSACTION on.
static const char* kMethodNames[] = {"readStreamBuffer", "writeStreamBuffer", "onMsgRecived"};

AUDIOREMOTE_INTERFACE_COMMON(AudioRemoteConnectCallback,
                             "vendor.tavix.hardware.audioremote.IAudioRemoteConnectCallback",
                             kMethodNames)

// --- proxy ----------------------------------------------------------------------------------

::ndk::ScopedAStatus BpAudioRemoteConnectCallback::readStreamBuffer(InfoData* data,
                                                                    OptResult* out) {
    return internal::call(
            *this, TRANSACTION_readStreamBuffer, internal::Results(out, data),
            [&](AParcel* request) { return internal::writeValues(request, *data); },
            [&](IAudioRemoteConnectCallback& fallback) {
                return fallback.readStreamBuffer(data, out);
            });
}

::ndk::ScopedAStatus BpAudioRemoteConnectCallback::writeStreamBuffer(const InfoData& data,
                                                                     OptResult* out) {
    return internal::call(
            *this, TRANSACTION_writeStreamBuffer, internal::Results(out),
            [&](AParcel* request) { return internal::writeValues(request, data); },
            [&](IAudioRemoteConnectCallback& fallback) {
                return fallback.writeStreamBuffer(data, out);
            });
}

::ndk::ScopedAStatus BpAudioRemoteConnectCallback::onMsgRecived(int32_t msgType,
                                                                const std::string& msg,
                                                                OptResult* out) {
    return internal::call(
            *this, TRANSACTION_onMsgRecived, internal::Results(out),
            [&](AParcel* request) { return internal::writeValues(request, msgType, msg); },
            [&](IAudioRemoteConnectCallback& fallback) {
                return fallback.onMsgRecived(msgType, msg, out);
            });
}

// --- default implementation -----------------------------------------------------------------

::ndk::ScopedAStatus IAudioRemoteConnectCallbackDefault::readStreamBuffer(InfoData* data,
                                                                          OptResult* out) {
    return internal::unknownTransaction(data, out);
}

::ndk::ScopedAStatus IAudioRemoteConnectCallbackDefault::writeStreamBuffer(
        const InfoData& /*data*/, OptResult* out) {
    return internal::unknownTransaction(out);
}

::ndk::ScopedAStatus IAudioRemoteConnectCallbackDefault::onMsgRecived(int32_t /*msgType*/,
                                                                      const std::string& /*msg*/,
                                                                      OptResult* out) {
    return internal::unknownTransaction(out);
}

}  // namespace audioremote
}  // namespace hardware
}  // namespace tavix
}  // namespace vendor
}  // namespace aidl
