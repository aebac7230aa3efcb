// The installed tools as a user meets them, run as real processes: every
// refusal names the mistake and exits with the usage status, every tool
// answers --help and --version, a service that does not answer (stopped with
// SIGSTOP, or never started) makes the waiting tools give up with a reason,
// and a missing or refused socket directory or a name too long for a socket
// path is explained instead of reported as an absent service, with the room
// that the runtime itself counts. binder-tool list shows each service's
// process, owner, interface, version and clients, as a table and as JSON
// that parses whatever the names hold.
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <binder_host/service_directory.h>
#include <binder_host/version.h>

#include "transport_test_util.h"

namespace {

using namespace ttest;

// Every case that expects this status is a command line refused for what it says. Refusals that
// depend on the machine, such as a name too long for this socket directory, expect 1 instead.
constexpr int kUsageError = 2;
// Expected when a tool's own time limit ran out. It differs from 1, so a script can tell a service
// that is late from a request that failed at once.
constexpr int kTimedOut = 3;

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

// A descriptor closed with its owner.
class UniqueFdForTest {
  public:
    explicit UniqueFdForTest(int fd) : mFd(fd) {}
    // Leaves -1 behind, so that only the new owner closes the descriptor. The vector that
    // silentSockets() fills relies on this when it grows and moves its elements.
    UniqueFdForTest(UniqueFdForTest&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}
    // The object keeps the descriptor it was built with until it is moved from or destroyed, so no
    // assignment has to close an old one. Declaring the move members also removes the implicit
    // copies, which would close one descriptor twice.
    UniqueFdForTest& operator=(UniqueFdForTest&&) = delete;
    ~UniqueFdForTest() {
        // A negative value is either a failed socket() or an object that was moved from; neither
        // has anything to close.
        if (mFd >= 0) ::close(mFd);
    }
    int get() const { return mFd; }

  private:
    int mFd;
};

bool contains(const std::string& text, const std::string& part) {
    // An empty part is found in any text, so an expectation written with "" checks nothing. Tests
    // that want no output compare with "" by EXPECT_EQ instead.
    return text.find(part) != std::string::npos;
}

// Tools run as child processes that write into files rather than pipes. A tool can therefore print
// any amount without blocking on a reader, and a test can look at the output of one that is still
// running.
class ToolsTest : public ProcessTest {
  protected:
    // Starts tools/<tool> with `args`, its standard output and error going
    // to files of their own.
    Child start(const std::string& tool, const std::vector<std::string>& args,
                const std::string& outFile, const std::string& errFile) {
        return startCommand(toolCommand(tool, args), outFile, errFile);
    }

    // Runs a tool to its end (at most a minute) and collects what it printed.
    ToolRun run(const std::string& tool, const std::vector<std::string>& args) {
        // The counter keeps the output of each run apart: the third run of a test, if it is
        // binder-tool, writes binder-tool.3.out and binder-tool.3.err. python() counts with the
        // same number.
        const std::string base = mRoot + "/" + tool + "." + std::to_string(++mRuns);
        Child child = start(tool, args, base + ".out", base + ".err");
        // The files are read only after the wait, when the tool has written all it is going to
        // write.
        const int status = child.wait(60s);
        return {status, fileText(base + ".out"), fileText(base + ".err")};
    }

    // Starts audioremote-service under `name` and waits until it is published.
    Child startService(const std::string& name) {
        // These file names are fixed, unlike the numbered ones of run(), so that any test can
        // quote the service's errors in a failure message. Services started in one test name the
        // same two files.
        Child service = start("audioremote-service", {"--instance", name},
                              mRoot + "/service.out", mRoot + "/service.err");
        // The tool's 30 s limit is shorter than the minute that run() allows, so a service that
        // never publishes is reported in the tool's own words.
        const ToolRun waited = run("binder-tool", {"wait", "-t", "30", name});
        // A failure is recorded but does not stop the test, because ASSERT macros return without a
        // value and cannot stand in a function that returns a Child. Tests that need the service
        // must check further themselves.
        EXPECT_EQ(0, waited.status) << waited.err << fileText(mRoot + "/service.err");
        return service;
    }

    // 120 bytes exceed the 107 that a whole socket path may have, so the name is too long whatever
    // the directory. It holds only letters, and the test that uses it expects its file name to
    // take 120 bytes too.
    std::string tooLongName() const { return std::string(120, 'n'); }

    // Runs python3 on `script` with the file `input` as its standard input.
    ToolRun python(const std::string& script, const std::string& input) {
        const std::string base = mRoot + "/python." + std::to_string(++mRuns);
        Child child([script, input, base]() -> int {
            // The descriptors opened here are close-on-exec, but the copies that dup2 makes on 0,
            // 1 and 2 do not inherit that flag, so python3 keeps just its three standard streams.
            const int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
            const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
            const int out = open((base + ".out").c_str(), flags, 0600);
            const int err = open((base + ".err").c_str(), flags, 0600);
            if (in < 0 || out < 0 || err < 0 || dup2(in, STDIN_FILENO) < 0 ||
                dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
                // As in a shell, 126 stands for a command that could not be set up and 127 for one
                // that could not be executed. The caller sees either as the status of the run.
                return 126;
            }
            // Returns only on failure, for example when python3 is not on the PATH.
            execlp("python3", "python3", "-c", script.c_str(), static_cast<char*>(nullptr));
            return 127;
        });
        const int status = child.wait(60s);
        return {status, fileText(base + ".out"), fileText(base + ".err")};
    }

    // A child that stays connected to `name` until `release` is signalled
    // (or closed); it signals `ready` once it holds the service's binder.
    Child holdConnection(const std::string& name, Pipe& ready, Pipe& release) {
        // The pipes are captured by reference and the name by value. Both sides hold both ends of
        // a pipe at first, and each closes the end it does not use.
        return Child([&, name]() -> int {
            ready.closeRead();
            release.closeWrite();
            // Blocks until the name is published, so this child may be started before the service.
            ndk::SpAIBinder binder(AServiceManager_waitForService(name.c_str()));
            // The ping proves that the service really answers over this connection before the test
            // is told that the client is ready.
            if (binder.get() == nullptr || AIBinder_ping(binder.get()) != STATUS_OK) return 1;
            ready.signal();
            // The binder lives until the lambda returns, which keeps the connection open during
            // this wait. The limit lets the child end by itself if the test never releases it; the
            // result is ignored, so the status is 0 in both cases.
            release.waitSignal(60s);
            return 0;
        });
    }

    int mRuns = 0;

};

// The row of binder-tool list's table that shows `name`, or empty.
std::string rowOf(const std::string& table, const std::string& name) {
    std::istringstream in(table);
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 matches only at the start of the line. The space after the name
        // keeps "tools.silent1/x" from matching a longer name that begins the same way. A name
        // with unprintable bytes must be passed in the escaped form that the table shows.
        if (line.rfind("  " + name + " ", 0) == 0) return line;
    }
    return "";
}

// Builds the trace line for a failing case. The quotes make an empty argument visible, as in
// binder-tool 'dump' ''; nothing inside an argument is escaped.
std::string shown(const std::string& tool, const std::vector<std::string>& args) {
    std::string text = tool;
    for (const std::string& a : args) text += " '" + a + "'";
    return text;
}

TEST_F(ToolsTest, RefusalsNameTheMistakeInTheSameWords) {
    struct Case {
        const char* tool;
        std::vector<std::string> args;
        const char* says;
    };
    // An option that needs a value does not take a following option for it: "--count --timeout 3"
    // is a missing value, not the value "--timeout". A negative number is taken, though: "--count
    // -1" is a bad value, since it lies outside 0 to 1000.
    const Case cases[] = {
            {"binder-tool", {}, "binder-tool: missing COMMAND"},
            {"binder-tool", {"lst"}, "binder-tool: unknown command \"lst\""},
            {"binder-tool", {"--frob"}, "binder-tool: unknown option \"--frob\""},
            {"binder-tool", {"list", "extra"}, "binder-tool: unexpected argument \"extra\""},
            {"binder-tool", {"ping"}, "binder-tool: missing NAME"},
            {"binder-tool", {"ping", "-t"}, "binder-tool: missing value for -t (SECONDS)"},
            {"binder-tool", {"wait", "--timeout", "x", "a"},
             "binder-tool: bad value \"x\" for --timeout: a whole number from 1 to 86400"},
            {"binder-tool", {"ping", "-t", "0", "a"}, "bad value \"0\" for -t"},
            {"binder-tool", {"ping", "a", "b"}, "binder-tool: unexpected argument \"b\""},
            {"binder-tool", {"dump", ""}, "binder-tool: bad value \"\" for NAME: a name cannot be empty"},
            {"audioremote-client", {"--count"},
             "audioremote-client: missing value for --count (MESSAGES)"},
            {"audioremote-client", {"--count", "--timeout", "3"},
             "audioremote-client: missing value for --count (MESSAGES)"},
            {"audioremote-client", {"--count=many"},
             "audioremote-client: bad value \"many\" for --count: a whole number from 0 to 1000"},
            {"audioremote-client", {"--instance", ""},
             "audioremote-client: bad value \"\" for --instance: a name cannot be empty"},
            {"audioremote-client", {"--frob"}, "audioremote-client: unknown option \"--frob\""},
            {"audioremote-service", {"--instance", ""},
             "audioremote-service: bad value \"\" for --instance: a name cannot be empty"},
            {"audioremote-service", {"--count", "-1"},
             "audioremote-service: bad value \"-1\" for --count: a whole number from 0 to 1000"},
            {"audioremote-service", {"extra"}, "audioremote-service: unexpected argument \"extra\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.tool, c.args));
        const ToolRun r = run(c.tool, c.args);
        // No service runs in this test, so a status of 2 for "ping -t 0 a" also shows that the
        // command line is judged before the service is looked up.
        EXPECT_EQ(kUsageError, r.status);
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_TRUE(contains(r.err, std::string("Run \"") + c.tool + " --help\" for the usage."))
                << r.err;
        // Refusals go to standard error only, so a script that reads the output never takes one
        // for a result.
        EXPECT_EQ("", r.out);
    }
}

TEST_F(ToolsTest, EveryToolAnswersHelpAndVersion) {
    for (const char* tool : {"binder-tool", "audioremote-client", "audioremote-service"}) {
        SCOPED_TRACE(tool);
        for (const char* flag : {"--help", "-h"}) {
            const ToolRun help = run(tool, {flag});
            EXPECT_EQ(0, help.status) << help.err;
            // Position 0 again makes this a test of how the text begins, not of whether the usage
            // occurs somewhere in it.
            EXPECT_EQ(0u, help.out.rfind(std::string("usage: ") + tool, 0)) << help.out;
            EXPECT_TRUE(contains(help.out, "--version")) << help.out;
            for (const char* setting : {"BINDER_SOCKET_DIR", "BINDER_TRACE", "BINDER_MAX_FDS"}) {
                EXPECT_TRUE(contains(help.out, setting)) << help.out;
            }
        }
        const ToolRun version = run(tool, {"--version"});
        EXPECT_EQ(0, version.status) << version.err;
        // Compares the whole output, line end included, with the version from the header that the
        // test was built with, so no number has to be kept up to date here.
        EXPECT_EQ(std::string(tool) + " " + AUDIOREMOTE_VERSION + "\n", version.out);
    }
}

TEST_F(ToolsTest, AStoppedServiceMakesEveryWaitGiveUp) {
    const std::string name = "tools.stopped/default";
    // The service has to be published before it is stopped, since startService() itself waits for
    // an answer.
    Child service = startService(name);
    ASSERT_TRUE(service.started());
    // A stopped process keeps its listening socket, and the kernel still completes connections to
    // it. The tools therefore get through and then wait for an answer that does not come, which
    // differs from finding no service.
    ASSERT_EQ(0, ::kill(service.pid(), SIGSTOP));
    // kill() returns before every thread has stopped: wait for the stop.
    siginfo_t stopped{};
    // WNOWAIT looks at the stop without consuming it, so the state of the child remains there for
    // a later wait.
    ASSERT_EQ(0, ::waitid(P_PID, static_cast<id_t>(service.pid()), &stopped, WSTOPPED | WNOWAIT));
    struct Case {
        const char* tool;
        std::vector<std::string> args;
        const char* says;
    };
    // Each message says what was awaited: a ping, a dump, a list of calls or the publication
    // itself. The wait command also has to tell a name that is published but silent from one that
    // is absent.
    const Case cases[] = {
            {"binder-tool", {"ping", "-t", "1", name},
             "binder-tool: timed out after 1 s waiting for \"tools.stopped/default\" to answer ping"},
            {"binder-tool", {"dump", "-t", "1", name, "--all"},
             "binder-tool: timed out after 1 s waiting for the dump of \"tools.stopped/default\""},
            {"audioremote-client", {"--instance", name, "--timeout", "1"},
             "audioremote-client: timed out after 1 s waiting for"},
            {"binder-tool", {"wait", "-t", "1", name},
             "binder-tool: timed out after 1 s waiting for \"tools.stopped/default\": published, "
             "not answering (pid "},
            {"binder-tool", {"calls", "-t", "1", name},
             "binder-tool: timed out after 1 s waiting for \"tools.stopped/default\" to list its "
             "calls"},
            {"binder-tool", {"call", "-t", "1", name, "postMsg", "1", "x"},
             "binder-tool: timed out after 1 s waiting for \"tools.stopped/default\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.tool, c.args));
        const ToolRun r = run(c.tool, c.args);
        EXPECT_EQ(kTimedOut, r.status) << r.out << r.err << "the service said:\n"
                                       << fileText(mRoot + "/service.err");
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    }
    // list leaves the service that does not answer, and says so, and that
    // its process is stopped.
    const ToolRun list = run("binder-tool", {"list", "-t", "1"});
    EXPECT_EQ(0, list.status) << list.err;
    // In the table the state of the process takes the place of "running", and the pid follows in
    // the next column, two spaces on.
    EXPECT_TRUE(contains(list.out, name + "  stopped  " + std::to_string(service.pid())))
            << list.out;
    EXPECT_TRUE(contains(list.out, "no answer to ping within 1 s")) << list.out;
    // Traced, so that a failure shows what each call returned.
    setenv("BINDER_TRACE", "1", 1);
    // Also covers the "--timeout=1" spelling. The trace variable is inherited by the child and
    // removed right after, so that later runs are not traced.
    const ToolRun json = run("binder-tool", {"list", "--json", "--timeout=1"});
    unsetenv("BINDER_TRACE");
    EXPECT_EQ(0, json.status) << json.err;
    EXPECT_TRUE(contains(json.out, "\"unanswered\": \"ping\"")) << json.out << json.err;
    // Unlike the table, the JSON keeps two facts apart: the service's state is still "running"
    // while its process is "stopped".
    EXPECT_TRUE(contains(json.out, "\"state\": \"running\", \"process\": \"stopped\""))
            << json.out;
    ::kill(service.pid(), SIGCONT);
}

// Sockets that accept connections and never answer: listening sockets of
// this process that nobody accepts on.
std::vector<UniqueFdForTest> silentSockets(const std::string& dir, int count) {
    std::vector<UniqueFdForTest> sockets;
    ::mkdir(dir.c_str(), 0700);
    for (int i = 0; i < count; ++i) {
        // The file name comes from the runtime's own encoding, so that list can turn it back into
        // the name. A service name may hold a slash, which a file name cannot; elsewhere in these
        // tests "tools.gone/default" lies in the file tools.gone%2Fdefault.
        const std::string file = binder_host::socketFileName("tools.silent" + std::to_string(i) + "/x");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", dir.c_str(), file.c_str());
        UniqueFdForTest fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Listening is enough: the kernel completes a connection while the backlog has room, even
        // though nobody calls accept. The caller then waits for a reply that is never written. The
        // zeroed structure ends the path, so its full size can be passed.
        if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd.get(), 8) != 0) {
            ADD_FAILURE() << "cannot listen at " << address.sun_path << ": " << std::strerror(errno);
            // Returns the sockets made so far. The caller compares their number with what it asked
            // for and stops there.
            break;
        }
        sockets.push_back(std::move(fd));
    }
    return sockets;
}

TEST_F(ToolsTest, ListAsksSilentServicesAtOnce) {
    // Asked one after the other, 20 services that never answer would take
    // 20 time limits (40 s); asked at once, about one.
    const int kSilent = 20;
    // The sockets must stay open while list runs; once closed, their files would refuse
    // connections instead of accepting them in silence.
    const std::vector<UniqueFdForTest> sockets = silentSockets(mSocketDir, kSilent);
    ASSERT_EQ(static_cast<size_t>(kSilent), sockets.size());
    const auto start = std::chrono::steady_clock::now();
    const ToolRun list = run("binder-tool", {"list", "-t", "2"});
    // This includes starting the tool. The bound checked below is 20 * 2 / 2 = 20 s, against one
    // time limit of 2 s when all are asked at once, which leaves ample room for a slow machine.
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(0, list.status) << list.err;
    for (int i = 0; i < kSilent; ++i) {
        // Each silent service must still have its own row with its own reason; being quick by
        // leaving some out would fail here.
        const std::string row = rowOf(list.out, "tools.silent" + std::to_string(i) + "/x");
        EXPECT_TRUE(contains(row, "not-answering")) << list.out;
        EXPECT_TRUE(contains(row, "no answer to ping within 2 s")) << list.out;
    }
    // Half of what one question after another needs at the least.
    EXPECT_LT(took, std::chrono::seconds(kSilent * 2 / 2)) << list.out;
}

TEST_F(ToolsTest, CallCallsThePackagesMethodsAndAnyCodeWithTypedArguments) {
    const std::string name = "tools.call/default";
    Child service = startService(name);
    const std::string connect = "vendor.tavix.hardware.audioremote.IAudioRemoteConnect";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;  // on standard output when the status is 0, else on standard error
    };
    // A method given by name takes plain arguments and has its reply decoded. A method given by
    // number takes arguments of the form type:value, and its reply is printed only as far as
    // --reply lists types: for "i32:7 str:hi" the last two values are 7 and "echo: hi", while
    // without --reply only the status appears.
    const Case cases[] = {
            {{"call", name, "postMsg", "1", "volume=42"},
             0,
             "postMsg -> OptResult{code: 1, message: \"echo: volume=42\"}\n"},
            {{"call", name, "unRegisterSessionCallback"}, 0, "unRegisterSessionCallback -> OptResult{"},
            {{"call", "--interface", connect, "--reply", "i32,i32,i32,i32,str", name, "3", "i32:7",
              "str:hi"},
             0,
             "  i32 0\n  i32 1\n  i32 24\n  i32 7\n  str \"echo: hi\"\n"},
            {{"call", "--interface", connect, name, "3", "i32:7", "str:hi"}, 0, "  status OK\n"},
            // The wrong interface token: refused by the runtime, by name.
            {{"call", name, "3", "i32:7", "str:hi"}, 1, "STATUS_BAD_TYPE"},
            {{"call", name, "postMsg", "x", "y"}, kUsageError, "bad value \"x\" for TYPE"},
            {{"call", name, "postMsg", "1"}, kUsageError, "postMsg takes TYPE TEXT"},
            {{"call", name, "frob"}, kUsageError, "unknown method \"frob\""},
            {{"call", name, "3", "q:1"}, kUsageError, "unknown type \"q\""},
            {{"call", name, "3", "i32:99999999999"}, kUsageError, "bad value \"99999999999\" for i32"},
            {{"call", name}, kUsageError, "missing METHOD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown("binder-tool", c.args));
        const ToolRun r = run("binder-tool", c.args);
        EXPECT_EQ(c.status, r.status) << r.out << r.err;
        // Results are expected on standard output and refusals on standard error, so the expected
        // status also selects the stream to search.
        EXPECT_TRUE(contains(c.status == 0 ? r.out : r.err, c.says)) << r.out << r.err;
    }

    // A registered callback prints what the service sends it, until
    // interrupted; then it unregisters.
    const std::string out = mRoot + "/callback.out";
    // Started without waiting for its end, because this command goes on printing until it is
    // interrupted or the service dies.
    Child callback = start("binder-tool", {"call", name, "registerSessionCallback"}, out,
                           mRoot + "/callback.err");
    // The interrupt is sent only after a callback has been printed. Sent earlier, it could reach
    // the tool before it had registered anything.
    EXPECT_TRUE(eventually([&] { return contains(fileText(out), "writeStreamBuffer(InfoData{"); }))
            << fileText(out) << fileText(mRoot + "/callback.err");
    ::kill(callback.pid(), SIGINT);
    // Being interrupted is the normal way to end this command, hence 0; the death of the service,
    // further down, gives 1.
    EXPECT_EQ(0, callback.wait(30s)) << fileText(mRoot + "/callback.err");
    const std::string printed = fileText(out);
    // Each part is looked for by itself, so their order in the output is not checked.
    for (const char* part : {"registerSessionCallback -> OptResult{code: 0",
                             "callback: onMsgRecived(1, \"welcome, session",
                             "-> OptResult{code: 0}", "interrupted (SIGINT): unregistering",
                             "unRegisterSessionCallback -> OptResult{code: 0"}) {
        EXPECT_TRUE(contains(printed, part)) << part << "\n" << printed;
    }

    // A service that dies ends the wait, with status 1.
    const std::string again = mRoot + "/again.out";
    Child orphan = start("binder-tool", {"call", name, "registerSessionCallback"}, again,
                         mRoot + "/again.err");
    // The service may be killed only after the registration is confirmed; otherwise the call
    // itself could fail, which is a different case from losing a registered service.
    EXPECT_TRUE(eventually([&] { return contains(fileText(again), "callback registered"); }))
            << fileText(again) << fileText(mRoot + "/again.err");
    service.kill();
    EXPECT_EQ(1, orphan.wait(30s)) << fileText(again);
    EXPECT_TRUE(contains(fileText(mRoot + "/again.err"), "\"" + name + "\" died"))
            << fileText(mRoot + "/again.err");
}

TEST_F(ToolsTest, ListShowsEachServicesProcessOwnerInterfaceVersionAndClients) {
    const std::string name = "tools.list/default";
    // Quotes, a line break and a byte that is not UTF-8.
    const std::string odd = "tools.odd \"name\"\n\xff/x";
    Pipe ready[2];
    Pipe release[2];
    Child clients[2];
    // Both clients start before the service exists and wait for its name to be published.
    for (int i = 0; i < 2; ++i) clients[i] = holdConnection(name, ready[i], release[i]);
    // These ends may be closed only after both clients have started: an end closed earlier would
    // be missing in the client that needs it.
    for (Pipe& p : ready) p.closeWrite();
    for (Pipe& p : release) p.closeRead();
    Child service = startService(name);
    Child oddService = startService(odd);
    {
        Child gone = startService("tools.gone/default");
    }  // killed: its socket stays behind
    // Without this wait the list could be made before a client has connected, and its pid would be
    // missing from the row.
    for (Pipe& p : ready) ASSERT_TRUE(p.waitSignal(30s));

    const std::string uid = std::to_string(geteuid());
    // getpwuid returns null for a user without an entry, as can happen in a container. The owner
    // is then expected as "(uid 1000)" alone, without a name before it.
    const passwd* self = getpwuid(geteuid());
    const std::string owner =
            (self != nullptr ? std::string(self->pw_name) + " " : "") + "(uid " + uid + ")";
    const std::string descriptor = "vendor.tavix.hardware.audioremote.IAudioRemoteConnect";

    const ToolRun list = run("binder-tool", {"list"});
    ASSERT_EQ(0, list.status) << list.err;
    const std::string row = rowOf(list.out, name);
    // The clients are looked up one by one because their order in the row is not relied on. The
    // descriptor is joined with its version 1 and the column gaps, since a bare "1" would match
    // almost any row.
    for (const std::string& part :
         {std::string("running"), std::to_string(service.pid()), owner, descriptor + "  1  ",
          std::to_string(clients[0].pid()) + " " + owner,
          std::to_string(clients[1].pid()) + " " + owner}) {
        EXPECT_TRUE(contains(row, part)) << part << "\n" << list.out;
    }
    // The odd name stays on its row, its bytes shown.
    EXPECT_TRUE(contains(rowOf(list.out, "tools.odd \"name\"\\x0a\\xff/x"), "running")) << list.out;
    const std::string stale = rowOf(list.out, "tools.gone/default");
    EXPECT_TRUE(contains(stale, " stale ")) << list.out;
    EXPECT_TRUE(contains(stale, owner + "  -  ")) << list.out;  // no interface

    const std::string jsonFile = mRoot + "/list.json";
    {
        const ToolRun json = run("binder-tool", {"list", "--json"});
        ASSERT_EQ(0, json.status) << json.err;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before python3 opens it.
        std::ofstream(jsonFile) << json.out;
    }
    // Every field of every service, as python3 reads the JSON.
    const ToolRun parsed = python(
            "import json, sys\n"
            "d = json.load(sys.stdin)\n"
            "print(d['directory'], d['shared'], len(d['services']))\n"
            "for s in d['services']:\n"
            "    c = s['clients']\n"
            "    print(json.dumps(s['name']), s['file'], s['state'], s['pid'], s['owner']['uid'],\n"
            "          s['service_user'] and s['service_user']['uid'], s['interface'], s['version'],\n"
            "          None if c is None else sorted(x['pid'] for x in c),\n"
            "          None if c is None else sorted(set(x['uid'] for x in c)), s['unanswered'])\n",
            jsonFile);
    ASSERT_EQ(0, parsed.status) << parsed.err << fileText(jsonFile);
    // The script sorts the client pids, so the expected text needs them in ascending order,
    // whichever client got the lower one.
    const pid_t low = std::min(clients[0].pid(), clients[1].pid());
    const pid_t high = std::max(clients[0].pid(), clients[1].pid());
    // The whole output is compared, so the services have to come sorted by name. A stale service
    // has null, printed as None, for all that only a live one could tell, clients included; the
    // odd service has an empty list, since it was asked and has no client. The asking tool is not
    // counted. The byte \xff, shown as such in the table, becomes U+FFFD here because JSON text
    // must be valid Unicode.
    const std::string expected =
            mSocketDir + " False 3\n" +
            "\"tools.gone/default\" tools.gone%2Fdefault stale None " + uid +
            " None None None None None None\n" +
            "\"" + name + "\" " + binder_host::socketFileName(name) + " running " +
            std::to_string(service.pid()) + " " + uid + " " + uid + " " + descriptor + " 1 [" +
            std::to_string(low) + ", " + std::to_string(high) + "] [" + uid + "] None\n" +
            "\"tools.odd \\\"name\\\"\\n\\ufffd/x\" " + binder_host::socketFileName(odd) +
            " running " + std::to_string(oddService.pid()) + " " + uid + " " + uid + " " +
            descriptor + " 1 [] [] None\n";
    EXPECT_EQ(expected, parsed.out) << fileText(jsonFile);

    // The clients are released only now because both lists had to see them connected.
    for (Pipe& p : release) p.signal();
    for (Child& c : clients) EXPECT_EQ(0, c.wait());
}

// The room a name has is what the runtime counts: in a shared directory
// that is the directory of the name's owner, DIR/uid-N, a longer path than
// DIR. A name that fits exactly is published; one byte more is refused by
// the tools with the budget, before the runtime would refuse it silently.
TEST_F(ToolsTest, TheNameBudgetIsTheRuntimesInBothKindsOfDirectory) {
    const std::string shared = mRoot + "/shared";
    struct Case {
        const char* kind;
        std::string socketDir;   // BINDER_SOCKET_DIR
        std::string directory;   // where the socket lies
        const char* which;       // how the message names it
    };
    std::vector<Case> cases = {
            {"per-user", mSocketDir, mSocketDir, "the socket directory "},
    };
    // Root is also the owner of the names published here, which is why the socket is expected
    // under uid-0.
    if (geteuid() == 0) {
        const std::string policy = mRoot + "/policy";
        std::ofstream(policy) << "tools.* 0 *\n";
        const ToolRun share = run("binder-tool", {"share", shared, "--policy", policy});
        ASSERT_EQ(0, share.status) << share.err;
        cases.push_back({"shared", shared, shared + "/uid-0", "its owner's directory "});
    } else {
        std::printf("skipping the shared directory: making one needs root\n");
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // Set in this process, so it counts both for socketNameBudget() called right below and for
        // the tools, which inherit the environment.
        setenv("BINDER_SOCKET_DIR", c.socketDir.c_str(), 1);
        const binder_host::SocketNameBudget budget = binder_host::socketNameBudget("tools.x");
        EXPECT_EQ(c.directory, budget.directory);
        // A socket path has 108 bytes, one of them for the final NUL, and one more goes to the
        // slash. A directory of 40 bytes leaves 107 - 40 - 1 = 66.
        const size_t room = 107 - c.directory.size() - 1;
        EXPECT_EQ(room, budget.room);
        // "tools." takes 6 bytes, so with room for 66 the name gets 60 letters and fills the path
        // exactly. The subtraction is unsigned, so the room must be at least 6, which needs a
        // short test directory.
        const std::string fits = "tools." + std::string(room - 6, 'n');
        const std::string tooLong = fits + "n";
        {
            Child service = startService(fits);
            const ToolRun ping = run("binder-tool", {"ping", fits});
            EXPECT_EQ(0, ping.status) << ping.err;
        }
        const ToolRun refused = run("binder-tool", {"ping", tooLong});
        // Not a usage error: the same name could fit in a directory with a shorter path.
        EXPECT_EQ(1, refused.status) << refused.err;
        const std::string says = "its socket file name takes " + std::to_string(room + 1) +
                                 " bytes, and " + c.which + c.directory + " (" +
                                 std::to_string(c.directory.size()) + " bytes) leaves room for " +
                                 std::to_string(room);
        EXPECT_TRUE(contains(refused.err, says)) << refused.err;
    }
    // The last setenv of the loop would otherwise stay in force in this process.
    setenv("BINDER_SOCKET_DIR", mSocketDir.c_str(), 1);
}

TEST_F(ToolsTest, NoServiceIsReportedWithinTheTimeLimit) {
    // The socket directory does not exist yet: lookups say so, waits make it
    // and wait.
    ToolRun r = run("binder-tool", {"list"});
    // A lookup does not wait, so it fails at once with 1 and not with the timeout status. It must
    // also leave the directory unmade, or the ping below would report an absent service instead.
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(contains(r.err, "the socket directory " + mSocketDir + " does not exist")) << r.err;
    r = run("binder-tool", {"ping", "absent"});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(contains(r.err, "does not exist")) << r.err;

    // From this run on the directory exists, so the checks above cannot be moved below it.
    r = run("binder-tool", {"wait", "-t", "1", "absent"});
    EXPECT_EQ(kTimedOut, r.status);
    EXPECT_TRUE(contains(r.err, "binder-tool: timed out after 1 s waiting for \"absent\" to be "
                                "published"))
            << r.err;
    r = run("audioremote-client", {"--instance", "absent", "--timeout", "1"});
    EXPECT_EQ(kTimedOut, r.status);
    EXPECT_TRUE(contains(r.err, "audioremote-client: timed out after 1 s waiting for the service "
                                "absent"))
            << r.err;

    // Now it exists, and is empty.
    r = run("binder-tool", {"list"});
    // An empty directory is a valid answer and gives 0, whereas a missing one gave 1.
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(contains(r.out, "(none)")) << r.out;
    r = run("binder-tool", {"ping", "absent"});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(contains(r.err, "binder-tool: no service \"absent\"")) << r.err;
}

TEST_F(ToolsTest, ARefusedSocketDirectoryIsExplained) {
    ASSERT_EQ(0, ::mkdir(mSocketDir.c_str(), 0700));
    // The mode given to mkdir is reduced by the umask: with 022, a request for 0777 would give
    // 0755. chmod sets it exactly.
    ASSERT_EQ(0, ::chmod(mSocketDir.c_str(), 0777));
    const std::vector<std::pair<const char*, std::vector<std::string>>> runs = {
            {"binder-tool", {"list"}},
            {"binder-tool", {"ping", "x"}},
            {"binder-tool", {"wait", "-t", "5", "x"}},
            {"audioremote-client", {"--instance", "x", "--timeout", "5"}},
    };
    for (const auto& [tool, args] : runs) {
        SCOPED_TRACE(shown(tool, args));
        const ToolRun r = run(tool, args);
        // For the two runs with a limit of 5 s, 1 instead of 3 shows that they give up on the
        // refusal and do not wait for a directory that will not be accepted.
        EXPECT_EQ(1, r.status) << r.out << r.err;
        // The runtime's reason, then the tool's line that points at it.
        EXPECT_TRUE(contains(r.err, "has mode 0777, which gives other users access")) << r.err;
        EXPECT_TRUE(contains(r.err, std::string(tool) + ": the socket directory " + mSocketDir +
                                            " is refused"))
                << r.err;
    }
}

TEST_F(ToolsTest, ANameTooLongForASocketPathIsExplainedWithItsBudget) {
    const std::string name = tooLongName();
    // The directory's path, a slash and the name must fit in 107 bytes.
    const size_t room = 107 - mSocketDir.size() - 1;
    const std::string budget = "its socket file name takes 120 bytes, and the socket directory " +
                               mSocketDir + " (" + std::to_string(mSocketDir.size()) +
                               " bytes) leaves room for " + std::to_string(room);
    const std::vector<std::pair<const char*, std::vector<std::string>>> runs = {
            {"binder-tool", {"ping", name}},
            {"binder-tool", {"dump", name}},
            {"binder-tool", {"wait", name}},
            {"audioremote-client", {"--instance", name}},
            {"audioremote-service", {"--instance", name}},
    };
    for (const auto& [tool, args] : runs) {
        SCOPED_TRACE(shown(tool, args));
        const ToolRun r = run(tool, args);
        // The wait command has no time limit here, yet must fail like the others: no amount of
        // waiting makes the name fit.
        EXPECT_EQ(1, r.status) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, std::string(tool) + ": the name \"" + name +
                                            "\" is too long for a socket path"))
                << r.err;
        EXPECT_TRUE(contains(r.err, budget)) << r.err;
    }
}

// audioremote-service under systemd's Type=notify: the readiness datagram
// comes once the name is published, so a client started on it finds the
// service without waiting; NOTIFY_SOCKET may be a path or an abstract name.
TEST_F(ToolsTest, TheServiceSaysItIsReadyOnlyOnceItHasPublished) {
    const std::string name = "tools.notify/default";
    for (const std::string& address : {mRoot + "/notify", std::string("@ar-notify-") +
                                                                  std::to_string(getpid())}) {
        SCOPED_TRACE(address);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        std::memcpy(un.sun_path, address.data(), address.size());
        // The "@" is only the written form of an abstract name; in the address itself its place is
        // taken by a NUL byte.
        if (address[0] == '@') un.sun_path[0] = '\0';
        // For a path the length includes the final NUL, which the zeroed structure supplies. In an
        // abstract name every byte counts, so one NUL too many would bind a different name from
        // the one the service sends to.
        const socklen_t length = static_cast<socklen_t>(
                offsetof(sockaddr_un, sun_path) + address.size() + (address[0] == '@' ? 0 : 1));
        // Bound before the service starts, so the datagram has somewhere to go however early it is
        // sent; it then stays queued until it is read.
        const ndk::ScopedFileDescriptor listener(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(0, bind(listener.get(), reinterpret_cast<const sockaddr*>(&un), length))
                << strerror(errno);
        // The service inherits the variable when it starts. It is removed afterwards so that
        // nothing started later reports to this socket.
        setenv("NOTIFY_SOCKET", address.c_str(), 1);
        Child service = start("audioremote-service", {"--instance", name}, mRoot + "/service.out",
                              mRoot + "/service.err");
        unsetenv("NOTIFY_SOCKET");
        pollfd ready{listener.get(), POLLIN, 0};
        // poll returns 1 when the datagram is there and 0 after 60 s without one.
        ASSERT_EQ(1, poll(&ready, 1, 60000)) << fileText(mRoot + "/service.err");
        char datagram[512] = {};
        const ssize_t got = recv(listener.get(), datagram, sizeof datagram - 1, 0);
        ASSERT_GT(got, 0);
        // The pid has to be that of the process started here, and the comparison covers the whole
        // datagram, so an added or reordered line fails too.
        EXPECT_EQ("READY=1\nSTATUS=serving " + name + "\nMAINPID=" + std::to_string(service.pid()) +
                          "\n",
                  std::string(datagram, static_cast<size_t>(got)));
        // Published before it said so: found at once, no waiting.
        ndk::SpAIBinder binder(AServiceManager_checkService(name.c_str()));
        ASSERT_NE(nullptr, binder.get());
        EXPECT_EQ(STATUS_OK, AIBinder_ping(binder.get()));
        // Drops this process's reference before the service is asked to stop.
        binder = ndk::SpAIBinder();
        ::kill(service.pid(), SIGTERM);
        // SIGTERM is an orderly end with status 0. The service has to be gone before the next
        // round, which publishes the same name and would be refused while it is held.
        EXPECT_EQ(0, service.wait(60s));
    }
}

// An object of a class without a dump hook: a dump of it succeeds and
// writes nothing.
ndk::SpAIBinder objectWithoutDumpHook() {
    // Static, so that the class is defined once in a process however many objects are made. No
    // dump function is set on it, which is the point of this object.
    static AIBinder_Class* const clazz = AIBinder_Class_define(
            "tools.NoDumpHook", [](void*) -> void* { return nullptr; }, [](void*) {},
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
                return STATUS_UNKNOWN_TRANSACTION;
            });
    // The object carries no data: the create function returns null and the destroy function has
    // nothing to free. The returned wrapper takes over the reference that AIBinder_new gives.
    return ndk::SpAIBinder(AIBinder_new(clazz, nullptr));
}

TEST_F(ToolsTest, DumpSaysWhenAServiceDumpedNothing) {
    Child withHook = startService("tools.hook/default");
    Pipe ready;
    Child withoutHook = publishInChild("tools.nohook/default", objectWithoutDumpHook, ready);
    ready.closeWrite();
    // Starts as a value other than EX_NONE, so that a result which was never received cannot pass
    // for success.
    int32_t published = -1;
    ASSERT_TRUE(ready.receiveInt(&published, 30s));
    ASSERT_EQ(EX_NONE, published);

    const std::string nothing = "dumped nothing (its object has no dump hook, or the hook wrote nothing)";
    const ToolRun hook = run("binder-tool", {"dump", "tools.hook/default"});
    EXPECT_EQ(0, hook.status) << hook.err;
    // The service with a hook has to write something, or the two cases of this test would look the
    // same.
    EXPECT_FALSE(hook.out.empty());
    EXPECT_FALSE(contains(hook.err, nothing)) << hook.err;
    const ToolRun none = run("binder-tool", {"dump", "tools.nohook/default"});
    EXPECT_EQ(0, none.status) << none.err;
    // The remark about an empty dump goes to standard error and the status stays 0, so whoever
    // saves the output gets exactly what the service wrote: nothing.
    EXPECT_EQ("", none.out);
    EXPECT_TRUE(contains(none.err, "binder-tool: \"tools.nohook/default\" " + nothing)) << none.err;
}

TEST_F(ToolsTest, FailuresNameTheirStatus) {
    const std::string name = "tools.named/default";
    {
        // The service lives only inside this block; the checks after it need its process gone.
        Child service = startService(name);
        // A second publisher of the name is refused, by the exception's name.
        const ToolRun second = run("audioremote-service", {"--instance", name});
        EXPECT_EQ(1, second.status);
        EXPECT_TRUE(contains(second.err, "audioremote-service: cannot publish \"" + name +
                                                 "\": EX_ILLEGAL_STATE (-5)"))
                << second.err;
        const ToolRun ping = run("binder-tool", {"ping", name});
        EXPECT_EQ(0, ping.status) << ping.err;
        EXPECT_TRUE(contains(ping.out, name + ": alive")) << ping.out;
    }
    // Its process is gone; its socket stays behind.
    const ToolRun stale = run("binder-tool", {"ping", name});
    EXPECT_EQ(1, stale.status);
    EXPECT_TRUE(contains(stale.err, "binder-tool: no service \"" + name +
                                            "\" (its socket is stale"))
            << stale.err;
    const ToolRun list = run("binder-tool", {"list"});
    EXPECT_EQ(0, list.status) << list.err;
    // For list, a stale socket is something to show and not a failure, so the status is 0 where
    // ping gave 1.
    EXPECT_TRUE(contains(list.out, name + "  stale")) << list.out;
}

}  // namespace
