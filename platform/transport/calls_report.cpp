// The pool, lanes and sessions of the calls query (calls_report.h).
#include "transport/calls_report.h"

#include <string>
#include <vector>

#include "objects/binder_impl.h"
#include "transport/oneway.h"
#include "transport/process_pool.h"
#include "transport/session.h"

namespace binder_host {

// Writes the pool's numbers, then the lanes, then the sessions, the last two each led by a count
// that tells a reader how many entries follow. The first failed write stays in status, so later
// writes are skipped and that error is returned.
binder_status_t writeTransportReport(AParcel* out) {
    const ProcessPool::Stats pool = ProcessPool::instance().stats();
    binder_status_t status = STATUS_OK;
    for (int32_t value : {static_cast<int32_t>(pool.threads), static_cast<int32_t>(pool.idle),
                          static_cast<int32_t>(pool.limit), pool.started ? 1 : 0}) {
        if (status == STATUS_OK) status = AParcel_writeInt32(out, value);
    }
    // One copy serves both the count and the loop, so the two agree even if lanes change
    // meanwhile.
    const std::vector<LaneDepth> lanes = onewayLanes();
    if (status == STATUS_OK) status = AParcel_writeInt32(out, static_cast<int32_t>(lanes.size()));
    for (const LaneDepth& lane : lanes) {
        // A lane without a class still gets an entry, with an empty descriptor, which keeps the
        // count true.
        const std::string descriptor = lane.clazz != nullptr ? lane.clazz->descriptor : std::string();
        if (status == STATUS_OK) {
            status = AParcel_writeString(out, descriptor.data(),
                                         static_cast<int32_t>(descriptor.size()));
        }
        if (status == STATUS_OK) status = AParcel_writeInt32(out, static_cast<int32_t>(lane.depth));
    }
    // The asker's own connection is left out, as the clients query leaves it.
    const pid_t asking = AIBinder_getCallingPid();
    // Filtered before writing because the count goes first: of three sessions, one the asker's, 2
    // is written and two entries follow.
    std::vector<Session::Summary> sessions;
    for (const std::shared_ptr<Session>& session : Session::all()) {
        Session::Summary s = session->summary();
        if (s.peer.pid != asking) sessions.push_back(s);
    }
    if (status == STATUS_OK) status = AParcel_writeInt32(out, static_cast<int32_t>(sessions.size()));
    for (const Session::Summary& s : sessions) {
        // Eight int32 values per session, flags as 0 or 1; their order here is their order in the
        // parcel.
        for (int32_t value :
             {static_cast<int32_t>(s.peer.pid), static_cast<int32_t>(s.peer.uid),
              s.accepted ? 1 : 0, s.peerServes ? 1 : 0, s.serving ? 1 : 0,
              static_cast<int32_t>(s.callSockets), static_cast<int32_t>(s.servedSockets),
              static_cast<int32_t>(s.queuedOneway)}) {
            if (status == STATUS_OK) status = AParcel_writeInt32(out, value);
        }
    }
    return status;
}

}  // namespace binder_host
