// Lookups (AServiceManager_checkService, getService, waitForService,
// isDeclared): a client connects to the instance's socket in the socket
// directory itself (service_publish.cpp), through the descriptor of the
// directory that resolveInstance checked (service_location.h), and checks
// the service's credentials with verifyService before a connection is made
// of the socket. One name gives one binder while it lives
// (service_registry.h).
//
// Waiting watches the directory with inotify and tries to connect after each
// event for the instance's name (the rename), so a waiting thread sleeps in
// poll() and uses no time until the service appears.
#include <android/binder_manager.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "objects/strong_binder.h"
#include "services/service_location.h"
#include "services/service_registry.h"
#include "services/shared_dir.h"
#include "services/socket_dir.h"
#include "transport/connection.h"
#include "transport/log.h"

namespace binder_host {
namespace {

// How long AServiceManager_getService waits for a service to start.
constexpr std::chrono::seconds kGetServiceWait{5};

// The service at `location`: a known binder (ServiceRegistry::known), else a new
// connection's root proxy; null when nothing answers or the process that
// answers may not serve it. *silent is set when a process took the
// connection and did not answer in time.
StrongBinder lookupOrConnect(const ServiceLocation& location, bool* silent = nullptr) {
    const std::string& path = location.socketPath;
    if (StrongBinder known = ServiceRegistry::instance().known(path)) return known;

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

    return ServiceRegistry::instance().remember(path, std::move(proxy));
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
    if (binder_host::ServiceRegistry::instance().known(location.socketPath)) return true;
    int error = 0;
    binder_host::UniqueFd fd =
            binder_host::connectInDirectory(location.dir.get(), location.fileName, true, &error);
    if (!fd.valid()) return error == EAGAIN;  // a full backlog: it runs
    return binder_host::verifyService(location, fd.get());
}
