// binder-tool: looks at the services of this host.
//
//   binder-tool list [--json] [-t SECONDS]      the services in the socket directory
//   binder-tool ping [-t SECONDS] NAME          whether NAME answers
//   binder-tool dump [-t SECONDS] NAME [ARGS]   NAME's dump, with ARGS, on standard output
//   binder-tool wait [-t SECONDS] NAME          waits until NAME is published
//   binder-tool calls [--json] [-t SECONDS] NAME   the calls in flight in NAME's process
//   binder-tool call [-t SECONDS] NAME METHOD [ARGS]   calls one method of NAME
//   binder-tool check-policy FILE               whether FILE is a valid access policy
//   binder-tool share DIR --policy FILE         makes DIR a shared directory under FILE (root)
//
// Exit status: 0 on success; 1 when the service is not there, the socket
// directory is missing or refused, or the call failed; 2 for a usage error;
// 3 when a call did not finish within its time (tool_deadline.h). Every
// failure prints its reason on standard error, statuses by name.
#include <signal.h>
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
#include <android/binder_stability.h>
#include <binder_host/service_directory.h>

#include "tool_args.h"
#include "tool_call.h"
#include "tool_calls.h"
#include "tool_deadline.h"
#include "tool_listing.h"
#include "tool_lookup.h"
#include "tool_status.h"

namespace {

// Starts the messages on standard error, and is handed to the tool:: helpers so that what they
// print carries the same prefix.
constexpr const char* kTool = "binder-tool";

// Printed by the help command and handed to tool::Arguments. The text repeats the limits below as
// plain numbers (10, 2 and 86400), so a change to kCallTimeout, kListTimeout or kMaxTimeout has to
// be made here too.
constexpr const char* kHelp =
        "usage: binder-tool list [--json] [-t SECONDS]\n"
        "       binder-tool ping [-t SECONDS] NAME\n"
        "       binder-tool dump [-t SECONDS] NAME [ARGS...]\n"
        "       binder-tool wait [-t SECONDS] NAME\n"
        "       binder-tool calls [--json] [-t SECONDS] NAME\n"
        "       binder-tool call [-t SECONDS] NAME postMsg TYPE TEXT\n"
        "       binder-tool call [-t SECONDS] NAME registerSessionCallback | unRegisterSessionCallback\n"
        "       binder-tool call [-t SECONDS] [--interface DESCRIPTOR] [--reply TYPES] NAME CODE\n"
        "                        [TYPE:VALUE...]\n"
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
        "  calls   the calls in flight in NAME's process: those it serves, those it\n"
        "          waits on (to whom, since when, inside which call), its pool, one-way\n"
        "          lanes and sessions; --json for scripts\n"
        "  call    calls one method: postMsg, unRegisterSessionCallback, or\n"
        "          registerSessionCallback (prints every call the callback gets until\n"
        "          interrupted, then unregisters); or any method by CODE with arguments\n"
        "          i32:N i64:N bool:true str:TEXT null: fd:PATH, the reply read as TYPES\n"
        "          (e.g. --reply i32,str; default: its status header and words); the\n"
        "          interface token is DESCRIPTOR, by default NAME up to its '/'\n"
        "  check-policy  whether FILE is a valid access policy, and its rules\n"
        "  share   makes DIR a directory that services and clients of several users\n"
        "          share under the access policy FILE (run as root; again to apply a\n"
        "          changed policy)\n"
        "\n"
        "  -t, --timeout SECONDS  give up after SECONDS, 1 to 86400 (ping, dump, calls and\n"
        "                         call: 10; wait: no limit; list: 2 for all services,\n"
        "                         asked at once, leaving those that did not answer)\n"
        "\n"
        "The socket directory is $BINDER_SOCKET_DIR, else $XDG_RUNTIME_DIR/binder, else\n"
        "/tmp/binder-<uid>.\n"
        "Exit status: 0 success; 1 no such service, no usable socket directory or a\n"
        "failed call; 2 usage error; 3 timed out.\n";

// The largest SECONDS that -t accepts, in every command that takes it: 24 * 60 * 60, one day.
constexpr long kMaxTimeout = 86400;
// The limit of ping, dump, calls and call when -t is not given. A wait starts without a limit
// instead.
constexpr std::chrono::seconds kCallTimeout{10};
constexpr std::chrono::seconds kListTimeout{2};

// Every service is asked at once, each within `limit` (the runtime closes
// a connection that does not answer in time), so stopped ones cost about
// that in all.
int list(bool json, std::chrono::seconds limit) {
    // This check alone decides the exit status: once the directory is usable, list returns 0 even
    // if it holds no services or some of them do not answer.
    if (!tool::checkDirectory(kTool, false)) return 1;
    binder_host::DescribeOptions options;
    options.ask = true;
    // The limit goes to the description, which applies it to each service, and again to printTable
    // below. The JSON form is printed without it.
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

// Prints the report whichever way the check goes: on standard output for a valid file, on standard
// error with the tool's prefix for an invalid one, so a script can rely on the stream as well as
// on the status.
int checkPolicy(const std::string& file) {
    std::string report;
    const bool valid = binder_host::checkPolicyFile(file, &report);
    std::fprintf(valid ? stdout : stderr, "%s%s\n", valid ? "" : "binder-tool: ", report.c_str());
    return valid ? 0 : 1;
}

// Leaves the work to shareDirectory and reports it as checkPolicy does: the report goes to
// standard output on success, and to standard error with a prefix on failure, which gives status
// 1.
int share(const std::string& dir, const std::string& policy) {
    std::string report;
    const bool done = binder_host::shareDirectory(dir, policy, &report);
    std::fprintf(done ? stdout : stderr, "%s%s\n", done ? "" : "binder-tool: share: ",
                 report.c_str());
    return done ? 0 : 1;
}

// Whether NAME has a socket in the socket directory that nobody serves.
bool hasStaleSocket(const std::string& name) {
    // Takes a fresh description of the directory and lets the first entry with this name decide. A
    // name without an entry is not stale, so callService then prints its plain "no service"
    // message.
    for (const binder_host::InstanceDescription& item :
         binder_host::describeServiceDirectory().instances) {
        if (item.name == name) return item.state == binder_host::InstanceDescription::State::kStale;
    }
    return false;
}

// What a call on a named service came to: the service was not there
// (`found` false), or the call's status.
struct Outcome {
    // Has to be tested before `status`: a default Outcome means "not there" yet carries STATUS_OK,
    // so reading the status alone would take a missing service for a success.
    bool found = false;
    binder_status_t status = STATUS_OK;
};

// Finds NAME and makes `call` on its binder, both within `limit`; prints the
// reason of any failure.
template <class Call>
Outcome callService(const std::string& name, const std::string& what,
                    std::optional<std::chrono::seconds> limit, Call call) {
    // Returns before the message below, so a lookup refused here does not also get the "no
    // service" line. Callers see `found` false in both cases and return 1.
    if (!tool::checkLookup(kTool, name, false)) return {};
    // The lookup and the call run inside the same piece of work, so they share one limit: a lookup
    // that takes 3 of 10 seconds leaves 7 for the call.
    const Outcome outcome = tool::finishWithin(kTool, limit, what, [&] {
        // Owns the reference for the length of the work. `call` gets a borrowed pointer, so a
        // callback that wants to keep the binder has to take a reference of its own, as connectTo
        // does.
        ndk::SpAIBinder binder(AServiceManager_checkService(name.c_str()));
        if (binder.get() == nullptr) return Outcome{};
        return Outcome{true, call(binder.get())};
    });
    // Looked into after the lookup has failed, so the directory is described again only to explain
    // the failure, not on the normal path.
    if (!outcome.found) {
        std::fprintf(stderr, "%s: no service \"%s\"%s\n", kTool, name.c_str(),
                     hasStaleSocket(name) ? " (its socket is stale: the process that published "
                                           "it is gone)"
                                         : "");
    }
    return outcome;
}

// Gets its time out of the callback through `took`, which callService does not know about. It is
// printed only after STATUS_OK, when the callback has certainly set it.
int ping(const std::string& name, std::optional<std::chrono::seconds> limit) {
    std::chrono::duration<double, std::milli> took{};
    const Outcome outcome = callService(
            name, "waiting for \"" + name + "\" to answer ping", limit, [&](AIBinder* binder) {
                // The clock starts after callService has found the binder, so the printed time is
                // that of the ping transaction without the lookup. The steady clock keeps a change
                // of the system time out of the result.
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

// Runs in two steps: the service fills a memory file within the limit, then the content is copied
// to standard output, where a slow reader no longer counts against the limit.
int dump(const std::string& name, const std::vector<std::string>& args,
         std::optional<std::chrono::seconds> limit) {
    // Holds pointers into the strings of `args`, which therefore have to stay alive and unchanged
    // until AIBinder_dump has returned.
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
    // Reads at an explicit offset because the service's writes move the file position that both
    // sides share; a plain read would start at the end and find nothing. For a dump of 10000 bytes
    // the rounds get 8192, 1808 and then 0, which ends the loop with `copied` at 10000.
    for (ssize_t got; (got = pread(sink.get(), chunk, sizeof chunk, copied)) > 0; copied += got) {
        std::fwrite(chunk, 1, static_cast<size_t>(got), stdout);
    }
    // Puts the dump out before any message on standard error, so the two appear in order when both
    // go to the same terminal.
    std::fflush(stdout);
    // Tested after the copy on purpose: what a service wrote before its dump failed is still
    // shown, followed by the reason and status 1.
    if (outcome.status != STATUS_OK) {
        std::fprintf(stderr, "%s: dump of \"%s\" failed: %s\n", kTool, name.c_str(),
                     tool::statusName(outcome.status).c_str());
        return 1;
    }
    // An empty dump counts as a success. The note goes to standard error, so standard output stays
    // empty for a script that captures it.
    if (copied == 0) {
        std::fprintf(stderr, "%s: \"%s\" dumped nothing (its object has no dump hook, or the "
                             "hook wrote nothing)\n", kTool, name.c_str());
    }
    return 0;
}

// What a wait for NAME that ran out waited for: to be published, or, when
// its socket is served, for the process to answer.
std::string waitedFor(const std::string& name) {
    // Skips entries that are not running, even under the right name: with a stale socket the wait
    // is still one for the service to be published, and the last line says so.
    for (const binder_host::InstanceDescription& item :
         binder_host::describeServiceDirectory().instances) {
        if (item.name != name || item.state != binder_host::InstanceDescription::State::kRunning) {
            continue;
        }
        std::string why = "waiting for \"" + name + "\": published, not answering";
        // The process is described only when its pid is known; otherwise the text ends at "not
        // answering".
        if (item.pid > 0) {
            why += " (pid " + std::to_string(item.pid) + " is " +
                   tool::processWord(item.process) + ")";
        }
        return why;
    }
    return "waiting for \"" + name + "\" to be published";
}

// Does not go through callService, which fails at once when the service is missing. Here a missing
// service is the normal start, and an empty `limit` means waiting for as long as it takes.
int wait(const std::string& name, std::optional<std::chrono::seconds> limit) {
    if (!tool::checkLookup(kTool, name, true)) return 1;
    // The description is passed as a function instead of a finished string, because the state of
    // the service can change during the wait: it may begin unpublished and end published but not
    // answering.
    ndk::SpAIBinder binder = tool::finishWithinSaying(
            kTool, limit, [&] { return waitedFor(name); },
            [&] { return ndk::SpAIBinder(AServiceManager_waitForService(name.c_str())); });
    if (binder.get() == nullptr) {
        std::fprintf(stderr, "%s: cannot wait for \"%s\"\n", kTool, name.c_str());
        return 1;
    }
    std::printf("%s: published\n", name.c_str());
    return 0;
}

// Fills `description` from inside the callback and prints it only after STATUS_OK, so a failed
// request never leaves a partial table or broken JSON on standard output.
int calls(const std::string& name, bool json, std::optional<std::chrono::seconds> limit) {
    binder_host::CallsDescription description;
    const Outcome outcome = callService(name, "waiting for \"" + name + "\" to list its calls",
                                        limit, [&](AIBinder* binder) {
                                            return binder_host::describeCalls(binder, &description);
                                        });
    if (!outcome.found) return 1;
    if (outcome.status != STATUS_OK) {
        std::fprintf(stderr, "%s: calls of \"%s\" failed: %s\n", kTool, name.c_str(),
                     tool::statusName(outcome.status).c_str());
        return 1;
    }
    if (json) {
        tool::printCallsJson(description);
    } else {
        tool::printCallsTable(name, description);
    }
    return 0;
}

// The arguments of binder-tool call after NAME.
struct CallRequest {
    // One of the three method names that call() knows, or else the text of a transaction code,
    // which callGeneric parses.
    std::string method;
    // Plain values for the named methods, such as TYPE and TEXT for postMsg; TYPE:VALUE items for
    // the generic form.
    std::vector<std::string> args;
    // Empty means that the token is derived from NAME. Like replyTypes, it is read by callGeneric
    // alone and has no effect on a named method.
    std::string interface;  // generic form: the interface token
    // Empty means that the reply is printed raw instead of being read as typed values.
    std::string replyTypes;
};

using ::aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnect;
using ::aidl::vendor::tavix::hardware::audioremote::OptResult;

// The service's IAudioRemoteConnect, found within `limit`; null (with the
// reason printed) when it is missing or another interface.
std::shared_ptr<IAudioRemoteConnect> connectTo(const std::string& name,
                                                std::optional<std::chrono::seconds> limit) {
    std::shared_ptr<IAudioRemoteConnect> service;
    const Outcome outcome = callService(
            name, "waiting for \"" + name + "\" to answer", limit, [&](AIBinder* binder) {
                // The SpAIBinder on the next line takes over a reference and drops it when
                // destroyed, while `binder` is only borrowed from callService. Without this extra
                // one the same reference would be dropped twice.
                AIBinder_incStrong(binder);
                service = IAudioRemoteConnect::fromBinder(ndk::SpAIBinder(binder));
                return service != nullptr ? STATUS_OK : STATUS_BAD_TYPE;
            });
    // A service that was not found has already been reported by callService, so this message is
    // left to the one that exists but could not be turned into this interface.
    if (outcome.found && service == nullptr) {
        std::fprintf(stderr, "%s: \"%s\" is not an %s\n", kTool, name.c_str(),
                     IAudioRemoteConnect::descriptor);
    }
    return service;
}

// Builds the transaction by hand: it checks the code, writes the interface token and the arguments
// into a parcel, sends it and prints the reply. Bad input gives 2, a missing service, failed call
// or unreadable reply gives 1.
int callGeneric(const std::string& name, const CallRequest& request,
                std::optional<std::chrono::seconds> limit) {
    char* end = nullptr;
    // Base 0 accepts decimal, hexadecimal and octal, so "16", "0x10" and "020" all mean code 16. A
    // misspelled method name also ends up here; it leaves unparsed text at `end` and gets the
    // "unknown method" message.
    const unsigned long code = std::strtoul(request.method.c_str(), &end, 0);
    if (request.method.empty() || *end != '\0' || code < FIRST_CALL_TRANSACTION ||
        code > LAST_CALL_TRANSACTION) {
        std::fprintf(stderr,
                     "%s: unknown method \"%s\": postMsg, registerSessionCallback, "
                     "unRegisterSessionCallback, or a code from %u to %u\n",
                     kTool, request.method.c_str(), FIRST_CALL_TRANSACTION, LAST_CALL_TRANSACTION);
        return 2;
    }
    // For "vendor.tavix.hardware.audioremote.IAudioRemoteConnect/default" the token is the part
    // before the slash. In a name without a slash, find gives npos and substr returns the whole
    // name.
    const std::string token =
            !request.interface.empty() ? request.interface : name.substr(0, name.find('/'));
    // Collects the descriptors that writeTyped opens for arguments. They stay open through the
    // transaction and are closed once callService has returned, whether or not the call worked.
    std::vector<int> opened;
    ndk::ScopedAParcel reply;
    std::string error;
    const Outcome outcome = callService(
            name, "waiting for \"" + name + "\" to answer code " + request.method, limit,
            [&](AIBinder* binder) -> binder_status_t {
                ndk::ScopedAParcel in;
                binder_status_t status = AIBinder_prepareTransaction(binder, in.getR());
                if (status == STATUS_OK) {
                    // The token has to come before the arguments, since the receiver reads the
                    // parcel in the order in which it was written.
                    status = AParcel_writeString(in.get(), token.data(),
                                                 static_cast<int32_t>(token.size()));
                }
                // Writes the arguments in the order given and stops at the first bad one, before
                // anything is sent. After an earlier failure the loop writes nothing and that
                // status is returned below.
                for (const std::string& arg : request.args) {
                    if (status == STATUS_OK && !tool::writeTyped(in.get(), arg, &opened, &error)) {
                        return STATUS_BAD_VALUE;
                    }
                }
                if (status != STATUS_OK) return status;
                // AIBinder_transact takes ownership of the request parcel, so `in` has to let go
                // of it first; otherwise it would be deleted twice. This local pointer hides the
                // CallRequest of the same name from here to the end of the callback.
                AParcel* request = in.release();
                AParcel* out = nullptr;
                status = AIBinder_transact(binder, static_cast<transaction_code_t>(code), &request,
                                           &out, FLAG_PRIVATE_VENDOR);
                // Hands the reply to an owner outside the callback, because it is read after
                // callService has returned. If the call produced no reply, `out` is still null and
                // there is nothing to own.
                reply.set(out);
                return status;
            });
    for (int fd : opened) ::close(fd);
    if (!outcome.found) return 1;
    // Comes before the status check because a bad argument also sets STATUS_BAD_VALUE: the text in
    // `error` marks it as a usage error, status 2, not a failed call. Arguments are parsed after
    // the lookup, so with a missing service the result is 1 even if they are wrong.
    if (!error.empty()) {
        std::fprintf(stderr, "%s: %s\n", kTool, error.c_str());
        return 2;
    }
    if (outcome.status != STATUS_OK) {
        std::fprintf(stderr, "%s: code %lu of \"%s\" failed: %s\n", kTool, code, name.c_str(),
                     tool::statusName(outcome.status).c_str());
        return 1;
    }
    std::printf("code %lu -> reply of %d bytes:\n", code, AParcel_getDataSize(reply.get()));
    // Can become false only through readTyped, so a raw reply counts as a success. The text is
    // printed either way, and the status then tells whether the reply could be read as the
    // requested types.
    bool ok = true;
    std::fputs((request.replyTypes.empty() ? tool::rawReply(reply.get())
                                           : tool::readTyped(reply.get(), request.replyTypes, &ok))
                       .c_str(),
               stdout);
    return ok ? 0 : 1;
}

// Handles the three named methods through the typed interface and passes anything else to
// callGeneric. The arguments are checked before the service is looked up, so a usage error gives 2
// whether or not the service runs.
int call(const std::string& name, const CallRequest& request,
         std::optional<std::chrono::seconds> limit) {
    const std::string& method = request.method;
    // postMsg takes TYPE and TEXT; the other two named methods take nothing. The 0 also results
    // for a generic code, but that leaves the function before the number is compared.
    const size_t wanted = method == "postMsg" ? 2 : 0;
    const bool named = method == "postMsg" || method == "registerSessionCallback" ||
                       method == "unRegisterSessionCallback";
    if (!named) return callGeneric(name, request, limit);
    if (request.args.size() != wanted) {
        std::fprintf(stderr, "%s: %s takes %s\n", kTool, method.c_str(),
                     wanted == 2 ? "TYPE TEXT" : "no arguments");
        return 2;
    }
    int32_t type = 0;
    if (method == "postMsg") {
        char* end = nullptr;
        // strtol reports overflow only through errno and never clears it, so a leftover value
        // would make a good number look bad.
        errno = 0;
        const long value = std::strtol(request.args[0].c_str(), &end, 0);
        // The range is checked as well as errno because long may be wider than 32 bits: 3000000000
        // then parses without an error but is above INT32_MAX, 2147483647, and would change its
        // value in the cast below.
        if (request.args[0].empty() || *end != '\0' || errno != 0 || value < INT32_MIN ||
            value > INT32_MAX) {
            std::fprintf(stderr, "%s: bad value \"%s\" for TYPE: a 32-bit whole number\n", kTool,
                         request.args[0].c_str());
            return 2;
        }
        type = static_cast<int32_t>(value);
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGUSR1);  // the service died (raised by its death recipient)
    if (method == "registerSessionCallback") {
        // Blocked before any thread starts, so that every thread leaves the
        // signals to sigwait.
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        // The callback's calls arrive on these threads while the main thread sits in sigwait. The
        // other methods need only the answer to their own call and do without a pool.
        ABinderProcess_startThreadPool();
    }
    std::shared_ptr<IAudioRemoteConnect> service = connectTo(name, limit);
    if (service == nullptr) return 1;
    OptResult result;
    // Gives each remote call the whole limit anew. With 10 seconds, finding the service and
    // registering may take up to 20 together, and unregistering later has 10 of its own; the time
    // spent printing callbacks is not limited.
    auto bounded = [&](const std::string& what, auto&& work) {
        return tool::finishWithin(kTool, limit, "waiting for \"" + name + "\" to answer " + what,
                                  work);
    };
    if (method == "postMsg") {
        const ndk::ScopedAStatus status =
                bounded(method, [&] { return service->postMsg(type, request.args[1], &result); });
        return tool::printOutcome(kTool, method, status, result);
    }
    if (method == "unRegisterSessionCallback") {
        const ndk::ScopedAStatus status =
                bounded(method, [&] { return service->unRegisterSessionCallback(&result); });
        return tool::printOutcome(kTool, method, status, result);
    }
    // Shared ownership keeps the callback alive in this process while the service can call it,
    // which is until the _exit calls below.
    auto callback = ndk::SharedRefBase::make<tool::PrintingCallback>();
    const ndk::ScopedAStatus registered = bounded(
            method, [&] { return service->registerSessionCallback(callback, &result); });
    // A nonzero status means that the registration failed and has been reported, so there is
    // nothing to wait for or to unregister.
    if (const int failed = tool::printOutcome(kTool, method, registered, result)) return failed;
    // Runs on a thread of the pool, so it wakes the main thread by a signal. SIGUSR1 is sent to
    // the whole process, where it is blocked in all threads and stays pending until sigwait takes
    // it.
    ndk::ScopedAIBinder_DeathRecipient death(
            AIBinder_DeathRecipient_new([](void*) { ::kill(::getpid(), SIGUSR1); }));
    AIBinder_linkToDeath(service->asBinder().get(), death.get(), nullptr);
    std::printf("callback registered; printing its calls until interrupted\n");
    // Standard output is fully buffered when it is a pipe or a file; without the flush, a script
    // waiting for this line would not see it while the tool sits in sigwait.
    std::fflush(stdout);
    int signal = 0;
    // A signal that came after the mask was set, such as Ctrl-C during the registration, is still
    // pending and ends this wait at once, so the callback is unregistered in that case too.
    sigwait(&stop, &signal);
    // A dead service cannot be asked to unregister, so this path ends here with status 1. The
    // flush comes first because _exit does not write out what stdio still holds.
    if (signal == SIGUSR1) {
        std::fprintf(stderr, "%s: \"%s\" died\n", kTool, name.c_str());
        std::fflush(stdout);
        ::_exit(1);
    }
    // SIGUSR1 has left above, so a signal other than SIGINT can only be SIGTERM.
    std::printf("interrupted (%s): unregistering\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
    const ndk::ScopedAStatus unregistered = bounded(
            "unRegisterSessionCallback", [&] { return service->unRegisterSessionCallback(&result); });
    // The outcome of unregistering becomes the exit status: an interrupted session ends with 0
    // only if the service accepted this last call.
    const int status = tool::printOutcome(kTool, "unRegisterSessionCallback", unregistered, result);
    std::fflush(stdout);
    ::_exit(status);  // the pool's threads stay in their waits
}

}  // namespace

// Parses the command line and turns each command into one function call, whose result is the exit
// status. The code relies on missing(), unknown() and unknownCommand() not returning: the
// optionals are read right after these checks without another test.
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
        // Starts from the default; a -t replaces it, and if -t is repeated the last one counts.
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
        // Takes exactly one FILE: anything after it is refused before the policy is read.
        if (args.next()) args.unknown();
        return checkPolicy(file);
    }
    if (command == "share") {
        std::optional<std::string> dir;
        std::optional<std::string> policy;
        // DIR and --policy may come in either order. The option is tested first so that it is not
        // taken for DIR, and a second plain argument is refused.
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
    // Checked before the shared parsing below, so that a mistyped command is reported as such and
    // not as a problem with its arguments.
    if (command != "ping" && command != "dump" && command != "wait" && command != "calls" &&
        command != "call") {
        args.unknownCommand();
    }

    // Empty means no limit, which is what remains for a wait without -t. The other commands begin
    // with kCallTimeout, and -t overrides either.
    std::optional<std::chrono::seconds> limit;
    if (command != "wait") limit = kCallTimeout;
    std::optional<std::string> name;
    std::vector<std::string> serviceArgs;
    bool json = false;
    CallRequest request;
    // Options are tried before NAME. For ping, wait and calls the loop goes on after NAME, so
    // "ping NAME -t 5" works; for dump and call, rest() takes everything after it, so -t,
    // --interface and --reply have to come before.
    while (args.next()) {
        if (args.is("--timeout", "-t")) {
            limit = std::chrono::seconds(args.number("SECONDS", 1, kMaxTimeout));
        } else if (command == "calls" && args.is("--json", nullptr)) {
            json = true;
        } else if (command == "call" && args.is("--interface", nullptr)) {
            request.interface = args.name("DESCRIPTOR");
        } else if (command == "call" && args.is("--reply", nullptr)) {
            request.replyTypes = args.name("TYPES");
        } else if (!name) {
            name = args.positionalName("NAME");
            // What follows a dump's NAME belongs to the service, and a
            // call's to the method.
            if (command == "dump" || command == "call") serviceArgs = args.rest();
        } else {
            args.unknown();
        }
    }
    if (!name) args.missing("NAME");
    if (command == "call") {
        if (serviceArgs.empty()) args.missing("METHOD");
        // The first item after NAME is the method and the others are its arguments: "call NAME
        // postMsg 1 hello" gives the method "postMsg" and the arguments "1" and "hello". The check
        // above guarantees that there is a first item.
        request.method = serviceArgs[0];
        request.args.assign(serviceArgs.begin() + 1, serviceArgs.end());
        return call(*name, request, limit);
    }
    if (command == "calls") return calls(*name, json, limit);
    if (command == "ping") return ping(*name, limit);
    if (command == "dump") return dump(*name, serviceArgs, limit);
    return wait(*name, limit);
}
