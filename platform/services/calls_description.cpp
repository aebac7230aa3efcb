// The tools' side of the calls query (binder_host/service_directory.h,
// describeCalls): asks it and reads the reply that calls_report.cpp and
// in_flight.cpp write, refusing any count the reply cannot hold.
#include <binder_host/service_directory.h>

#include <android/binder_auto_utils.h>
#include <android/binder_parcel_utils.h>

#include "objects/binder_impl.h"
#include "objects/binder_object.h"

namespace binder_host {

namespace {

// Failure is sticky: after one failed read, later ones return zero or an empty string without
// touching the parcel. Callers can thus read a whole entry and test ok() afterwards. The parcel is
// borrowed and must outlive the reader.
class Reader {
  public:
    explicit Reader(const AParcel* parcel) : mParcel(parcel) {}
    bool ok() const { return mOk; }
    int32_t i32() {
        int32_t value = 0;
        if (mOk && AParcel_readInt32(mParcel, &value) != STATUS_OK) mOk = false;
        return value;
    }
    int64_t i64() {
        int64_t value = 0;
        if (mOk && AParcel_readInt64(mParcel, &value) != STATUS_OK) mOk = false;
        return value;
    }
    std::string str() {
        std::string value;
        if (mOk && ndk::AParcel_readString(mParcel, &value) != STATUS_OK) mOk = false;
        return value;
    }
    // A count of entries of at least `minBytes` each that the rest holds.
    size_t count(size_t minBytes) {
        const int32_t n = i32();
        const int64_t left =
                static_cast<int64_t>(AParcel_getDataSize(mParcel)) - AParcel_getDataPosition(mParcel);
        // The product is taken in 64 bits so that a large count cannot wrap. With 100 bytes left,
        // one call of at least 68 bytes passes, but two need 136 and fail the reader.
        if (!mOk || n < 0 || static_cast<int64_t>(n) * static_cast<int64_t>(minBytes) > left) {
            mOk = false;
            return 0;
        }
        return static_cast<size_t>(n);
    }

  private:
    const AParcel* mParcel;
    bool mOk = true;
};

std::string callText(int32_t caller, int32_t id) {
    // Id 0 stands for no call. Other ids print unsigned, so caller 12 with id -1 gives
    // "12-4294967295".
    if (id == 0) return "";
    return std::to_string(caller) + "-" + std::to_string(static_cast<uint32_t>(id));
}

// The smallest entries: ten int32, two int64 and three empty strings; eight
// int32; an empty string and an int32.
constexpr size_t kMinCall = 10 * 4 + 2 * 8 + 3 * 4;
constexpr size_t kMinSession = 8 * 4;
constexpr size_t kMinLane = 4 + 4;

}  // namespace

binder_status_t describeCalls(AIBinder* binder, CallsDescription* out) {
    if (binder == nullptr || out == nullptr || !AIBinder_isRemote(binder)) return STATUS_BAD_VALUE;
    *out = CallsDescription();
    ndk::ScopedAParcel request;
    binder_status_t status = AIBinder_prepareTransaction(binder, request.getR());
    if (status != STATUS_OK) return status;
    // AIBinder_transact takes ownership of the request even when it fails, so the wrapper must let
    // go of it first.
    AParcel* in = request.release();
    AParcel* raw = nullptr;
    status = AIBinder_transact(binder, kCallsTransaction, &in, &raw, 0);
    // Wrapped before the status is tested, so the reply is freed on every path.
    ndk::ScopedAParcel reply(raw);
    if (status != STATUS_OK) return status;
    Reader r(reply.get());
    // Filled apart from *out, which stays empty if the reply turns out to be malformed.
    CallsDescription d;
    d.pid = r.i32();
    const size_t calls = r.count(kMinCall);
    // The count is checked against minimum sizes, so longer strings can still exhaust the reply
    // midway; r.ok() then ends the loop.
    for (size_t i = 0; i < calls && r.ok(); ++i) {
        CallDescription c;
        c.incoming = r.i32() == 0;
        c.thread = r.i32();
        // Read into locals first: C++ does not fix the order in which arguments are evaluated, so
        // reads inside the callText() call could swap pid and id.
        const int32_t txnPid = r.i32();
        const int32_t txnId = r.i32();
        c.txn = callText(txnPid, txnId);
        // A call without an id shows as "-", whereas `inside` stays empty when there is no
        // enclosing call.
        if (c.txn.empty()) c.txn = "-";
        const int32_t insidePid = r.i32();
        const int32_t insideId = r.i32();
        c.inside = callText(insidePid, insideId);
        c.peerPid = r.i32();
        c.peerUid = static_cast<uid_t>(r.i32());
        c.code = static_cast<uint32_t>(r.i32());
        c.oneway = (static_cast<uint32_t>(r.i32()) & FLAG_ONEWAY) != 0;
        c.handle = r.i64();
        c.elapsedMicros = r.i64();
        c.interface = r.str();
        c.method = r.str();
        c.note = r.str();
        d.calls.push_back(std::move(c));
    }
    // The reply has no field markers, so these reads must keep the order in which it was written.
    d.poolThreads = static_cast<uint32_t>(r.i32());
    d.poolIdle = static_cast<uint32_t>(r.i32());
    d.poolLimit = static_cast<uint32_t>(r.i32());
    d.poolStarted = r.i32() != 0;
    const size_t lanes = r.count(kMinLane);
    for (size_t i = 0; i < lanes && r.ok(); ++i) {
        LaneSummary lane;
        lane.interface = r.str();
        lane.queued = static_cast<uint32_t>(r.i32());
        d.lanes.push_back(std::move(lane));
    }
    const size_t sessions = r.count(kMinSession);
    for (size_t i = 0; i < sessions && r.ok(); ++i) {
        SessionSummary s;
        s.pid = r.i32();
        s.uid = static_cast<uid_t>(r.i32());
        s.accepted = r.i32() != 0;
        s.peerServes = r.i32() != 0;
        s.serving = r.i32() != 0;
        s.callSockets = static_cast<uint32_t>(r.i32());
        s.servedSockets = static_cast<uint32_t>(r.i32());
        s.queuedOneway = static_cast<uint32_t>(r.i32());
        d.sessions.push_back(s);
    }
    // This one test covers all the reads above, thanks to the sticky failure.
    if (!r.ok()) return STATUS_BAD_VALUE;
    *out = std::move(d);
    return STATUS_OK;
}

}  // namespace binder_host
