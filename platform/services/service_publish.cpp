// Publishing (AServiceManager_addService): there is no manager process. A
// published instance is a listening Unix socket in the socket directory
// (socket_dir.h), accepted by a thread of the publishing process, which
// makes one serving connection per client; a client connects to the socket
// directly (service_lookup.cpp).
//
// Publishing holds the instance's lock file (flock) for the life of the
// process, so the kernel drops it when the process dies, however it dies:
// a held lock means a live service, and a free lock means that any socket
// file of that name is stale and may be replaced. The new socket is bound
// under a temporary name, given its mode and made listening before it is
// renamed over the instance's name, so a client never sees a socket of that
// name that refuses it while the service runs.
//
// Sockets are bound and probed through the descriptor of the directory that
// resolveInstance checked (service_location.h), and the accepting thread
// checks each client's credentials with the service's ClientGate before a
// connection is made of the socket.
#include <android/binder_manager.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "base/sigpipe.h"
#include "services/service_location.h"
#include "services/service_registry.h"
#include "services/socket_dir.h"
#include "transport/connection.h"
#include "transport/log.h"

namespace binder_host {
namespace {

// Whether a service answers on the socket `name` in `dirFd`.
bool answers(int dirFd, const std::string& name) {
    int error = 0;
    UniqueFd fd = connectInDirectory(dirFd, name, true, &error);
    return fd.valid() || error == EAGAIN;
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

    ServiceRegistry& registry = ServiceRegistry::instance();
    MutexLock publishing(registry.publishing());
    if (registry.isPublished(target.socketPath)) {
        return refuse(EX_ILLEGAL_STATE, instance, "this process publishes it already");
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

    service->binder = StrongBinder::retain(binder);
    Published* raw = registry.add(std::move(service));
    try {
        std::thread([raw] { acceptLoop(raw); }).detach();
    } catch (const std::exception& e) {
        // Clients would only queue: closing the socket makes it stale.
        registry.remove(target.socketPath);
        return refuse(EX_ILLEGAL_STATE, instance, std::string("cannot start a thread: ") + e.what());
    }
    return EX_NONE;
}

}  // namespace
}  // namespace binder_host

binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance) {
    return binder_host::publish(binder, instance);
}

