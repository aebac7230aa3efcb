// The service manager of this host: there is no manager process. A published
// instance is a listening Unix socket in the socket directory (socket_dir.h),
// accepted by a thread of the publishing process, which makes one serving
// connection per client; a client connects to the socket directly.
//
// Publishing holds the instance's lock file (flock) for the life of the
// process, so the kernel drops it when the process dies, however it dies:
// a held lock means a live service, and a free lock means that any socket
// file of that name is stale and may be replaced. The new socket is bound
// under a temporary name, given its mode and made listening before it is
// renamed over the instance's name, so a client never sees a socket of that
// name that refuses it while the service runs.
//
// Sockets are bound, probed and connected to through the descriptor of the
// directory that resolveInstance checked (service_location.h), and each end
// checks the other's credentials before a connection is made of the socket:
// the service with its ClientGate, the client with verifyService.
//
// Waiting watches the directory with inotify and tries to connect after each
// event for the instance's name (the rename), so a waiting thread sleeps in
// poll() and uses no time until the service appears.
#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/sigpipe.h"
#include "objects/strong_binder.h"
#include "services/service_location.h"
#include "services/shared_dir.h"
#include "services/socket_dir.h"
#include "transport/connection.h"
#include "transport/log.h"

namespace binder_host {
namespace {

// How long AServiceManager_getService waits for a service to start.
constexpr std::chrono::seconds kGetServiceWait{5};

// Whether a service answers on the socket `name` in `dirFd`.
bool answers(int dirFd, const std::string& name) {
    int error = 0;
    UniqueFd fd = connectInDirectory(dirFd, name, true, &error);
    return fd.valid() || error == EAGAIN;
}

struct Published {
    std::string instance;
    std::string socketPath;
    StrongBinder binder;  // for the life of the process
    UniqueFd lock;
    UniqueFd listener;
    std::unique_ptr<ClientGate> gate;
};

struct Registry {
    // Serialises publishing in this process (it does file system work).
    Mutex publishing ACQUIRED_BEFORE(mutex);
    Mutex mutex;
    // By socket path. Published services live as long as the process.
    std::map<std::string, std::unique_ptr<Published>> published GUARDED_BY(mutex);
    // By socket path: the proxy handed out last, reused while it is alive.
    std::map<std::string, ndk::ScopedAIBinder_Weak> proxies GUARDED_BY(mutex);
};

Registry& registry() {
    static auto* instance = new Registry;  // never destroyed: accept threads outlive exit
    return *instance;
}

// The cached proxy for `path` if it is alive; a dead one is dropped into
// *release, to be let go once the registry's lock is no longer held.
StrongBinder livingProxyLocked(Registry& reg, const std::string& path,
                               std::vector<StrongBinder>* release) REQUIRES(reg.mutex) {
    auto it = reg.proxies.find(path);
    if (it == reg.proxies.end()) return StrongBinder();
    StrongBinder binder = StrongBinder::adopt(AIBinder_Weak_promote(it->second.get()));
    if (binder && AIBinder_isAlive(binder.get())) return binder;
    if (binder) release->push_back(std::move(binder));
    reg.proxies.erase(it);
    return StrongBinder();
}

// This process's own object published at `path`, or else the living
// proxy handed out before; null when there is neither.
StrongBinder knownBinder(const std::string& path) {
    Registry& reg = registry();
    std::vector<StrongBinder> release;  // let go after the lock
    StrongBinder binder;
    {
        MutexLock lock(reg.mutex);
        auto it = reg.published.find(path);
        if (it != reg.published.end()) return StrongBinder::retain(it->second->binder.get());
        binder = livingProxyLocked(reg, path, &release);
    }
    release.clear();
    // Without serving threads nobody reads the connection, so the peer's
    // death shows only in a call: ask before handing the proxy out again.
    // (Outside the lock: a death found here runs death recipients, which
    // may call back into the service manager.)
    if (binder && !connectionsServeByDefault() && !answersLookup(binder.get())) {
        binder.reset();
    }
    return binder;
}

// The service at `location`: a known binder (knownBinder), else a new
// connection's root proxy; null when nothing answers or the process that
// answers may not serve it. *silent is set when a process took the
// connection and did not answer in time.
StrongBinder lookupOrConnect(const ServiceLocation& location, bool* silent = nullptr) {
    const std::string& path = location.socketPath;
    if (StrongBinder known = knownBinder(path)) return known;

    int error = 0;
    UniqueFd fd = connectInDirectory(location.dir.get(), location.fileName, false, &error);
    if (!fd.valid()) {
        // Absent (ENOENT), stale (ECONNREFUSED), or a listener that did not
        // take the connection in time (EAGAIN).
        if (error == EAGAIN && silent != nullptr) *silent = true;
        return StrongBinder();
    }
    if (!verifyService(location, fd.get())) return StrongBinder();
    StrongBinder proxy = StrongBinder::adopt(connectToService(std::move(fd), silent));
    if (!proxy) return StrongBinder();

    Registry& reg = registry();
    std::vector<StrongBinder> release;  // let go after the lock
    {
        MutexLock lock(reg.mutex);
        StrongBinder other = livingProxyLocked(reg, path, &release);
        if (other) {
            // Another thread connected meanwhile: hand out its proxy, so that
            // one name gives one binder; ours closes its connection.
            release.push_back(std::move(proxy));
            return other;
        }
        reg.proxies[path] = ndk::ScopedAIBinder_Weak(AIBinder_Weak_new(proxy.get()));
    }
    return proxy;
}

// What the accepting thread of a service in a shared directory knows of
// its policy: a watch on the directory, and the policy's generation whose
// clients it checked last.
struct PolicyWatch {
    UniqueFd notify;  // invalid without inotify: looked at every kPolicyRecheckMs
    uint64_t generation = 0;
};
constexpr int kPolicyRecheckMs = 1000;

PolicyWatch watchPolicy(const Published& service) {
    PolicyWatch watch;
    const int dir = service.gate->sharedDirectory();
    if (dir < 0) return watch;
    watch.generation = service.gate->refreshPolicy();
    watch.notify = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    const std::string through = "/proc/self/fd/" + std::to_string(dir);
    if (watch.notify.valid() &&
        ::inotify_add_watch(watch.notify.get(), through.c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB | IN_ONLYDIR) < 0) {
        watch.notify.reset();
    }
    return watch;
}

// Closes the sessions of the clients of `service` that the policy in force
// no longer allows: their calls fail with STATUS_DEAD_OBJECT from now on.
void closeRevokedSessions(const Published& service) {
    ClientGate* gate = service.gate.get();
    closeClientsNoLongerAllowed(
            gate, [gate](const CallingIdentity& peer) { return gate->stillAllows(peer); });
}

// Returns once a client waits on the listener of `service` (or the wait
// fails, which the accept that follows reports). In a shared directory a
// changed policy meanwhile revokes the clients it no longer allows: a new
// .policy is seen at once through the directory's watch, and within
// kPolicyRecheckMs without one.
void awaitClient(const Published& service, PolicyWatch* watch) {
    if (service.gate->sharedDirectory() < 0) return;  // accept4 waits
    for (;;) {
        const uint64_t generation = service.gate->refreshPolicy();
        if (generation != watch->generation) {
            watch->generation = generation;
            closeRevokedSessions(service);
        }
        pollfd p[2] = {{service.listener.get(), POLLIN, 0}, {watch->notify.get(), POLLIN, 0}};
        const bool watching = watch->notify.valid();
        const int n = ::poll(p, watching ? 2 : 1, watching ? -1 : kPolicyRecheckMs);
        if (n < 0 && errno != EINTR) return;
        if (n <= 0) continue;
        if (watching && (p[1].revents & POLLIN) != 0) {
            alignas(inotify_event) char buffer[4096];
            while (::read(watch->notify.get(), buffer, sizeof buffer) > 0) {
            }
        }
        if (p[0].revents != 0) return;
    }
}

void acceptLoop(Published* service) {
    blockSigpipeOnThisThread();
    UniqueFd spare = spareDescriptor();
    PolicyWatch policy = watchPolicy(*service);
    for (;;) {
        awaitClient(*service, &policy);
        const int fd = ::accept4(service->listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            switch (errno) {
                case EINTR:
                case ECONNABORTED:
                case EPROTO:
                    continue;
                case EMFILE:
                case ENFILE:
                    // Out of descriptors: the waiting client fails at once
                    // rather than hang in the backlog.
                    refuseClientOutOfDescriptors(service->listener.get(), &spare,
                                                 service->instance);
                    continue;
                case ENOBUFS:
                case ENOMEM:
                    // Out of memory: the client waits in the backlog; try
                    // again shortly rather than spin.
                    logOnce("accepting clients of \"" + service->instance +
                            "\": " + std::strerror(errno) + "; retrying");
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                default:
                    logLine("stopped accepting clients of \"" + service->instance +
                            "\": " + std::strerror(errno));
                    return;
            }
        }
        if (!service->gate->admit(fd)) {
            ::close(fd);  // unread: not one byte of a refused client is taken
            continue;
        }
        serveClient(UniqueFd(fd), service->binder.get(), service->instance, service->gate.get(),
                    {service->gate->shared(), service->gate->owner()});
    }
}

binder_exception_t refuse(binder_exception_t code, const char* instance, const std::string& why) {
    logLine(std::string("cannot publish \"") + (instance != nullptr ? instance : "(null)") +
            "\": " + why);
    return code;
}

binder_exception_t publish(AIBinder* binder, const char* instance) {
    if (binder == nullptr) return refuse(EX_ILLEGAL_ARGUMENT, instance, "the binder is null");
    if (AIBinder_isRemote(binder)) {
        return refuse(EX_ILLEGAL_ARGUMENT, instance, "only a local object can be published");
    }
    ServiceLocation target;
    std::string why;
    switch (resolveInstance(instance, Purpose::kPublish, &target, &why)) {
        case Resolved::kOk:
            break;
        case Resolved::kBadName:
            return refuse(EX_ILLEGAL_ARGUMENT, instance,
                          instance == nullptr || instance[0] == '\0'
                                  ? "the name is empty"
                                  : "the name is too long for a socket path in " +
                                            socketDirectoryPath());
        case Resolved::kMissingDirectory:
        case Resolved::kUnsafeDirectory:
            return refuse(EX_ILLEGAL_STATE, instance, "no usable socket directory");
        case Resolved::kRefused:
            return refuse(EX_SECURITY, instance, why);
    }

    Registry& reg = registry();
    MutexLock publishing(reg.publishing);
    {
        MutexLock lock(reg.mutex);
        if (reg.published.count(target.socketPath) != 0) {
            return refuse(EX_ILLEGAL_STATE, instance, "this process publishes it already");
        }
    }

    const int dir = target.dir.get();
    // Root publishing in an owner's directory leaves the files to the owner,
    // so that they never stand in the way of the owner's next start.
    const bool giveToOwner = target.shared && ::geteuid() != target.owner;
    auto service = std::make_unique<Published>();
    service->instance = instance;
    service->socketPath = target.socketPath;
    const std::string lockName = "." + target.fileName + ".lock";
    service->lock.reset(
            ::openat(dir, lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!service->lock.valid()) {
        return refuse(EX_ILLEGAL_STATE, instance,
                      "cannot open its lock file: " + std::string(std::strerror(errno)));
    }
    if (giveToOwner && ::fchown(service->lock.get(), target.owner, static_cast<gid_t>(-1)) != 0) {
        return refuse(EX_ILLEGAL_STATE, instance,
                      "cannot give its lock file to its owner: " + std::string(std::strerror(errno)));
    }
    if (::flock(service->lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return refuse(EX_ILLEGAL_STATE, instance, "a running process publishes it");
        }
        return refuse(EX_ILLEGAL_STATE, instance,
                      "cannot lock its lock file: " + std::string(std::strerror(errno)));
    }
    // The lock is ours, so a socket of that name is stale, unless something
    // answers on it without the lock (its lock file was deleted).
    if (answers(dir, target.fileName)) {
        return refuse(EX_ILLEGAL_STATE, instance, "a service answers on its socket");
    }

    static std::atomic<uint32_t> sequence{0};
    const std::string tempName =
            ".tmp." + std::to_string(::getpid()) + "." + std::to_string(sequence++);
    const std::string tempPath = target.directory + "/" + tempName;
    ::unlinkat(dir, tempName.c_str(), 0);  // left by a dead process of our pid
    service->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!service->listener.valid()) {
        return refuse(EX_ILLEGAL_STATE, instance,
                      "cannot make a socket: " + std::string(std::strerror(errno)));
    }
    if (const int error = bindInDirectory(service->listener.get(), dir, tempName)) {
        return refuse(EX_ILLEGAL_STATE, instance,
                      "cannot bind " + tempPath + ": " + std::strerror(error));
    }
    // In a shared directory the owner's directory and the services' checks
    // decide who may connect, so the socket itself is open to all.
    const mode_t mode = target.shared ? 0666 : socketFileMode();
    std::string failure;
    if (giveToOwner && ::fchownat(dir, tempName.c_str(), target.owner, static_cast<gid_t>(-1),
                                  AT_SYMLINK_NOFOLLOW) != 0) {
        failure = "cannot give " + tempPath + " to its owner: " + std::strerror(errno);
    } else if (::fchmodat(dir, tempName.c_str(), mode, 0) != 0) {
        failure = "cannot set the mode of " + tempPath + ": " + std::strerror(errno);
    } else if (::listen(service->listener.get(), SOMAXCONN) != 0) {
        failure = std::string("cannot listen: ") + std::strerror(errno);
    } else if (::renameat(dir, tempName.c_str(), dir, target.fileName.c_str()) != 0) {
        failure = "cannot rename " + tempPath + " to " + target.socketPath + ": " +
                  std::strerror(errno);
    }
    if (!failure.empty()) {
        ::unlinkat(dir, tempName.c_str(), 0);
        return refuse(EX_ILLEGAL_STATE, instance, failure);
    }
    service->gate = std::make_unique<ClientGate>(instance, target);

    Published* raw = service.get();
    raw->binder = StrongBinder::retain(binder);
    {
        MutexLock lock(reg.mutex);
        reg.published[raw->socketPath] = std::move(service);
    }
    try {
        std::thread(acceptLoop, raw).detach();
    } catch (const std::exception& e) {
        // Clients would only queue: close the socket, which makes it stale.
        MutexLock lock(reg.mutex);
        raw->listener.reset();
        raw->lock.reset();
        raw->binder.reset();
        reg.published.erase(target.socketPath);
        return refuse(EX_ILLEGAL_STATE, instance, std::string("cannot start a thread: ") + e.what());
    }
    return EX_NONE;
}

// Resolves `instance` for a lookup; null after logging a refusal.
bool resolveForLookup(const char* instance, Purpose purpose, ServiceLocation* location) {
    std::string why;
    const Resolved resolved = resolveInstance(instance, purpose, location, &why);
    if (resolved == Resolved::kRefused) logOnce(why);
    return resolved == Resolved::kOk;
}

// The watches of a waiter: the directory that holds the instance's socket
// and, in a shared directory, the shared directory itself (for a new
// policy). Added through the checked descriptors, so they watch exactly
// the directories that were checked. Invalid when inotify cannot be used.
UniqueFd watchLocation(const ServiceLocation& location) {
    UniqueFd notify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!notify.valid()) {
        logOnce(std::string("inotify is not available: ") + std::strerror(errno) +
                "; checking for services every 250 ms instead");
        return notify;
    }
    constexpr uint32_t kEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    std::vector<int> dirs = {location.dir.get()};
    if (location.shared) dirs.push_back(location.sharedDir.get());
    for (int dir : dirs) {
        const std::string through = "/proc/self/fd/" + std::to_string(dir);
        if (::inotify_add_watch(notify.get(), through.c_str(), kEvents) < 0) {
            logOnce("cannot watch " + location.directory + ": " + std::strerror(errno) +
                    "; checking for services every 250 ms instead");
            return UniqueFd();
        }
    }
    return notify;
}

// Connects to the instance, waiting until `deadline` (forever without one)
// for its socket to appear. Every attempt resolves the name afresh, so a
// directory made again or a new policy is taken into account.
AIBinder* waitFor(const char* instance, std::optional<std::chrono::steady_clock::time_point> deadline) {
    constexpr uint32_t kDirectoryGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;
    UniqueFd notify;
    bool watching = false;  // notify watches the directory that `watched` names
    std::pair<dev_t, ino_t> watched{0, 0};
    for (;;) {
        ServiceLocation location;
        if (!resolveForLookup(instance, Purpose::kWait, &location)) return nullptr;
        struct stat st{};
        const std::pair<dev_t, ino_t> identity =
                ::fstat(location.dir.get(), &st) == 0 ? std::make_pair(st.st_dev, st.st_ino)
                                                      : std::make_pair(dev_t{0}, ino_t{0});
        if (!watching || identity != watched) {
            // Watching starts before the attempt, so a service that appears
            // in between is not missed.
            notify = watchLocation(location);
            watching = true;
            watched = identity;
        }
        bool silent = false;
        if (StrongBinder binder = lookupOrConnect(location, &silent)) return binder.release();
        // A socket was found and what serves it does not answer: waiting
        // for another socket to appear would wait for ever.
        if (silent) return nullptr;
        const std::string fileName = location.fileName;
        // An open descriptor would keep a removed directory's inode, and with
        // it the IN_DELETE_SELF event, from going.
        location = ServiceLocation();
        bool retry = false;
        while (!retry) {
            int timeoutMs = notify.valid() ? -1 : 250;
            if (deadline) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        *deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return nullptr;
                const int leftMs = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
                timeoutMs = timeoutMs < 0 ? leftMs : std::min(timeoutMs, leftMs);
            }
            pollfd p{notify.get(), POLLIN, 0};
            const int n = ::poll(&p, 1, timeoutMs);
            if (n < 0 && errno != EINTR) {
                logLine(std::string("waiting for a service: ") + std::strerror(errno));
                return nullptr;
            }
            if (n == 0 && !notify.valid()) retry = true;
            if (n <= 0) continue;
            alignas(inotify_event) char buffer[4096];
            for (;;) {
                const ssize_t len = ::read(notify.get(), buffer, sizeof buffer);
                if (len <= 0) break;
                for (ssize_t at = 0; at < len;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    if ((event->mask & IN_Q_OVERFLOW) != 0) retry = true;
                    if ((event->mask & kDirectoryGone) != 0) {
                        // Removed or moved: resolve again (a per-user directory
                        // is made again) and watch what is there now.
                        watching = false;
                        retry = true;
                    }
                    if (event->len > 0 &&
                        (fileName == event->name || std::strcmp(event->name, kPolicyFileName) == 0)) {
                        retry = true;
                    }
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
        }
    }
}

}  // namespace
}  // namespace binder_host

using binder_host::Purpose;
using binder_host::ServiceLocation;

binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance) {
    return binder_host::publish(binder, instance);
}

AIBinder* AServiceManager_checkService(const char* instance) {
    ServiceLocation location;
    if (!binder_host::resolveForLookup(instance, Purpose::kFind, &location)) return nullptr;
    return binder_host::lookupOrConnect(location).release();
}

AIBinder* AServiceManager_getService(const char* instance) {
    return binder_host::waitFor(instance,
                                std::chrono::steady_clock::now() + binder_host::kGetServiceWait);
}

AIBinder* AServiceManager_waitForService(const char* instance) {
    return binder_host::waitFor(instance, std::nullopt);
}

bool AServiceManager_isDeclared(const char* instance) {
    ServiceLocation location;
    if (!binder_host::resolveForLookup(instance, Purpose::kFind, &location)) return false;
    if (binder_host::knownBinder(location.socketPath)) return true;
    int error = 0;
    binder_host::UniqueFd fd =
            binder_host::connectInDirectory(location.dir.get(), location.fileName, true, &error);
    if (!fd.valid()) return error == EAGAIN;  // a full backlog: it runs
    return binder_host::verifyService(location, fd.get());
}
