// Fuzz target: arbitrary requests with arbitrary codes sent to a local binder
// object of either interface, a simple implementation behind it (input format
// in fuzz_formats.h). The request may carry binders of several kinds and
// descriptors, may follow the interface token or replace it, and may travel
// through an in-process remote as it would from another process.
//
// Every reply that the dispatch hands back must be one a client can read: a
// status header, then, for an OK status, exactly the method's results.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_stability.h>
#include <android/binder_status.h>
#include <binder_host/testing.h>

#include "fuzz_formats.h"
#include "fuzz_objects.h"
#include "fuzz_support.h"

namespace {

using namespace fuzz;
using namespace fuzz::dispatch_format;

AIBinder* newReference(const ndk::SpAIBinder& binder) {
    if (binder.get() != nullptr) AIBinder_incStrong(binder.get());
    return binder.get();
}

AIBinder* makeBinder(BinderKind kind) {
    switch (kind) {
        case BinderKind::kLocalCallback:
            return newReference(ndk::SharedRefBase::make<FuzzCallback>()->asBinder());
        case BinderKind::kRemoteCallback:
            return newReference(binder_host::makeInProcessRemote(
                    ndk::SharedRefBase::make<FuzzCallback>()->asBinder()));
        case BinderKind::kLocalService:
            return newReference(ndk::SharedRefBase::make<FuzzService>()->asBinder());
        case BinderKind::kScriptedCallback:
            return newReference(binder_host::makeScriptedRemote(
                    IAudioRemoteConnectCallback::descriptor,
                    [](transaction_code_t, const AParcel*, AParcel* reply) {
                        binder_status_t status =
                                AParcel_writeStatusHeader(reply, ndk::ScopedAStatus::ok().get());
                        if (status != STATUS_OK) return status;
                        return ndk::AParcel_writeData(reply, OptResult{3, "scripted"});
                    }));
    }
    return nullptr;
}

bool isMethod(transaction_code_t code) {
    return code >= FIRST_CALL_TRANSACTION && code <= FIRST_CALL_TRANSACTION + 2;
}

// The header must read, and must say what the implementation answered.
ndk::ScopedAStatus readHeader(const AParcel* reply) {
    ndk::ScopedAStatus status;
    FUZZ_CHECK(AParcel_readStatusHeader(reply, status.getR()) == STATUS_OK);
    return status;
}

void checkMethodReply(const AParcel* reply, bool callbackInterface, transaction_code_t code,
                      Answer answer) {
    // A status that cannot be written fails the transaction instead.
    FUZZ_CHECK(answer != Answer::kTransportFailure);
    const ndk::ScopedAStatus status = readHeader(reply);
    switch (answer) {
        case Answer::kOk: {
            FUZZ_CHECK(status.isOk());
            OptResult result;
            FUZZ_CHECK(ndk::AParcel_readData(reply, &result) == STATUS_OK);
            if (callbackInterface &&
                code == IAudioRemoteConnectCallback::TRANSACTION_readStreamBuffer) {
                InfoData data;
                FUZZ_CHECK(ndk::AParcel_readData(reply, &data) == STATUS_OK);
                // The implementation marks what it changed.
                FUZZ_CHECK(!data.tag.empty() && data.tag.back() == '+');
                FUZZ_CHECK(!data.buffer.empty());
            }
            break;
        }
        case Answer::kServiceSpecific:
            FUZZ_CHECK(status.getExceptionCode() == EX_SERVICE_SPECIFIC);
            FUZZ_CHECK(status.getServiceSpecificError() == 7);
            FUZZ_CHECK(std::string(status.getMessage()) == "refused");
            break;
        case Answer::kException:
            FUZZ_CHECK(status.getExceptionCode() == EX_ILLEGAL_ARGUMENT);
            FUZZ_CHECK(std::string(status.getMessage()) == "bad argument");
            break;
        case Answer::kTransportFailure:
            break;
    }
    // Nothing follows the results (or an error header).
    FUZZ_CHECK(AParcel_getDataPosition(reply) == AParcel_getDataSize(reply));
}

void checkReply(const AParcel* reply, bool callbackInterface, transaction_code_t code,
                Answer answer) {
    if (isMethod(code)) return checkMethodReply(reply, callbackInterface, code, answer);
    if (code == IAudioRemoteConnect::TRANSACTION_getInterfaceVersion) {
        FUZZ_CHECK(readHeader(reply).isOk());
        int32_t version = 0;
        FUZZ_CHECK(AParcel_readInt32(reply, &version) == STATUS_OK);
        FUZZ_CHECK(version == IAudioRemoteConnect::version);
    } else if (code == IAudioRemoteConnect::TRANSACTION_getInterfaceHash) {
        FUZZ_CHECK(readHeader(reply).isOk());
        std::string hash;
        FUZZ_CHECK(ndk::AParcel_readString(reply, &hash) == STATUS_OK);
        FUZZ_CHECK(hash == IAudioRemoteConnect::hash);
    } else {
        return;  // the runtime's own codes; their replies are the runtime's
    }
    FUZZ_CHECK(AParcel_getDataPosition(reply) == AParcel_getDataSize(reply));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::DescriptorGuard guard;
    fuzz::Input input(data, size);
    const uint8_t flags = input.u8();
    const transaction_code_t code = input.u32();
    std::vector<uint8_t> bytes = input.rest();

    const bool callbackInterface = (flags & kCallbackInterface) != 0;
    const auto answer = static_cast<Answer>((flags >> kAnswerShift) & 3);
    const auto kind = static_cast<BinderKind>((flags >> kBinderShift) & 3);

    ndk::SpAIBinder local =
            callbackInterface ? ndk::SharedRefBase::make<FuzzCallback>(answer)->asBinder()
                              : ndk::SharedRefBase::make<FuzzService>(answer)->asBinder();
    FUZZ_CHECK(local.get() != nullptr);
    ndk::SpAIBinder target = local;
    if (flags & kInProcess) {
        target = binder_host::makeInProcessRemote(local);
        // Associates the interface's class, so that requests carry its token.
        const bool known = callbackInterface
                                   ? IAudioRemoteConnectCallback::fromBinder(target) != nullptr
                                   : IAudioRemoteConnect::fromBinder(target) != nullptr;
        FUZZ_CHECK(known);
    }

    ndk::ScopedAParcel request;
    FUZZ_CHECK(AIBinder_prepareTransaction(target.get(), request.getR()) == STATUS_OK);
    size_t objectsFrom = 0;
    if (flags & kToken) {
        std::vector<uint8_t> withToken = fuzz::bytesOf(request.get());
        objectsFrom = withToken.size();
        fuzz::append(&withToken, bytes);
        bytes = std::move(withToken);
    }
    FUZZ_CHECK(fuzz::fillParcel(request.get(), std::move(bytes), (flags & kObjects) != 0,
                                [kind] { return makeBinder(kind); }, objectsFrom) == STATUS_OK);

    ndk::ScopedAParcel reply;
    AParcel* in = request.release();
    const binder_status_t status =
            AIBinder_transact(target.get(), code, &in, reply.getR(), FLAG_PRIVATE_VENDOR);
    FUZZ_CHECK(in == nullptr);
    if (status == STATUS_OK) {
        FUZZ_CHECK(reply.get() != nullptr);
        checkReply(reply.get(), callbackInterface, code, answer);
    } else {
        FUZZ_CHECK(reply.get() == nullptr);
    }
    return 0;
}
