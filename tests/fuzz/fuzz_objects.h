// The simple implementations that stand behind the binders of the fuzz
// targets: a service and a callback of this package, whose answers the input
// chooses, and a plain echo object for the transport. They keep nothing
// between calls, so every input starts from the same state.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnectCallback.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnectCallback.h>
#include <aidl/vendor/tavix/hardware/audioremote/InfoData.h>
#include <aidl/vendor/tavix/hardware/audioremote/OptResult.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_status.h>

#include "fuzz_formats.h"

namespace fuzz {

using ::aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnect;
using ::aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnectCallback;
using ::aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnect;
using ::aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnectCallback;
using ::aidl::vendor::tavix::hardware::audioremote::InfoData;
using ::aidl::vendor::tavix::hardware::audioremote::OptResult;

inline ::ndk::ScopedAStatus makeAnswer(Answer answer) {
    switch (answer) {
        case Answer::kOk:
            return ::ndk::ScopedAStatus::ok();
        case Answer::kServiceSpecific:
            return ::ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(7, "refused");
        case Answer::kException:
            return ::ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT,
                                                                      "bad argument");
        case Answer::kTransportFailure:
            return ::ndk::ScopedAStatus::fromStatus(STATUS_BAD_VALUE);
    }
    return ::ndk::ScopedAStatus::ok();
}

// Wrapping addition: the values come from the input.
inline int32_t plus(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// registerSessionCallback calls the callback it gets once (so the callback's
// proxy or local object is used inside the transaction) and drops it.
class FuzzService : public BnAudioRemoteConnect {
  public:
    explicit FuzzService(Answer answer = Answer::kOk) : mAnswer(answer) {}

    ::ndk::ScopedAStatus registerSessionCallback(
            const std::shared_ptr<IAudioRemoteConnectCallback>& callback,
            OptResult* out) override {
        out->code = 1;
        if (callback != nullptr) {
            OptResult heard;
            ::ndk::ScopedAStatus status = callback->onMsgRecived(1, "registered", &heard);
            out->code = status.isOk() ? heard.code : status.getExceptionCode();
            out->message = heard.message;
        }
        return makeAnswer(mAnswer);
    }
    ::ndk::ScopedAStatus unRegisterSessionCallback(OptResult* out) override {
        out->code = 2;
        return makeAnswer(mAnswer);
    }
    ::ndk::ScopedAStatus postMsg(int32_t msgType, const std::string& msg, OptResult* out) override {
        out->code = msgType;
        out->message = msg;
        return makeAnswer(mAnswer);
    }

  private:
    const Answer mAnswer;
};

// readStreamBuffer changes every field of its record, the handle's
// descriptors included (one more, a duplicate of the first), so the reply
// carries descriptors back.
class FuzzCallback : public BnAudioRemoteConnectCallback {
  public:
    explicit FuzzCallback(Answer answer = Answer::kOk) : mAnswer(answer) {}

    ::ndk::ScopedAStatus readStreamBuffer(InfoData* data, OptResult* out) override {
        data->tag += "+";
        data->value = plus(data->value, 1);
        data->buffer.push_back(1);
        data->handle.ints.push_back(static_cast<int32_t>(data->handle.fds.size()));
        if (!data->handle.fds.empty() && data->handle.fds.front().get() >= 0) {
            data->handle.fds.emplace_back(
                    ::fcntl(data->handle.fds.front().get(), F_DUPFD_CLOEXEC, 0));
        }
        out->code = data->value;
        out->message = data->tag;
        return makeAnswer(mAnswer);
    }
    ::ndk::ScopedAStatus writeStreamBuffer(const InfoData& data, OptResult* out) override {
        out->code = static_cast<int32_t>(data.handle.fds.size());
        out->message = data.tag;
        return makeAnswer(mAnswer);
    }
    ::ndk::ScopedAStatus onMsgRecived(int32_t msgType, const std::string& msg,
                                      OptResult* out) override {
        out->code = msgType;
        out->message = msg;
        return makeAnswer(mAnswer);
    }

  private:
    const Answer mAnswer;
};

// --- echo ----------------------------------------------------------------------------------

namespace echo {

inline void* onCreate(void* args) { return args; }
inline void onDestroy(void*) {}
inline binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                           AParcel* out);

inline const AIBinder_Class* echoClass() {
    static const AIBinder_Class* clazz = AIBinder_Class_define(
            transport_format::kEchoDescriptor, onCreate, onDestroy, onTransact);
    return clazz;
}

// A new local echo object, one strong reference for the caller.
inline AIBinder* make() { return AIBinder_new(echoClass(), nullptr); }

// Code kEchoCode: the request from its position on (at most kEchoLimit
// bytes), objects included, is the reply. kEchoMakeObject: the reply is a new
// echo object. Anything else is unknown.
inline binder_status_t onTransact(AIBinder*, transaction_code_t code, const AParcel* in,
                                  AParcel* out) {
    if (code == transport_format::kEchoCode) {
        const int32_t start = AParcel_getDataPosition(in);
        int32_t size = AParcel_getDataSize(in) - start;
        if (size < 0) size = 0;
        if (size > transport_format::kEchoLimit) size = transport_format::kEchoLimit;
        return AParcel_appendFrom(in, out, start, size);
    }
    if (code == transport_format::kEchoMakeObject) {
        ::ndk::SpAIBinder object(make());
        return AParcel_writeStrongBinder(out, object.get());
    }
    return STATUS_UNKNOWN_TRANSACTION;
}

}  // namespace echo

}  // namespace fuzz
