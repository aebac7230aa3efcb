// What this process knows of its services, by socket path: the services it
// publishes (for the life of the process) and the proxy it handed out last
// for each service it looked up, reused while it is alive, so that one name
// gives one binder.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <android/binder_auto_utils.h>

#include "base/mutex.h"
#include "objects/strong_binder.h"
#include "services/service_location.h"
#include "transport/unique_fd.h"

namespace binder_host {

// A service this process publishes, served by its accepting thread.
struct Published {
    std::string instance;
    std::string socketPath;
    StrongBinder binder;  // for the life of the process
    UniqueFd lock;
    UniqueFd listener;
    std::unique_ptr<ClientGate> gate;
};

class ServiceRegistry {
  public:
    // Never destroyed: accepting threads outlive exit.
    static ServiceRegistry& instance();

    // Held by whoever publishes (file system work, then add()), so that a
    // path that is not published stays so until the publisher adds it.
    Mutex& publishing() RETURN_CAPABILITY(mPublishing) { return mPublishing; }

    bool isPublished(const std::string& path) const EXCLUDES(mMutex);
    // Takes `service` (its path not yet published) for the life of the
    // process; the pointer stays valid as long.
    Published* add(std::unique_ptr<Published> service) EXCLUDES(mMutex);
    // Takes back a service whose accepting thread could not start.
    std::unique_ptr<Published> remove(const std::string& path) EXCLUDES(mMutex);

    // This process's own object published at `path`, or else the living
    // proxy handed out before; null when there is neither. A cached proxy
    // is asked whether its service answers before it is handed out again
    // when no thread reads its connection (its peer's death would show only
    // in a call).
    StrongBinder known(const std::string& path) EXCLUDES(mMutex);

    // Caches `proxy`, the root of a new connection to `path`, and returns
    // it; if another thread cached a living proxy meanwhile, returns that
    // one instead and lets `proxy` (and its connection) go.
    StrongBinder remember(const std::string& path, StrongBinder proxy) EXCLUDES(mMutex);

  private:
    ServiceRegistry() = default;
    // The cached proxy for `path` if it is alive; a dead one is dropped into
    // *release, to be let go once mMutex is no longer held.
    StrongBinder livingProxyLocked(const std::string& path, std::vector<StrongBinder>* release)
            REQUIRES(mMutex);

    Mutex mPublishing ACQUIRED_BEFORE(mMutex);
    mutable Mutex mMutex;
    std::map<std::string, std::unique_ptr<Published>> mPublished GUARDED_BY(mMutex);
    std::map<std::string, ndk::ScopedAIBinder_Weak> mProxies GUARDED_BY(mMutex);
};

}  // namespace binder_host
