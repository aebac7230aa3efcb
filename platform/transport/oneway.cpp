#include "transport/oneway.h"

#include <string>
#include <unordered_map>

#include "base/closer.h"
#include "base/mutex.h"
#include "objects/trace.h"
#include "transport/log.h"
#include "transport/process_pool.h"

namespace binder_host {
namespace {

// The calls waiting for one object. Runs as pool work while it has calls;
// it is removed from the registry, and deleted, when it runs dry.
class Lane final : public PoolWork {
  public:
    explicit Lane(const AIBinder* object) : mObject(object) {}
    void run() override;

    const AIBinder* const mObject;
    // Queued calls, first to last (guarded by the registry's mutex).
    std::unique_ptr<OnewayCall> mFirst;
    OnewayCall* mLast = nullptr;
    bool mRunning = false;  // likewise
};

struct Registry {
    Mutex mutex;
    std::unordered_map<const AIBinder*, Lane*> lanes GUARDED_BY(mutex);
};

Registry& registry() {
    static auto* instance = new Registry;  // never destroyed: pool threads outlive exit
    return *instance;
}

void runCall(OnewayCall& call) {
    ScopedCallingIdentity identity(call.caller, call.handle, call.callId);
    ScopedDeferredCloses closes;
    AParcel* request = std::exchange(call.request, nullptr);
    AParcel* reply = nullptr;
    const binder_status_t status =
            AIBinder_transact(call.target.get(), call.code, &request, &reply, call.flags);
    AParcel_delete(reply);
    if (status != STATUS_OK) {
        const AIBinder_Class* clazz = AIBinder_getClass(call.target.get());
        logLimited(LogKind::kOneway,
                   "one-way call " + std::to_string(call.code) + " to " +
                           (clazz != nullptr ? AIBinder_Class_getDescriptor(clazz) : "an object") +
                           " from pid " + std::to_string(call.caller.pid) +
                           " failed: " + statusText(status));
    }
}

void Lane::run() {
    Registry& reg = registry();
    for (;;) {
        std::unique_ptr<OnewayCall> call;
        {
            MutexLock lock(reg.mutex);
            if (mFirst == nullptr) {
                reg.lanes.erase(mObject);
                lock.unlock();
                delete this;
                return;
            }
            call = std::move(mFirst);
            mFirst = std::move(call->next);
            if (mFirst == nullptr) mLast = nullptr;
        }
        runCall(*call);
        const size_t bytes = call->bytes;
        const size_t fds = call->fds;
        std::shared_ptr<OnewaySource> source = call->source.lock();
        call.reset();  // the target's reference goes before the source hears of it
        if (source != nullptr) source->onewayDone(bytes, fds);
    }
}

}  // namespace

OnewayCall::~OnewayCall() { AParcel_delete(request); }

std::vector<LaneDepth> onewayLanes() {
    Registry& reg = registry();
    MutexLock lock(reg.mutex);
    std::vector<LaneDepth> lanes;
    for (const auto& entry : reg.lanes) {
        const Lane* lane = entry.second;
        // Only a queued call holds the object for sure: the class is read
        // through it.
        if (lane->mFirst == nullptr) continue;
        size_t depth = 0;
        for (const OnewayCall* c = lane->mFirst.get(); c != nullptr; c = c->next.get()) ++depth;
        lanes.push_back({AIBinder_getClass(lane->mFirst->target.get()), depth});
    }
    return lanes;
}

void submitOneway(std::unique_ptr<OnewayCall> call) {
    Registry& reg = registry();
    Lane* start = nullptr;
    {
        MutexLock lock(reg.mutex);
        Lane*& lane = reg.lanes[call->target.get()];
        if (lane == nullptr) lane = new Lane(call->target.get());
        OnewayCall* added = call.get();
        if (lane->mLast != nullptr) {
            lane->mLast->next = std::move(call);
        } else {
            lane->mFirst = std::move(call);
        }
        lane->mLast = added;
        if (!lane->mRunning) {
            lane->mRunning = true;
            start = lane;
        }
    }
    if (start != nullptr) ProcessPool::instance().post(start);
}

}  // namespace binder_host
