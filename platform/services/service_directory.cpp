// The tools' view of the socket directory (binder_host/service_directory.h).
#include <binder_host/service_directory.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <android/binder_auto_utils.h>
#include <android/binder_parcel_utils.h>

#include "objects/binder_impl.h"
#include "objects/proc_state.h"
#include "objects/strong_binder.h"
#include "services/access_policy.h"
#include "services/shared_dir.h"
#include "services/socket_dir.h"
#include "transport/session.h"
#include "transport/watchdog.h"

namespace binder_host {

namespace {

// The sockets in the open directory `dirFd` whose names decode to
// instances, as (instance, file name).
std::vector<std::pair<std::string, std::string>> socketsIn(int dirFd) {
    std::vector<std::pair<std::string, std::string>> found;
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return found;
    DIR* stream = ::fdopendir(copy);
    if (stream == nullptr) {
        ::close(copy);
        return found;
    }
    ::rewinddir(stream);
    while (const dirent* entry = ::readdir(stream)) {
        std::string instance;
        if (!decodeInstanceName(entry->d_name, &instance)) continue;
        struct stat st{};
        if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISSOCK(st.st_mode)) {
            continue;
        }
        found.emplace_back(std::move(instance), entry->d_name);
    }
    ::closedir(stream);
    return found;
}

// The longest socket path: sun_path less its terminator.
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

constexpr transaction_code_t kGetInterfaceVersion = 16777215;

// A transaction with an empty request (or, with `token`, one that carries
// that interface token) to `binder`; the reply on STATUS_OK.
binder_status_t ask(AIBinder* binder, transaction_code_t code, const std::string* token,
                    ndk::ScopedAParcel* reply) {
    ndk::ScopedAParcel request;
    binder_status_t status = AIBinder_prepareTransaction(binder, request.getR());
    if (status == STATUS_OK && token != nullptr) {
        status = ndk::AParcel_writeString(request.get(), *token);
    }
    if (status != STATUS_OK) return status;
    AParcel* in = request.release();
    // getR() does not free the parcel it points at: `reply` may hold the
    // answer to the question before, so it takes the new one through set().
    AParcel* out = nullptr;
    status = AIBinder_transact(binder, code, &in, &out, 0);
    reply->set(out);
    return status;
}

// The clients query's reply: an int32 count, then a pid and a uid each.
bool readClients(const AParcel* reply, std::vector<ClientDescription>* clients) {
    int32_t count = 0;
    if (AParcel_readInt32(reply, &count) != STATUS_OK || count < 0) return false;
    // Every client takes 8 bytes: a count beyond the reply is refused
    // before anything is allocated.
    if (static_cast<int64_t>(count) * 8 >
        static_cast<int64_t>(AParcel_getDataSize(reply)) - AParcel_getDataPosition(reply)) {
        return false;
    }
    for (int32_t i = 0; i < count; ++i) {
        int32_t pid = 0;
        int32_t uid = 0;
        if (AParcel_readInt32(reply, &pid) != STATUS_OK ||
            AParcel_readInt32(reply, &uid) != STATUS_OK) {
            return false;
        }
        clients->push_back({static_cast<pid_t>(pid), static_cast<uid_t>(uid)});
    }
    return true;
}

// Asks the service on the connected `fd` what it serves, all of it within
// `limit`; the connection is closed afterwards.
void askService(UniqueFd fd, std::chrono::milliseconds limit, InstanceDescription* out) {
    // The probe connected without blocking; the session's calls block.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return;
    std::shared_ptr<Session> session =
            Session::create(std::move(fd), nullptr, Session::Side::kConnected);
    if (session == nullptr) return;
    {
        // A thread that cannot be started now (EAGAIN) may be a moment later.
        std::unique_ptr<SessionWatchdog> watchdog;
        for (int attempt = 0; attempt < 10; ++attempt) {
            watchdog = std::make_unique<SessionWatchdog>(limit, session);
            if (watchdog->started()) break;
            watchdog.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (watchdog == nullptr) {
            session->close();  // nothing would bound the questions: none is asked
            return;
        }
        StrongBinder root = StrongBinder::adopt(session->rootProxy());
        // Each question is asked only when the one before was answered in
        // time; the first one that the time limit cut off is named.
        auto timedOut = [&](const char* question) {
            if (!watchdog->fired()) return false;
            out->unanswered = question;
            return true;
        };
        if (!root) return;
        const binder_status_t pinged = AIBinder_ping(root.get());
        if (timedOut("ping") || pinged != STATUS_OK) return;

        ndk::ScopedAParcel reply;
        binder_status_t status = ask(root.get(), kInterfaceTransaction, nullptr, &reply);
        if (timedOut("interface")) return;
        std::string descriptor;
        if (status == STATUS_OK && ndk::AParcel_readString(reply.get(), &descriptor) == STATUS_OK) {
            out->descriptor = descriptor;
        }

        if (!out->descriptor.empty()) {
            status = ask(root.get(), kGetInterfaceVersion, &out->descriptor, &reply);
            if (timedOut("getInterfaceVersion")) return;
            AStatus* header = nullptr;
            int32_t version = 0;
            if (status == STATUS_OK &&
                AParcel_readStatusHeader(reply.get(), &header) == STATUS_OK) {
                const ndk::ScopedAStatus outcome(header);
                if (outcome.isOk() && AParcel_readInt32(reply.get(), &version) == STATUS_OK) {
                    out->version = version;
                }
            }
        }

        status = ask(root.get(), kClientsTransaction, nullptr, &reply);
        if (timedOut("clients")) return;
        std::vector<ClientDescription> clients;
        if (status == STATUS_OK && readClients(reply.get(), &clients)) {
            out->clients = std::move(clients);
        }
    }
    session->close();
}

// Connects once to find out whether the instance runs and who serves it,
// and with `options.ask` asks what it serves over that connection.
void probe(int dirFd, const std::string& fileName, const DescribeOptions& options,
           InstanceDescription* out) {
    int error = 0;
    UniqueFd fd = connectInDirectory(dirFd, fileName, true, &error);
    if (!fd.valid()) {
        out->state = error == EAGAIN ? InstanceDescription::State::kRunning
                                     : InstanceDescription::State::kStale;
        if (error == EAGAIN && options.ask) out->unanswered = "connection";
        return;
    }
    out->state = InstanceDescription::State::kRunning;
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return;
    out->pid = cred.pid;
    out->serviceUid = cred.uid;
    // Only a process that may serve the name is asked anything, as a
    // lookup would only take a connection from one.
    if (options.ask && (cred.uid == out->owner || cred.uid == 0)) {
        askService(std::move(fd), options.limit, out);
    }
}

// The most services asked at once: each costs a thread and its watchdog's.
constexpr size_t kParallelProbes = 64;

InstanceDescription::Process processOf(pid_t pid) {
    switch (processState(pid)) {
        case ProcessState::kRunning: return InstanceDescription::Process::kRunning;
        case ProcessState::kStopped: return InstanceDescription::Process::kStopped;
        case ProcessState::kZombie: return InstanceDescription::Process::kZombie;
        case ProcessState::kGone: return InstanceDescription::Process::kGone;
    }
    return InstanceDescription::Process::kUnknown;
}

// One probe to make: the directory that holds the socket, and its file.
struct Probe {
    int dirFd;
    std::string fileName;
    InstanceDescription* item;
};

// Runs the probes in parallel, so that services that do not answer cost
// about one time limit together rather than one each. A probe whose thread
// cannot be started runs on this thread.
void runProbes(std::vector<Probe>& probes, const DescribeOptions& options) {
    for (size_t first = 0; first < probes.size(); first += kParallelProbes) {
        const size_t last = std::min(probes.size(), first + kParallelProbes);
        std::vector<std::thread> threads;
        for (size_t i = first; i < last; ++i) {
            Probe& p = probes[i];
            try {
                threads.emplace_back([&p, &options] { probe(p.dirFd, p.fileName, options, p.item); });
            } catch (const std::system_error&) {
                probe(p.dirFd, p.fileName, options, p.item);
            }
        }
        for (std::thread& t : threads) t.join();
    }
    for (Probe& p : probes) {
        if (p.item->state == InstanceDescription::State::kRunning && p.item->pid > 0) {
            p.item->process = processOf(p.item->pid);
        }
    }
}

ServiceDirectoryDescription describe(bool probing, const DescribeOptions& options) {
    ServiceDirectoryDescription description;
    SocketDirectory top;
    if (openSocketDirectory(false, &top) != DirectoryState::kReady) {
        description.path = socketDirectoryPath();
        return description;
    }
    description.path = top.path;
    description.usable = true;
    description.shared = top.shared;
    const uid_t self = ::geteuid();
    std::vector<Probe> probes;
    if (!top.shared) {
        struct stat st{};
        const uid_t owner = ::fstat(top.fd.get(), &st) == 0 ? st.st_uid : self;
        std::vector<std::pair<std::string, std::string>> sockets = socketsIn(top.fd.get());
        description.instances.reserve(sockets.size());
        for (auto& [instance, fileName] : sockets) {
            InstanceDescription item;
            item.name = instance;
            item.owner = owner;
            description.instances.push_back(std::move(item));
            if (probing) probes.push_back({top.fd.get(), fileName, nullptr});
        }
        for (size_t i = 0; i < probes.size(); ++i) probes[i].item = &description.instances[i];
        runProbes(probes, options);
    } else {
        // The owners' directories stay open until every probe is over.
        std::vector<UniqueFd> dirs;
        std::vector<size_t> probed;
        for (uid_t owner : top.policy->owners()) {
            UniqueFd dir;
            // An owner's directory that this process may not read is named
            // as such, so that an empty listing is not taken for no
            // services. Sockets there that the policy does not give to that
            // owner are left out (no client would look for them there).
            if (Result opened = openOwnerDirectory(top.fd.get(), top.path, owner, &dir); !opened) {
                description.unlisted.push_back(
                        {top.path + "/" + ownerDirectoryName(owner), owner, opened.reason()});
                continue;
            }
            for (auto& [instance, fileName] : socketsIn(dir.get())) {
                const AccessRule* rule = top.policy->ruleFor(instance);
                if (rule == nullptr || rule->owner != owner) continue;
                InstanceDescription item;
                item.name = instance;
                item.owner = owner;
                if (!rule->allows(self)) {
                    item.state = InstanceDescription::State::kNotAllowed;
                } else if (probing) {
                    probes.push_back({dir.get(), fileName, nullptr});
                    probed.push_back(description.instances.size());
                }
                description.instances.push_back(std::move(item));
            }
            dirs.push_back(std::move(dir));
        }
        for (size_t i = 0; i < probes.size(); ++i) {
            probes[i].item = &description.instances[probed[i]];
        }
        runProbes(probes, options);
    }
    std::sort(description.instances.begin(), description.instances.end(),
              [](const InstanceDescription& a, const InstanceDescription& b) { return a.name < b.name; });
    return description;
}

}  // namespace

std::string socketDirectory() { return socketDirectoryPath(); }

std::string socketFileName(const std::string& instance) {
    std::string name;
    return encodeInstanceName(instance, &name) ? name : std::string();
}

SocketNameBudget socketNameBudget(const std::string& instance) {
    SocketNameBudget budget;
    budget.maxPath = kMaxSocketPath;
    budget.needed = socketFileName(instance).size();
    budget.directory = socketDirectoryPath();
    // In a shared directory the socket lies in its owner's directory, and
    // that longer path is what the runtime checks (resolveInstance).
    SocketDirectory top;
    if (openSocketDirectory(false, &top) == DirectoryState::kReady && top.shared) {
        if (const AccessRule* rule = top.policy->ruleFor(instance)) {
            budget.directory = top.path + "/" + ownerDirectoryName(rule->owner);
            budget.shared = true;
        }
    }
    const size_t used = budget.directory.size() + 1;
    budget.room = used >= kMaxSocketPath ? 0 : kMaxSocketPath - used;
    return budget;
}

std::vector<std::string> listInstances() {
    std::vector<std::string> names;
    for (const InstanceDescription& item : describe(false, DescribeOptions()).instances) {
        names.push_back(item.name);
    }
    return names;
}

ServiceDirectoryDescription describeServiceDirectory(const DescribeOptions& options) {
    return describe(true, options);
}

ServiceDirectoryDescription describeServiceDirectory() {
    return describe(true, DescribeOptions());
}

SocketDirectoryState socketDirectoryState() {
    SocketDirectory directory;
    switch (openSocketDirectory(false, &directory)) {
        case DirectoryState::kReady:
            return SocketDirectoryState::kUsable;
        case DirectoryState::kMissing:
            return SocketDirectoryState::kMissing;
        case DirectoryState::kUnsafe:
            break;
    }
    return SocketDirectoryState::kRefused;
}

bool checkPolicyFile(const std::string& policyPath, std::string* report) {
    AccessPolicy policy;
    std::string text;
    if (Result read = readPolicyFile(policyPath, &policy, &text); !read) {
        *report = read.reason();
        return false;
    }
    const size_t count = policy.rules().size();
    *report = policyPath + ": " + std::to_string(count) + (count == 1 ? " rule" : " rules");
    for (const AccessRule& rule : policy.rules()) {
        std::string clients;
        if (rule.everyone) {
            clients = "everyone";
        } else {
            for (uid_t client : rule.clients) {
                clients += (clients.empty() ? "" : ", ") + describeUser(client);
            }
        }
        *report += "\n  line " + std::to_string(rule.line) + ": " + rule.pattern + ": owner " +
                   describeUser(rule.owner) + "; clients " + clients +
                   (rule.everyone ? "" : " (and the owner and root)");
    }
    return true;
}

bool shareDirectory(const std::string& dir, const std::string& policyPath, std::string* report) {
    return prepareSharedDirectory(dir, policyPath, report);
}

}  // namespace binder_host
