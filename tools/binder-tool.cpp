// binder-tool: looks at the services of this host.
//
//   binder-tool list               the instances in the socket directory
//   binder-tool ping NAME          whether NAME answers
//   binder-tool dump NAME [ARGS]   NAME's dump, with ARGS, on standard output
//   binder-tool check-policy FILE  whether FILE is a valid access policy
//   binder-tool share DIR --policy FILE
//                                  makes DIR a shared directory under FILE (root)
//
// Exit status: 0 on success, 1 when the service is not there or the call
// failed, 2 for a usage error.
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <binder_host/service_directory.h>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: binder-tool list\n"
                 "       binder-tool ping NAME\n"
                 "       binder-tool dump NAME [ARGS...]\n"
                 "       binder-tool check-policy FILE\n"
                 "       binder-tool share DIR --policy FILE\n"
                 "The socket directory is $BINDER_SOCKET_DIR, else $XDG_RUNTIME_DIR/binder, else\n"
                 "/tmp/binder-<uid>.\n");
    return 2;
}

std::string statusText(binder_status_t status) {
    ndk::ScopedAStatus s = ndk::ScopedAStatus::fromStatus(status);
    return s.getDescription();
}

std::string userText(uid_t uid) {
    const passwd* user = ::getpwuid(uid);
    return (user != nullptr ? std::string(user->pw_name) + " " : std::string()) + "(uid " +
           std::to_string(uid) + ")";
}

int list() {
    using State = binder_host::InstanceDescription::State;
    const binder_host::ServiceDirectoryDescription dir = binder_host::describeServiceDirectory();
    std::printf("services in %s%s:\n", dir.path.c_str(),
                dir.shared ? " (shared, under its .policy)" : "");
    if (dir.instances.empty()) std::printf("  (none)\n");
    for (const binder_host::InstanceDescription& item : dir.instances) {
        std::string state = item.state == State::kRunning      ? "running"
                            : item.state == State::kNotAllowed ? "not allowed for this user"
                                                               : "not running (stale socket)";
        std::string served;
        if (item.state == State::kRunning && item.pid > 0) {
            served = "  pid " + std::to_string(item.pid);
            if (item.serviceUid != item.owner) served += " as " + userText(item.serviceUid);
        }
        std::printf("  %-70s %-26s owner %s%s\n", item.name.c_str(), state.c_str(),
                    userText(item.owner).c_str(), served.c_str());
    }
    return 0;
}

int checkPolicy(const char* file) {
    std::string report;
    const bool valid = binder_host::checkPolicyFile(file, &report);
    std::fprintf(valid ? stdout : stderr, "%s%s\n", valid ? "" : "binder-tool: ", report.c_str());
    return valid ? 0 : 1;
}

int share(const char* dir, const char* policy) {
    std::string report;
    const bool done = binder_host::shareDirectory(dir, policy, &report);
    std::fprintf(done ? stdout : stderr, "%s%s\n", done ? "" : "binder-tool: share: ",
                 report.c_str());
    return done ? 0 : 1;
}

ndk::SpAIBinder find(const char* name) {
    ndk::SpAIBinder binder(AServiceManager_checkService(name));
    if (binder.get() == nullptr) std::fprintf(stderr, "binder-tool: no service \"%s\"\n", name);
    return binder;
}

int ping(const char* name) {
    ndk::SpAIBinder binder = find(name);
    if (binder.get() == nullptr) return 1;
    const auto start = std::chrono::steady_clock::now();
    const binder_status_t status = AIBinder_ping(binder.get());
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (status != STATUS_OK) {
        std::printf("%s: ping failed: %s\n", name, statusText(status).c_str());
        return 1;
    }
    std::printf("%s: alive (answered in %.2f ms)\n", name, took.count());
    return 0;
}

int dump(const char* name, int argc, char** argv) {
    ndk::SpAIBinder binder = find(name);
    if (binder.get() == nullptr) return 1;
    std::vector<const char*> args(argv, argv + argc);
    std::fflush(stdout);  // the service writes to our standard output directly
    const binder_status_t status = AIBinder_dump(binder.get(), STDOUT_FILENO, args.data(),
                                                 static_cast<uint32_t>(args.size()));
    if (status != STATUS_OK) {
        std::fprintf(stderr, "binder-tool: dump of \"%s\" failed: %s\n", name,
                     statusText(status).c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "list" && argc == 2) return list();
    if (command == "ping" && argc == 3) return ping(argv[2]);
    if (command == "dump" && argc >= 3) return dump(argv[2], argc - 3, argv + 3);
    if (command == "check-policy" && argc == 3) return checkPolicy(argv[2]);
    if (command == "share" && argc == 5 && std::string(argv[3]) == "--policy") {
        return share(argv[2], argv[4]);
    }
    if (command == "--help" || command == "-h" || command == "help") {
        usage();
        return 0;
    }
    return usage();
}
