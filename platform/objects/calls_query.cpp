// The calls query's reply (in_flight.h, writeCallsInFlight): the frames of
// every thread, then what the transport adds (docs/wire-format.md).
#include <atomic>
#include <string>
#include <vector>

#include <android/binder_parcel.h>

#include "objects/call_frames.h"
#include "objects/in_flight.h"
#include "objects/proc_state.h"

namespace binder_host {

namespace {

// Null until a transport installs a writer; writeCallsInFlight then ends the reply with six zero
// ints in its place.
std::atomic<CallsReportWriter> gReportWriter{nullptr};

// The length is passed explicitly, so empty text goes out as a string of length 0, not as a null
// string.
binder_status_t writeString(AParcel* out, const std::string& text) {
    return AParcel_writeString(out, text.data(), static_cast<int32_t>(text.size()));
}

}  // namespace

// The release store pairs with the acquire load in writeCallsInFlight: what the caller set up
// before this call is visible to the thread that runs the writer.
void setCallsReportWriter(CallsReportWriter writer) {
    gReportWriter.store(writer, std::memory_order_release);
}

// The first failed write sticks in `status`: later writes are skipped and that status is returned
// without running the transport's writer.
binder_status_t writeCallsInFlight(AParcel* out) {
    // Leaves out the query's own frame; with onlySlow false the threshold of 0 is not used and no
    // frame is marked reported.
    const std::vector<FrameView> views = collectFrames(true, false, 0);
    // Read after the copy, so no copied frame has a later start and no elapsed time is negative.
    const int64_t now = frameClockNanos();
    binder_status_t status = AParcel_writeInt32(out, selfPid());
    // The count goes first, so the loop below must write an entry for every view and skip none.
    if (status == STATUS_OK) status = AParcel_writeInt32(out, static_cast<int32_t>(views.size()));
    for (const FrameView& v : views) {
        const CallFrame& f = v.frame;
        const char* name = callName(f.clazz, f.code);
        const int32_t ints[] = {f.kind == CallFrame::Kind::kIncoming ? 0 : 1,
                                v.thread,
                                f.txn.caller,
                                static_cast<int32_t>(f.txn.id),
                                v.inside.caller,
                                static_cast<int32_t>(v.inside.id),
                                f.peer.pid,
                                static_cast<int32_t>(f.peer.uid),
                                static_cast<int32_t>(f.code),
                                static_cast<int32_t>(f.flags)};
        for (int32_t value : ints) {
            if (status == STATUS_OK) status = AParcel_writeInt32(out, value);
        }
        if (status == STATUS_OK) status = AParcel_writeInt64(out, f.handle);
        // Elapsed time in whole microseconds: 2,500,000 ns is written as 2500.
        if (status == STATUS_OK) status = AParcel_writeInt64(out, (now - f.startNanos) / 1000);
        if (status == STATUS_OK) status = writeString(out, f.clazz != nullptr ? f.clazz->descriptor : "");
        if (status == STATUS_OK) status = writeString(out, name != nullptr ? name : "");
        std::string note = v.note;
        // The peer's state goes before the note: "A" and "B" give "A; B", and an empty note leaves
        // just "A".
        if (f.kind == CallFrame::Kind::kOutgoing) {
            const std::string state = processStateNote(f.peer.pid);
            if (!state.empty()) note = state + (note.empty() ? "" : "; " + note);
        }
        if (status == STATUS_OK) status = writeString(out, note);
    }
    if (status != STATUS_OK) return status;
    if (CallsReportWriter writer = gReportWriter.load(std::memory_order_acquire)) {
        return writer(out);
    }
    // No transport: no pool, lanes or sessions.
    for (int i = 0; i < 4 + 1 + 1 && status == STATUS_OK; ++i) status = AParcel_writeInt32(out, 0);
    return status;
}

}  // namespace binder_host
