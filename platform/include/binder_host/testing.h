// Test doubles for remote binders, for this runtime's tests and for users'.
//
// Proxies, default-implementation fallbacks and caches only run against a
// binder that is remote (AIBinder_isRemote true). These functions make such
// binders inside one process:
//
//   // A service as a client process sees it: every call is marshalled to
//   // bytes, crosses, is dispatched to `service`, and its reply crosses back.
//   ndk::SpAIBinder remote = binder_host::makeInProcessRemote(service->asBinder());
//   auto proxy = IAudioRemoteConnect::fromBinder(remote);   // a BpAudioRemoteConnect
//
//   // A peer that answers with whatever reply the test writes.
//   ndk::SpAIBinder scripted = binder_host::makeScriptedRemote(
//       IAudioRemoteConnect::descriptor,
//       [](transaction_code_t code, const AParcel* in, AParcel* out) {
//           return STATUS_UNKNOWN_TRANSACTION;
//       });
//
// Crossing follows what a peer process would see: binder objects in a parcel
// arrive as remote references (and a reference that comes back arrives as the
// original object again); descriptors arrive as new descriptors; the sender's
// parcel no longer holds them. Not part of the device API; the functions are
// in libbinder_host_testing, which only tests link.
#pragma once

#include <functional>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>

namespace binder_host {

// A remote binder standing for `local` (null gives null). The same object
// gives the same remote binder while that one is referenced.
BINDER_HOST_EXPORT ndk::SpAIBinder makeInProcessRemote(const ndk::SpAIBinder& local);

// Answers one transaction of a scripted remote. `request` is positioned after
// the interface token (for user codes) as the peer's onTransact would see it;
// whatever the handler writes into `reply` crosses back. A result other than
// STATUS_OK fails the transaction with that code and no reply.
using TransactionHandler =
        std::function<binder_status_t(transaction_code_t code, const AParcel* request, AParcel* reply)>;

// A remote binder whose peer object has interface descriptor `descriptor` and
// answers user transactions with `handler`. The runtime's own transactions
// (ping, interface query) are answered as a live peer would; a request whose
// interface token is not `descriptor` fails with STATUS_BAD_TYPE without
// reaching the handler.
BINDER_HOST_EXPORT ndk::SpAIBinder makeScriptedRemote(const char* descriptor,
                                                     TransactionHandler handler);

// Makes a remote binder from one of the functions above behave as if its peer
// process died: AIBinder_isAlive turns false, death recipients run once, and
// every later transaction fails with STATUS_DEAD_OBJECT. STATUS_BAD_VALUE for a
// binder that is not such a remote.
BINDER_HOST_EXPORT binder_status_t killRemoteForTesting(AIBinder* binder);

}  // namespace binder_host
