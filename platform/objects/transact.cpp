// Transactions: request parcels, local dispatch, the runtime's own codes
// (ping, interface query, dump, shell command, clients), and the callee's
// trace line (trace.h; the caller's is remoteTransact's, in binder.cpp).
//
// Layouts of the runtime's codes (no interface token):
//   ping               request empty; reply empty.
//   interface query    request empty; reply the descriptor string.
//   dump               request: descriptor, int32 count, count strings; reply empty.
//   shell command      request: in, out, err descriptors, int32 count, count
//                      strings; reply empty.
//   clients            request empty; reply: int32 count, then an int32 pid
//                      and an int32 uid for each peer of a connection that
//                      serves the object as its published object, the
//                      caller's own process left out.
// The result of dump and shell command is the callee's hook result.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <android/binder_auto_utils.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_stability.h>

#include "objects/binder_impl.h"
#include "objects/binder_object.h"
#include "objects/dump_relay.h"
#include "objects/strong_binder.h"
#include "objects/in_flight.h"
#include "objects/trace.h"
#include "parcel/parcel_impl.h"

using binder_host::asLocal;
using binder_host::isUserCode;
using binder_host::asRemote;
using binder_host::LocalBinder;
using binder_host::RemoteBinder;

namespace {

constexpr binder_flags_t kAcceptedFlags = FLAG_ONEWAY | FLAG_PRIVATE_VENDOR;

std::atomic<binder_host::CallerConnection> gCallerConnection{nullptr};

// A new parcel bound to `binder` (holding one strong reference), empty.
AParcel* newBoundParcel(AIBinder* binder) {
    AParcel* parcel = AParcel_create();
    if (parcel == nullptr) return nullptr;
    parcel->target = binder_host::StrongBinder::retain(binder).release();
    return parcel;
}

// Reads the interface token at the position and compares it with
// `descriptor` in place (a call allocates nothing for it): true, with the
// position behind the token, when they are equal. Inlined into both
// dispatch paths (see dispatchLocal).
__attribute__((always_inline)) inline bool readInterfaceToken(const AParcel* request, const std::string& descriptor) {
    const size_t start = request->position;
    int32_t length = 0;
    if (AParcel_readInt32(request, &length) != STATUS_OK ||
        static_cast<size_t>(length) != descriptor.size() || length < 0) {
        request->position = start;
        return false;
    }
    // The bytes and their terminator, as a string item lays them out.
    const uint8_t* bytes = request->peek(descriptor.size() + 1);
    if (bytes == nullptr || std::memcmp(bytes, descriptor.data(), descriptor.size()) != 0 ||
        bytes[descriptor.size()] != 0) {
        request->position = start;
        return false;
    }
    request->position += (descriptor.size() + 1 + 3) & ~static_cast<size_t>(3);
    return true;
}

// Writes an argument list: int32 count, then each string.
binder_status_t writeArgs(AParcel* parcel, const char** args, uint32_t count) {
    if (count > static_cast<uint32_t>(INT32_MAX)) return STATUS_BAD_VALUE;
    binder_status_t status = AParcel_writeInt32(parcel, static_cast<int32_t>(count));
    for (uint32_t i = 0; status == STATUS_OK && i < count; ++i) {
        status = ndk::AParcel_writeString(parcel, std::string(args[i]));
    }
    return status;
}

// Reads an argument list written by writeArgs. A count that the remaining data
// cannot hold is refused before anything is allocated.
binder_status_t readArgs(const AParcel* parcel, std::vector<std::string>* args) {
    int32_t count = 0;
    binder_status_t status = AParcel_readInt32(parcel, &count);
    if (status != STATUS_OK) return status;
    if (count < 0) return STATUS_BAD_VALUE;
    // Every string takes at least its 4-byte length.
    const int64_t left = static_cast<int64_t>(AParcel_getDataSize(parcel)) -
                         static_cast<int64_t>(AParcel_getDataPosition(parcel));
    if (static_cast<int64_t>(count) * 4 > left) return STATUS_NOT_ENOUGH_DATA;
    args->resize(static_cast<size_t>(count));
    for (std::string& arg : *args) {
        status = ndk::AParcel_readString(parcel, &arg);
        if (status != STATUS_OK) return status;
    }
    return STATUS_OK;
}

std::vector<const char*> pointersTo(const std::vector<std::string>& args) {
    std::vector<const char*> out;
    out.reserve(args.size() + 1);
    for (const std::string& arg : args) out.push_back(arg.c_str());
    out.push_back(nullptr);
    return out;
}

bool validArgs(const char** args, uint32_t count) {
    if (count == 0) return true;
    if (args == nullptr) return false;
    for (uint32_t i = 0; i < count; ++i) {
        if (args[i] == nullptr) return false;
    }
    return true;
}

// The dump code on the receiving side: the descriptor arrives as a duplicate
// owned by this call and is closed when the hook returns.
binder_status_t receiveDump(LocalBinder* local, const AParcel* in) {
    ndk::ScopedFileDescriptor fd;
    binder_status_t status = AParcel_readParcelFileDescriptor(in, fd.getR());
    std::vector<std::string> args;
    if (status == STATUS_OK) status = readArgs(in, &args);
    if (status != STATUS_OK) return status;
    if (local->clazz->onDump == nullptr) return STATUS_OK;
    std::vector<const char*> argv = pointersTo(args);
    const auto hook = [&](int out) {
        return local->clazz->onDump(local, out, argv.data(), static_cast<uint32_t>(args.size()));
    };
    const binder_host::CallerConnection connection =
            gCallerConnection.load(std::memory_order_acquire);
    const std::function<bool()> connected = connection != nullptr ? connection() : nullptr;
    // A peer's descriptor goes through the relay: a caller that never reads
    // it cannot hold this thread once it is gone (dump_relay.h).
    if (!connected) return hook(fd.get());
    return binder_host::relayDump(fd.get(), connected, hook);
}

binder_status_t receiveShellCommand(LocalBinder* local, const AParcel* in) {
    ndk::ScopedFileDescriptor fds[3];
    binder_status_t status = STATUS_OK;
    for (auto& fd : fds) {
        if (status == STATUS_OK) status = AParcel_readParcelFileDescriptor(in, fd.getR());
    }
    std::vector<std::string> args;
    if (status == STATUS_OK) status = readArgs(in, &args);
    if (status != STATUS_OK) return status;
    if (local->clazz->handleShellCommand == nullptr) return STATUS_OK;
    std::vector<const char*> argv = pointersTo(args);
    return local->clazz->handleShellCommand(local, fds[0].get(), fds[1].get(), fds[2].get(),
                                            argv.data(), static_cast<uint32_t>(args.size()));
}

std::atomic<binder_host::PeersServing> gPeersServing{nullptr};

// The clients query on the receiving side.
binder_status_t writePeers(const LocalBinder* local, AParcel* out) {
    const binder_host::PeersServing peersOf = gPeersServing.load(std::memory_order_acquire);
    std::vector<binder_host::CallingIdentity> peers;
    if (peersOf != nullptr) peers = peersOf(local);
    // The process that asks knows its own connection.
    const pid_t caller = AIBinder_getCallingPid();
    std::vector<binder_host::CallingIdentity> others;
    for (const binder_host::CallingIdentity& peer : peers) {
        if (peer.pid != caller) others.push_back(peer);
    }
    binder_status_t status = AParcel_writeInt32(out, static_cast<int32_t>(others.size()));
    for (const binder_host::CallingIdentity& peer : others) {
        if (status == STATUS_OK) status = AParcel_writeInt32(out, peer.pid);
        if (status == STATUS_OK) status = AParcel_writeInt32(out, static_cast<int32_t>(peer.uid));
    }
    return status;
}

// Sends one of the runtime's codes to a remote object and drops the reply.
binder_status_t sendRuntimeCode(RemoteBinder* remote, transaction_code_t code, AParcel* request) {
    ndk::ScopedAParcel reply;
    return binder_host::remoteTransact(remote, code, request, reply.getR(), 0);
}

// transactLocal without its trace line; inlined into both paths, so that
// tracing off costs transactLocal only its test.
__attribute__((always_inline)) inline binder_status_t dispatchLocal(
        LocalBinder* local, transaction_code_t code, AParcel* request, AParcel** reply,
        binder_flags_t flags) {
    request->position = 0;
    ndk::ScopedAParcel out(AParcel_create());
    if (out.get() == nullptr) return STATUS_NO_MEMORY;

    binder_status_t status;
    if (isUserCode(code)) {
        if (!readInterfaceToken(request, local->clazz->descriptor)) return STATUS_BAD_TYPE;
        status = local->clazz->onTransact(local, code, request, out.get());
    } else if (code == binder_host::kPingTransaction) {
        status = STATUS_OK;
    } else if (code == binder_host::kInterfaceTransaction) {
        status = ndk::AParcel_writeString(out.get(), local->clazz->descriptor);
    } else if (code == binder_host::kDumpTransaction) {
        status = receiveDump(local, request);
    } else if (code == binder_host::kShellCommandTransaction) {
        status = receiveShellCommand(local, request);
    } else if (code == binder_host::kClientsTransaction) {
        status = writePeers(local, out.get());
    } else if (code == binder_host::kCallsTransaction) {
        status = binder_host::writeCallsInFlight(out.get());
    } else {
        status = local->clazz->onTransact(local, code, request, out.get());
    }
    if (status != STATUS_OK) return status;

    if ((flags & FLAG_ONEWAY) != 0) {
        // A one-way caller never sees a reply.
        status = AParcel_reset(out.get());
        if (status != STATUS_OK) return status;
    }
    out.get()->position = 0;
    *reply = out.release();
    return STATUS_OK;
}

// The callee's side of a traced call: its line once the call has run. Kept
// out of line, so that its frame is not transactLocal's.
__attribute__((noinline, cold)) binder_status_t tracedDispatchLocal(
        LocalBinder* local, const binder_host::CallFrame& frame, AParcel* request,
        AParcel** reply) {
    const transaction_code_t code = frame.code;
    const binder_flags_t flags = frame.flags;
    binder_host::TraceRecord record;
    record.sent = false;
    record.peerUid = frame.peer.uid;
    record.peerPid = frame.peer.pid;
    record.handle = frame.handle;
    record.object = local;
    record.descriptor = local->clazz->descriptor;
    record.txn = frame.txn;
    record.inside = frame.outer != nullptr && frame.outer->kind ==
                                                      binder_host::CallFrame::Kind::kOutgoing
                            ? frame.outer->txn
                            : binder_host::CallId{};
    record.thread = binder_host::threadId();
    record.method = binder_host::callName(local->clazz, code);
    record.code = code;
    record.flags = flags;
    binder_host::measureParcel(request, &record.requestBytes, &record.requestFds);
    record.began = std::chrono::system_clock::now();
    const auto start = std::chrono::steady_clock::now();
    record.status = dispatchLocal(local, code, request, reply, flags);
    record.took = std::chrono::steady_clock::now() - start;
    if (record.status == STATUS_OK) {
        binder_host::measureParcel(*reply, &record.replyBytes, &record.replyFds);
        if (isUserCode(code)) {
            record.hasReplyException =
                    binder_host::readReplyException(*reply, &record.replyException);
        }
    }
    binder_host::writeTrace(record);
    return record.status;
}

}  // namespace

namespace binder_host {

binder_status_t transactLocal(AIBinder* binder, transaction_code_t code, AParcel* request,
                              AParcel** reply, binder_flags_t flags) {
    if (reply == nullptr) return STATUS_BAD_VALUE;
    *reply = nullptr;
    LocalBinder* local = asLocal(binder);
    if (local == nullptr || request == nullptr) return STATUS_BAD_VALUE;
    // Only a transaction that a transport delivered is in flight here (and
    // traced), not a call that the process makes on its own object.
    CallFrame frame;
    uint32_t callId = 0;
    if (!takeDelivery(&frame.peer, &frame.handle, &callId)) {
        return dispatchLocal(local, code, request, reply, flags);
    }
    frame.kind = CallFrame::Kind::kIncoming;
    frame.txn = {frame.peer.pid, callId};
    frame.clazz = local->clazz;
    frame.code = code;
    frame.flags = flags;
    CallScope scope(frame);
    if (tracing()) return tracedDispatchLocal(local, frame, request, reply);
    return dispatchLocal(local, code, request, reply, flags);
}

void setPeersServing(PeersServing peers) { gPeersServing.store(peers, std::memory_order_release); }

void setCallerConnection(CallerConnection connection) {
    gCallerConnection.store(connection, std::memory_order_release);
}

binder_status_t shellCommand(AIBinder* binder, int in, int out, int err, const char** argv,
                             uint32_t argc) {
    if (binder == nullptr || !validArgs(argv, argc)) return STATUS_BAD_VALUE;
    if (LocalBinder* local = asLocal(binder)) {
        if (local->clazz->handleShellCommand == nullptr) return STATUS_OK;
        return local->clazz->handleShellCommand(local, in, out, err, argv, argc);
    }
    ndk::ScopedAParcel request(newBoundParcel(binder));
    if (request.get() == nullptr) return STATUS_NO_MEMORY;
    binder_status_t status = STATUS_OK;
    for (int fd : {in, out, err}) {
        if (status == STATUS_OK) status = AParcel_writeParcelFileDescriptor(request.get(), fd);
    }
    if (status == STATUS_OK) status = writeArgs(request.get(), argv, argc);
    if (status != STATUS_OK) return status;
    return sendRuntimeCode(asRemote(binder), kShellCommandTransaction, request.get());
}

}  // namespace binder_host

binder_status_t AIBinder_ping(AIBinder* binder) {
    if (binder == nullptr) return STATUS_BAD_VALUE;
    RemoteBinder* remote = asRemote(binder);
    if (remote == nullptr) return STATUS_OK;
    ndk::ScopedAParcel request(newBoundParcel(binder));
    if (request.get() == nullptr) return STATUS_NO_MEMORY;
    return sendRuntimeCode(remote, binder_host::kPingTransaction, request.get());
}

binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args, uint32_t numArgs) {
    if (binder == nullptr || !validArgs(args, numArgs)) return STATUS_BAD_VALUE;
    if (LocalBinder* local = asLocal(binder)) {
        if (local->clazz->onDump == nullptr) return STATUS_OK;
        return local->clazz->onDump(local, fd, args, numArgs);
    }
    ndk::ScopedAParcel request(newBoundParcel(binder));
    if (request.get() == nullptr) return STATUS_NO_MEMORY;
    binder_status_t status = AParcel_writeParcelFileDescriptor(request.get(), fd);
    if (status == STATUS_OK) status = writeArgs(request.get(), args, numArgs);
    if (status != STATUS_OK) return status;
    return sendRuntimeCode(asRemote(binder), binder_host::kDumpTransaction, request.get());
}

binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in) {
    if (in == nullptr) return STATUS_BAD_VALUE;
    *in = nullptr;
    if (binder == nullptr) return STATUS_BAD_VALUE;
    ndk::ScopedAParcel parcel(newBoundParcel(binder));
    if (parcel.get() == nullptr) return STATUS_NO_MEMORY;
    if (const AIBinder_Class* clazz = AIBinder_getClass(binder)) {
        const binder_status_t status =
                clazz->descriptorIsUtf8
                        ? binder_host::writeCheckedString(parcel.get(), clazz->descriptor)
                        : ndk::AParcel_writeString(parcel.get(), clazz->descriptor);
        if (status != STATUS_OK) return status;
    }
    *in = parcel.release();
    return STATUS_OK;
}

binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags) {
    if (in == nullptr) return STATUS_BAD_VALUE;
    ndk::ScopedAParcel request(*in);  // taken over on every path
    *in = nullptr;
    if (out == nullptr) return STATUS_BAD_VALUE;
    *out = nullptr;
    if (binder == nullptr || request.get() == nullptr || request.get()->target != binder ||
        (flags & ~kAcceptedFlags) != 0) {
        return STATUS_BAD_VALUE;
    }

    if (!binder->remote) return binder_host::transactLocal(binder, code, request.get(), out, flags);

    ndk::ScopedAParcel reply;
    binder_status_t status =
            binder_host::remoteTransact(asRemote(binder), code, request.get(), reply.getR(), flags);
    if (status != STATUS_OK) return status;
    // A one-way target may hand back no reply; callers always get a parcel.
    if (reply.get() == nullptr) reply.set(AParcel_create());
    if (reply.get() == nullptr) return STATUS_NO_MEMORY;
    status = AParcel_setDataPosition(reply.get(), 0);
    if (status != STATUS_OK) return status;
    *out = reply.release();
    return STATUS_OK;
}
