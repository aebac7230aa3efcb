// binder-tool: looks at the services of this host.
//
//   binder-tool list [--json] [-t SECONDS]      the services in the socket directory
//   binder-tool ping [-t SECONDS] NAME          whether NAME answers
//   binder-tool dump [-t SECONDS] NAME [ARGS]   NAME's dump, with ARGS, on standard output
//   binder-tool wait [-t SECONDS] NAME          waits until NAME is published
//   binder-tool check-policy FILE               whether FILE is a valid access policy
//   binder-tool share DIR --policy FILE         makes DIR a shared directory under FILE (root)
//
// Exit status: 0 on success; 1 when the service is not there, the socket
// directory is missing or refused, or the call failed; 2 for a usage error;
// 3 when a call did not finish within its time (tool_deadline.h). Every
// failure prints its reason on standard error, statuses by name.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <binder_host/service_directory.h>

#include "tool_args.h"
#include "tool_deadline.h"
#include "tool_listing.h"
#include "tool_lookup.h"
#include "tool_status.h"

namespace {

constexpr const char* kTool = "binder-tool";

constexpr const char* kHelp =
        "usage: binder-tool list [--json] [-t SECONDS]\n"
        "       binder-tool ping [-t SECONDS] NAME\n"
        "       binder-tool dump [-t SECONDS] NAME [ARGS...]\n"
        "       binder-tool wait [-t SECONDS] NAME\n"
        "       binder-tool check-policy FILE\n"
        "       binder-tool share DIR --policy FILE\n"
        "       binder-tool --help | --version\n"
        "\n"
        "  list    the services in the socket directory: for each, whether it runs,\n"
        "          its pid, owner, interface, version and clients; --json for scripts\n"
        "  ping    whether NAME answers, and how fast\n"
        "  dump    NAME's dump, given ARGS, on standard output (ARGS go to the service\n"
        "          as they are, so -t comes before NAME)\n"
        "  wait    waits until NAME is published\n"
        "  check-policy  whether FILE is a valid access policy, and its rules\n"
        "  share   makes DIR a directory that services and clients of several users\n"
        "          share under the access policy FILE (run as root; again to apply a\n"
        "          changed policy)\n"
        "\n"
        "  -t, --timeout SECONDS  give up after SECONDS, 1 to 86400 (ping and dump: 10;\n"
        "                         wait: no limit; list: 2 for each service, which it\n"
        "                         then leaves, saying what did not answer)\n"
        "\n"
        "The socket directory is $BINDER_SOCKET_DIR, else $XDG_RUNTIME_DIR/binder, else\n"
        "/tmp/binder-<uid>.\n"
        "Exit status: 0 success; 1 no such service, no usable socket directory or a\n"
        "failed call; 2 usage error; 3 timed out.\n";

constexpr long kMaxTimeout = 86400;
constexpr std::chrono::seconds kCallTimeout{10};
constexpr std::chrono::seconds kListTimeout{2};

// Every service is asked within `limit` (the runtime closes a connection
// that does not answer in time), so a stopped one costs at most that.
int list(bool json, std::chrono::seconds limit) {
    if (!tool::checkDirectory(kTool, false)) return 1;
    binder_host::DescribeOptions options;
    options.ask = true;
    options.limit = limit;
    const binder_host::ServiceDirectoryDescription dir =
            binder_host::describeServiceDirectory(options);
    if (json) {
        tool::printJson(dir);
    } else {
        tool::printTable(dir, limit);
    }
    return 0;
}

int checkPolicy(const std::string& file) {
    std::string report;
    const bool valid = binder_host::checkPolicyFile(file, &report);
    std::fprintf(valid ? stdout : stderr, "%s%s\n", valid ? "" : "binder-tool: ", report.c_str());
    return valid ? 0 : 1;
}

int share(const std::string& dir, const std::string& policy) {
    std::string report;
    const bool done = binder_host::shareDirectory(dir, policy, &report);
    std::fprintf(done ? stdout : stderr, "%s%s\n", done ? "" : "binder-tool: share: ",
                 report.c_str());
    return done ? 0 : 1;
}

// Whether NAME has a socket in the socket directory that nobody serves.
bool hasStaleSocket(const std::string& name) {
    for (const binder_host::InstanceDescription& item :
         binder_host::describeServiceDirectory().instances) {
        if (item.name == name) return item.state == binder_host::InstanceDescription::State::kStale;
    }
    return false;
}

// What a call on a named service came to: the service was not there
// (`found` false), or the call's status.
struct Outcome {
    bool found = false;
    binder_status_t status = STATUS_OK;
};

// Finds NAME and makes `call` on its binder, both within `limit`; prints the
// reason of any failure.
template <class Call>
Outcome callService(const std::string& name, const std::string& what,
                    std::optional<std::chrono::seconds> limit, Call call) {
    if (!tool::checkLookup(kTool, name, false)) return {};
    const Outcome outcome = tool::finishWithin(kTool, limit, what, [&] {
        ndk::SpAIBinder binder(AServiceManager_checkService(name.c_str()));
        if (binder.get() == nullptr) return Outcome{};
        return Outcome{true, call(binder.get())};
    });
    if (!outcome.found) {
        std::fprintf(stderr, "%s: no service \"%s\"%s\n", kTool, name.c_str(),
                     hasStaleSocket(name) ? " (its socket is stale: the process that published "
                                           "it is gone)"
                                         : "");
    }
    return outcome;
}

int ping(const std::string& name, std::optional<std::chrono::seconds> limit) {
    std::chrono::duration<double, std::milli> took{};
    const Outcome outcome = callService(
            name, "waiting for \"" + name + "\" to answer ping", limit, [&](AIBinder* binder) {
                const auto start = std::chrono::steady_clock::now();
                const binder_status_t status = AIBinder_ping(binder);
                took = std::chrono::steady_clock::now() - start;
                return status;
            });
    if (!outcome.found) return 1;
    if (outcome.status != STATUS_OK) {
        std::fprintf(stderr, "%s: ping of \"%s\" failed: %s\n", kTool, name.c_str(),
                     tool::statusName(outcome.status).c_str());
        return 1;
    }
    std::printf("%s: alive (answered in %.2f ms)\n", name.c_str(), took.count());
    return 0;
}

int dump(const std::string& name, const std::vector<std::string>& args,
         std::optional<std::chrono::seconds> limit) {
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    // The service writes into a memory file, never blocking on a reader,
    // and the tool copies what it wrote: so it can tell an empty dump (an
    // object without a dump hook answers a dump with success and nothing)
    // from one that printed something.
    const ndk::ScopedFileDescriptor sink(memfd_create("binder-tool-dump", MFD_CLOEXEC));
    if (sink.get() < 0) {
        std::fprintf(stderr, "%s: cannot make a file for the dump: %s\n", kTool,
                     std::strerror(errno));
        return 1;
    }
    const Outcome outcome = callService(
            name, "waiting for the dump of \"" + name + "\"", limit, [&](AIBinder* binder) {
                return AIBinder_dump(binder, sink.get(), argv.data(),
                                     static_cast<uint32_t>(argv.size()));
            });
    if (!outcome.found) return 1;
    off_t copied = 0;
    char chunk[8192];
    for (ssize_t got; (got = pread(sink.get(), chunk, sizeof chunk, copied)) > 0; copied += got) {
        std::fwrite(chunk, 1, static_cast<size_t>(got), stdout);
    }
    std::fflush(stdout);
    if (outcome.status != STATUS_OK) {
        std::fprintf(stderr, "%s: dump of \"%s\" failed: %s\n", kTool, name.c_str(),
                     tool::statusName(outcome.status).c_str());
        return 1;
    }
    if (copied == 0) {
        std::fprintf(stderr, "%s: \"%s\" dumped nothing (its object has no dump hook, or the "
                             "hook wrote nothing)\n", kTool, name.c_str());
    }
    return 0;
}

int wait(const std::string& name, std::optional<std::chrono::seconds> limit) {
    if (!tool::checkLookup(kTool, name, true)) return 1;
    ndk::SpAIBinder binder =
            tool::finishWithin(kTool, limit, "waiting for \"" + name + "\" to be published", [&] {
                return ndk::SpAIBinder(AServiceManager_waitForService(name.c_str()));
            });
    if (binder.get() == nullptr) {
        std::fprintf(stderr, "%s: cannot wait for \"%s\"\n", kTool, name.c_str());
        return 1;
    }
    std::printf("%s: published\n", name.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    tool::Arguments args(kTool, kHelp, argc, argv);
    if (!args.next()) args.missing("COMMAND");
    if (args.isOption()) args.unknown();
    const std::string command = args.current();
    if (command == "help") {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (command == "list") {
        bool json = false;
        std::chrono::seconds limit = kListTimeout;
        while (args.next()) {
            if (args.is("--json", nullptr)) {
                json = true;
            } else if (args.is("--timeout", "-t")) {
                limit = std::chrono::seconds(args.number("SECONDS", 1, kMaxTimeout));
            } else {
                args.unknown();
            }
        }
        return list(json, limit);
    }
    if (command == "check-policy") {
        if (!args.next()) args.missing("FILE");
        const std::string file = args.positionalName("FILE");
        if (args.next()) args.unknown();
        return checkPolicy(file);
    }
    if (command == "share") {
        std::optional<std::string> dir;
        std::optional<std::string> policy;
        while (args.next()) {
            if (args.is("--policy", nullptr)) {
                policy = args.name("FILE");
            } else if (!dir) {
                dir = args.positionalName("DIR");
            } else {
                args.unknown();
            }
        }
        if (!dir) args.missing("DIR");
        if (!policy) args.missing("--policy FILE");
        return share(*dir, *policy);
    }
    if (command != "ping" && command != "dump" && command != "wait") args.unknownCommand();

    std::optional<std::chrono::seconds> limit;
    if (command != "wait") limit = kCallTimeout;
    std::optional<std::string> name;
    std::vector<std::string> serviceArgs;
    while (args.next()) {
        if (args.is("--timeout", "-t")) {
            limit = std::chrono::seconds(args.number("SECONDS", 1, kMaxTimeout));
        } else if (!name) {
            name = args.positionalName("NAME");
            // What follows a dump's NAME belongs to the service.
            if (command == "dump") serviceArgs = args.rest();
        } else {
            args.unknown();
        }
    }
    if (!name) args.missing("NAME");
    if (command == "ping") return ping(*name, limit);
    if (command == "dump") return dump(*name, serviceArgs, limit);
    return wait(*name, limit);
}
