// One-way calls (FLAG_ONEWAY) on the receiving side: handed over by the
// transport, which returns to its reading at once, and run on the process
// pool's threads.
//
// Guarantees:
// - Calls to one object run one at a time, in the order they were handed
//   over (for a connection: the order in which its control socket carried
//   them, which is the order the peer sent them).
// - A call that fails is logged (rate-limited), never reported: its caller
//   returned long ago.
// - When a call has run, its source (the connection that read it) is told,
//   so that it can count it out of its queue bound; a source that is gone
//   is not told, and its calls still run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <android/binder_ibinder.h>

#include "objects/binder_impl.h"
#include "objects/strong_binder.h"

namespace binder_host {

class OnewaySource {
  public:
    virtual void onewayDone(size_t bytes, size_t fds) = 0;

  protected:
    ~OnewaySource() = default;
};

struct OnewayCall {
    StrongBinder target;       // the object called
    transaction_code_t code = 0;
    binder_flags_t flags = 0;
    AParcel* request = nullptr;  // owned; prepared for `target`
    CallingIdentity caller{};
    int64_t handle = -1;  // the target's handle on its connection (-1: none), for trace lines
    uint32_t callId = 0;  // the caller's id of the call (in_flight.h)
    std::weak_ptr<OnewaySource> source;
    size_t bytes = 0;  // what the call counts against its source's bounds
    size_t fds = 0;

    std::unique_ptr<OnewayCall> next;  // the call behind it in its object's queue

    OnewayCall() = default;
    BINDER_HOST_SEAM ~OnewayCall();
    OnewayCall(const OnewayCall&) = delete;
    OnewayCall& operator=(const OnewayCall&) = delete;
};

// The one-way lanes now: each object with one-way calls to run, and how
// many wait behind the one that runs.
struct LaneDepth {
    const AIBinder_Class* clazz;  // the object's class (classes live for ever)
    size_t depth;
};
std::vector<LaneDepth> onewayLanes();

// Queues `call` behind the earlier calls to the same object and makes sure
// a pool thread runs them.
BINDER_HOST_SEAM void submitOneway(std::unique_ptr<OnewayCall> call);

}  // namespace binder_host
