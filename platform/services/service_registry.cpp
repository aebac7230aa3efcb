#include "services/service_registry.h"

#include "transport/connection.h"

namespace binder_host {

ServiceRegistry& ServiceRegistry::instance() {
    static auto* registry = new ServiceRegistry;
    return *registry;
}

bool ServiceRegistry::isPublished(const std::string& path) const {
    MutexLock lock(mMutex);
    return mPublished.count(path) != 0;
}

Published* ServiceRegistry::add(std::unique_ptr<Published> service) {
    Published* raw = service.get();
    MutexLock lock(mMutex);
    mPublished[raw->socketPath] = std::move(service);
    return raw;
}

std::unique_ptr<Published> ServiceRegistry::remove(const std::string& path) {
    MutexLock lock(mMutex);
    auto it = mPublished.find(path);
    if (it == mPublished.end()) return nullptr;
    std::unique_ptr<Published> service = std::move(it->second);
    mPublished.erase(it);
    return service;
}

StrongBinder ServiceRegistry::livingProxyLocked(const std::string& path,
                                                std::vector<StrongBinder>* release) {
    auto it = mProxies.find(path);
    if (it == mProxies.end()) return StrongBinder();
    StrongBinder binder = StrongBinder::adopt(AIBinder_Weak_promote(it->second.get()));
    if (binder && AIBinder_isAlive(binder.get())) return binder;
    if (binder) release->push_back(std::move(binder));
    mProxies.erase(it);
    return StrongBinder();
}

StrongBinder ServiceRegistry::known(const std::string& path) {
    std::vector<StrongBinder> release;  // let go after the lock
    StrongBinder binder;
    {
        MutexLock lock(mMutex);
        auto it = mPublished.find(path);
        if (it != mPublished.end()) return StrongBinder::retain(it->second->binder.get());
        binder = livingProxyLocked(path, &release);
    }
    release.clear();
    // Outside the lock: a death found here runs death recipients, which may
    // call back into the service manager.
    if (binder && !connectionsServeByDefault() && !answersLookup(binder.get())) binder.reset();
    return binder;
}

StrongBinder ServiceRegistry::remember(const std::string& path, StrongBinder proxy) {
    std::vector<StrongBinder> release;  // let go after the lock
    MutexLock lock(mMutex);
    if (StrongBinder other = livingProxyLocked(path, &release)) {
        // Another thread connected meanwhile: its proxy is the one binder
        // of the name; ours closes its connection once the lock is let go.
        release.push_back(std::move(proxy));
        return other;
    }
    mProxies[path] = ndk::ScopedAIBinder_Weak(AIBinder_Weak_new(proxy.get()));
    return proxy;
}

}  // namespace binder_host
