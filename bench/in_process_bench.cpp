// Calls that never leave the process (docs/performance.md, "Less work per
// call"), against a direct virtual call of the same method:
//
//   BM_DirectCall         postMsg on the implementation itself
//   BM_LocalBinder        postMsg through a proxy on the local binder: the
//                         request and reply parcels, AIBinder_transact and
//                         the dispatch, no transport
//   BM_InProcessRemote    postMsg through the in-process remote of
//                         binder_host/testing.h: the call is marshalled,
//                         crosses as bytes and is dispatched, as to a peer
//
// Public API only, so that the same file builds against an older tree for a
// before-and-after comparison.
#include <memory>
#include <string>

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/BpAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnect.h>
#include <android/binder_auto_utils.h>
#include <benchmark/benchmark.h>
#include <binder_host/testing.h>

#include "support/minimal_service.h"

namespace {

using aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::BpAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::OptResult;

using Service = bench::MinimalService;

void run(benchmark::State& state, IAudioRemoteConnect& service) {
    const std::string message = "volume=42";
    for (auto _ : state) {
        OptResult result;
        if (!service.postMsg(7, message, &result).isOk() || result.code != 7) {
            state.SkipWithError("postMsg failed");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}

void BM_DirectCall(benchmark::State& state) {
    auto service = ndk::SharedRefBase::make<Service>();
    std::shared_ptr<IAudioRemoteConnect> direct = service;
    run(state, *direct);
}
BENCHMARK(BM_DirectCall);

void BM_LocalBinder(benchmark::State& state) {
    auto service = ndk::SharedRefBase::make<Service>();
    auto proxy = ndk::SharedRefBase::make<BpAudioRemoteConnect>(service->asBinder());
    run(state, *proxy);
}
BENCHMARK(BM_LocalBinder);

void BM_InProcessRemote(benchmark::State& state) {
    auto service = ndk::SharedRefBase::make<Service>();
    auto proxy =
        IAudioRemoteConnect::fromBinder(binder_host::makeInProcessRemote(service->asBinder()));
    if (proxy == nullptr) {
        state.SkipWithError("no proxy");
        return;
    }
    run(state, *proxy);
}
BENCHMARK(BM_InProcessRemote);

}  // namespace
