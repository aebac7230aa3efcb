// Services and clients of different users meeting in a shared socket
// directory under an access policy: real processes of real users (these
// tests need root to make the users and switch to them, and skip
// otherwise), and the policy's own rules (which need no root).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <android/binder_parcel_utils.h>
#include <binder_host/service_directory.h>

#include "objects/binder_object.h"
#include "services/access_policy.h"
#include "transport/limits.h"
#include "transport_peer.h"
#include "user_process_util.h"

namespace {

using namespace ttest;
using binder_host::AccessPolicy;
using binder_host::AccessRule;

// The stream is a temporary, so it is flushed and closed at the end of its statement, before the
// mode is set and the text read back. Nothing looks at the stream's own state: a failed open or a
// short write shows up as a difference between the file and `text`. The mode is set with chmod, so
// the umask has no say in it.
bool writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return chmod(path.c_str(), mode) == 0 && fileText(path) == text;
}

// Overlapping matches count, because the search resumes one byte after the start of the last
// match: "aa" is found twice in "aaa".
size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Counts newline bytes, so a last line without one is not counted. The tests use this to check
// that a log holds exactly one message.
size_t lineCount(const std::string& text) { return countOf(text, "\n"); }

// --- the policy (no root needed) ---------------------------------------------------

bool fixedUsers(const std::string& name, uid_t* uid) {
    // A fixed table in place of the machine's user database, so that the expected uids are the
    // same everywhere. A name that is not in it gives false and leaves *uid as it was.
    static const std::map<std::string, uid_t> users = {
            {"audiohal", 1041}, {"audioserver", 1005}, {"media", 1013}};
    const auto it = users.find(name);
    if (it == users.end()) return false;
    *uid = it->second;
    return true;
}

const char kExamplePolicy[] =
        "# instance                                                     owner     clients\n"
        "vendor.tavix.hardware.audioremote.IAudioRemoteConnect/default  audiohal  audioserver,1005\n"
        "vendor.tavix.hardware.audioremote.*                            audiohal  *\n"
        "\n"
        "vendor.tavix.*\tmedia\tmedia   # a comment after a rule\n"
        "vendor.tavix.hardware.audioremote.IAudioRemoteConnect/default*  1013  2000,audioserver\r\n"
        "*  0  0\n";

TEST(AccessPolicy, TheMostSpecificRuleWins) {
    AccessPolicy policy;
    int line = -1;
    const binder_host::Result parsed = policy.parse(kExamplePolicy, fixedUsers, &line);
    ASSERT_TRUE(parsed.ok()) << line << ": " << parsed.reason();
    ASSERT_EQ(5u, policy.rules().size());
    struct Case {
        const char* instance;
        int line;  // of the rule that applies
    };
    const Case cases[] = {
            {"vendor.tavix.hardware.audioremote.IAudioRemoteConnect/default", 2},  // exact beats prefixes
            {"vendor.tavix.hardware.audioremote.IAudioRemoteConnect/default2", 6},  // the longest prefix
            {"vendor.tavix.hardware.audioremote.IAudioRemoteConnect/defaul", 3},
            {"vendor.tavix.hardware.audioremote.", 3},  // a prefix covers itself
            {"vendor.tavix.hardware.audioremote", 5},
            {"vendor.tavix.", 5},
            {"vendor.tavi", 7},
            {"", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instance);
        const AccessRule* rule = policy.ruleFor(c.instance);
        ASSERT_NE(nullptr, rule);
        EXPECT_EQ(c.line, rule->line);
    }
    const AccessRule& exact = policy.rules()[0];
    EXPECT_EQ(1041u, exact.owner);
    // The rule says "audioserver,1005", and both entries are uid 1005, so a client given by name
    // and again by number is kept once.
    EXPECT_EQ((std::vector<uid_t>{1005}), exact.clients);
    EXPECT_EQ((std::vector<uid_t>{1005, 2000}), policy.rules()[3].clients);  // sorted; '\r' ignored
    // The five rules have the owners 1041, 1041, 1013, 1013 and 0. The result is sorted and
    // without duplicates, whatever the order of the rules.
    EXPECT_EQ((std::vector<uid_t>{0, 1013, 1041}), policy.owners());

    // With no catch-all an instance may have no rule, and ruleFor then returns null, so callers
    // have to test for it. "a" is not covered by "a.*" either, because the prefix is "a." with its
    // dot.
    AccessPolicy withoutCatchAll;
    ASSERT_TRUE(withoutCatchAll.parse("a.* 0 *\n", fixedUsers, &line).ok());
    EXPECT_EQ(nullptr, withoutCatchAll.ruleFor("b"));
    EXPECT_EQ(nullptr, withoutCatchAll.ruleFor("a"));
}

TEST(AccessPolicy, TheOwnerRootAndTheClientsMayCall) {
    AccessPolicy policy;
    int line = -1;
    ASSERT_TRUE(policy.parse(kExamplePolicy, fixedUsers, &line).ok());
    struct Case {
        int rule;  // index
        uid_t uid;
        bool allowed;
    };
    // Rule 0 lets in root, its owner 1041 and its client 1005, but not 1013, which appears in
    // other rules alone. Rule 1 has '*' for clients, so even 65534 passes. Rule 2 has the same
    // owner and client, 1013, and refuses 1005. Rule 4 belongs to root with root as its client, so
    // uid 1 is refused.
    const Case cases[] = {
            {0, 0, true},     {0, 1041, true},  {0, 1005, true},  {0, 1013, false},
            {0, 65534, false}, {1, 65534, true}, {2, 1013, true},  {2, 1005, false},
            {4, 0, true},      {4, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("rule " + std::to_string(c.rule) + ", uid " + std::to_string(c.uid));
        EXPECT_EQ(c.allowed, policy.rules()[static_cast<size_t>(c.rule)].allows(c.uid));
    }
}

TEST(AccessPolicy, ACopyInUidsKeepsEveryRuleOnItsLine) {
    AccessPolicy policy;
    int line = -1;
    ASSERT_TRUE(policy.parse(kExamplePolicy, fixedUsers, &line).ok());
    // Comments and empty lines have to survive in the copy. Messages name a rule by its line, and
    // with an equal number of lines the line in the copy is also the line in the text the
    // administrator wrote.
    const std::string copy = policy.normalized(kExamplePolicy);
    EXPECT_EQ(lineCount(kExamplePolicy), lineCount(copy));
    AccessPolicy again;
    // The fixed table is not passed this time, so the copy has to carry the uids itself: an owner
    // still written as "audiohal" could not come out as 1041 through that table. The loop below
    // then compares the two sets of rules field by field.
    const binder_host::Result reparsed = again.parse(copy, nullptr, &line);
    ASSERT_TRUE(reparsed.ok()) << line << ": " << reparsed.reason() << "\n" << copy;
    ASSERT_EQ(policy.rules().size(), again.rules().size());
    for (size_t i = 0; i < policy.rules().size(); ++i) {
        const AccessRule& a = policy.rules()[i];
        const AccessRule& b = again.rules()[i];
        SCOPED_TRACE(a.pattern);
        EXPECT_EQ(a.pattern, b.pattern);
        EXPECT_EQ(a.line, b.line);
        EXPECT_EQ(a.owner, b.owner);
        EXPECT_EQ(a.everyone, b.everyone);
        EXPECT_EQ(a.clients, b.clients);
    }
}

class PolicyFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the pattern has to be a writable array, and the
        // path is copied to mDir after the call.
        char pattern[] = "/tmp/binder-policy-test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        mDir = pattern;
    }
    // The overload with an error code does not throw, so a directory that cannot be removed does
    // not turn into a test failure.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(mDir, ignored);
    }
    std::string mDir;
};

TEST_F(PolicyFileTest, AMalformedPolicyIsRefusedWithItsLineAndReason) {
    struct Case {
        std::string text;
        int line;
        const char* reason;
    };
    const Case cases[] = {
            {"a root\n", 1, "expected three fields (instance, owner, clients), found 2"},
            {"# fine\n\nok root *\na root root extra\n", 4, "found 4"},
            {"a*b root *\n", 1, "'*' may only be the last byte of the instance \"a*b\""},
            {"** root *\n", 1, "'*' may only be the last byte"},
            {"a no-such-user-of-binder-tests *\n", 1,
             "the owner \"no-such-user-of-binder-tests\" is not a user"},
            {"a root root,no-such-user-of-binder-tests\n", 1,
             "the client \"no-such-user-of-binder-tests\" is not a user"},
            {"a root root,,0\n", 1, "the clients \"root,,0\" have an empty entry"},
            {"a root 0,\n", 1, "have an empty entry"},
            {"a root *,0\n", 1, "'*' in the clients stands alone"},
            {"a 4294967295 *\n", 1, "the owner 4294967295 is not a uid"},
            {"a 0 99999999999\n", 1, "the client 99999999999 is not a uid"},
            {"a root *\nb.* root *\na root 0\n", 3, "repeats the instance \"a\" of line 1"},
            {std::string("a root *\nb\0 root *\n", 19), 2, "contains a NUL byte"},
    };
    const std::string path = mDir + "/policy";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(writeFile(path, c.text));
        std::string report;
        EXPECT_FALSE(binder_host::checkPolicyFile(path, &report));
        // The message has to start with the path and line, in the form path:line: that compilers
        // use, so the position found must be 0. The reason is looked for anywhere after it, since
        // several cases give only a part of the full text.
        const std::string where = path + ":" + std::to_string(c.line) + ": ";
        EXPECT_EQ(0u, report.find(where)) << report;
        EXPECT_NE(std::string::npos, report.find(c.reason)) << report;
    }
    // Faults of the file as a whole: one that is missing, a directory in its place, and one that
    // is a single byte over the limit. That last text is one long comment without any rule, so its
    // size is the only ground for refusing it.
    std::string report;
    EXPECT_FALSE(binder_host::checkPolicyFile(mDir + "/missing", &report));
    EXPECT_NE(std::string::npos, report.find("cannot open")) << report;
    EXPECT_FALSE(binder_host::checkPolicyFile(mDir, &report));
    EXPECT_NE(std::string::npos, report.find("not a regular file")) << report;
    ASSERT_TRUE(writeFile(path, std::string(binder_host::kMaxPolicyBytes + 1, '#')));
    EXPECT_FALSE(binder_host::checkPolicyFile(path, &report));
    EXPECT_NE(std::string::npos, report.find("larger than")) << report;

    // The accepted policy has comments, an empty line and one owner written as a number. The
    // summary still gives the rules their lines in the file, 3 and 4, and shows uid 0 by its name.
    ASSERT_TRUE(writeFile(path, "# nothing but\n\nsvc.* root *   # comments\nsvc.x 0 root,1\n"));
    ASSERT_TRUE(binder_host::checkPolicyFile(path, &report)) << report;
    // The name of uid 1 differs between systems and may be absent, so the expected text is built
    // with the same lookup: the name followed by "(uid 1)", or plain "uid 1" where there is no
    // such user.
    EXPECT_EQ(path + ": 2 rules\n"
                     "  line 3: svc.*: owner root (uid 0); clients everyone\n"
                     "  line 4: svc.x: owner root (uid 0); clients root (uid 0), " +
                      std::string(getpwuid(1) != nullptr ? getpwuid(1)->pw_name + std::string(" (uid 1)")
                                                         : std::string("uid 1")) +
                      " (and the owner and root)",
              report);
}

// A policy is valid only when its copy in uids, which share writes and every
// process then reads, is valid too: names become uids, and each rule keeps
// what was written as a comment, so the copy can outgrow the limit.
TEST_F(PolicyFileTest, APolicyWhoseCopyInUidsWouldBeTooLargeIsRefused) {
    const std::string rule = "a root *\n";
    // The rule takes 9 bytes and the newline after the padding 1, so rule, padding and newline
    // together are exactly kMaxPolicyBytes. The text itself is therefore allowed, and any growth
    // in its copy goes over the limit. The second case is well below the limit at 921608 bytes of
    // rule, but a copy that also repeats the rule in a comment holds the name twice, about 1.8
    // million bytes.
    const std::string padding(binder_host::kMaxPolicyBytes - rule.size() - 1, '#');
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
            {"a policy of the largest size", rule + padding + "\n"},
            {"a 900 KB instance name", std::string(900 * 1024, 'n') + " root *\n"},
    };
    const std::string path = mDir + "/policy";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Makes sure that the text is within the limit for a policy as written, so that the
        // refusal below can only be about the copy.
        ASSERT_LE(c.text.size(), binder_host::kMaxPolicyBytes);
        ASSERT_TRUE(writeFile(path, c.text));
        std::string report;
        EXPECT_FALSE(binder_host::checkPolicyFile(path, &report));
        // The message starts with the path and has no line number, as the size belongs to the
        // whole file. Only the first 300 characters are printed on failure, because the text may
        // quote a name of 900 KB.
        EXPECT_EQ(0u, report.find(path + ": its copy in uids, as share writes it, would be "))
                << report.substr(0, 300);
        EXPECT_NE(std::string::npos, report.find("may hold at most 1048576"))
                << report.substr(0, 300);
    }
    // Just below: the copy fits, and is what share would write.
    ASSERT_TRUE(writeFile(path, rule + padding.substr(8) + "\n"));
    // The text just written lacks 8 of the padding bytes, so it is 8 bytes under the limit. The
    // copy may be up to 8 bytes longer than the text and still fit, which has to be enough for
    // this one short rule.
    std::string report;
    EXPECT_TRUE(binder_host::checkPolicyFile(path, &report)) << report.substr(0, 300);
}

// --- a service that tells who called it -----------------------------------------------

constexpr transaction_code_t kWho = FIRST_CALL_TRANSACTION;        // the service, and a callback
constexpr transaction_code_t kEvents = FIRST_CALL_TRANSACTION + 1;  // what the service ran

// The values travel in a parcel as int32 and come back to the tests as plain numbers, which is why
// the type and the values are fixed here.
enum EventKind : int32_t { kTransaction = 0, kDump = 1, kShellCommand = 2 };

// The state behind one service binder. makeWho allocates it, the binder owns it from then on, and
// destroyWho deletes it with the binder. Calls may run on several binder threads at once, so
// `events` is read and written under `mutex`; `label` does not change after construction.
struct WhoService {
    std::string label;
    std::mutex mutex;
    std::vector<std::pair<int32_t, int32_t>> events;  // kind, calling uid

    // Has to run on the thread that is serving the call, since the calling uid is kept per thread.
    // Outside a call it would give the process's own uid.
    void record(int32_t kind) {
        std::lock_guard<std::mutex> lock(mutex);
        events.emplace_back(kind, static_cast<int32_t>(AIBinder_getCallingUid()));
    }
};

// The user data is what the class's onCreate returned, here the WhoService itself. It exists only
// for a binder that lives in this process; for a proxy of a remote service the NDK returns null,
// so this is for use inside the service.
WhoService* whoOf(AIBinder* binder) { return static_cast<WhoService*>(AIBinder_getUserData(binder)); }

// As onCreate it turns the argument of AIBinder_new into the user data without change, so the
// caller decides what the binder holds.
void* passThrough(void* args) { return args; }
void destroyWho(void* data) { delete static_cast<WhoService*>(data); }

// A client's callback: answers with the identity of its caller.
binder_status_t callbackTransact(AIBinder*, transaction_code_t code, const AParcel*, AParcel* out) {
    if (code != kWho) return STATUS_UNKNOWN_TRANSACTION;
    binder_status_t status = AParcel_writeInt32(out, static_cast<int32_t>(AIBinder_getCallingUid()));
    if (status == STATUS_OK) status = AParcel_writeInt32(out, AIBinder_getCallingPid());
    return status;
}

const AIBinder_Class* callbackClass() {
    // The class is defined once per process, on first use. associateClass compares classes, so
    // both sides of a test have to get the same object on every call. A callback has no state: it
    // is made with a null argument, and its destructor has nothing to free.
    static const AIBinder_Class* clazz =
            AIBinder_Class_define("test.WhoCallback", passThrough, [](void*) {}, callbackTransact);
    return clazz;
}

// kWho: reads an optional callback, calls it while serving, and answers
// label, pid, the caller's uid and pid, and what the callback answered.
// kEvents: every (kind, calling uid) it ran so far.
binder_status_t whoTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                            AParcel* out) {
    // The event is recorded before the code is looked at, so kEvents calls and calls with an
    // unknown code leave a trace too. A test can therefore tell that a refused client ran nothing
    // at all, and eventsOf has to leave out the entry that its own call adds.
    WhoService* who = whoOf(binder);
    who->record(kTransaction);
    if (code == kEvents) {
        // record() has already let go of the mutex by now. It is not recursive, so a call of
        // record() under this lock would block the thread on itself.
        std::lock_guard<std::mutex> lock(who->mutex);
        binder_status_t status = AParcel_writeInt32(out, static_cast<int32_t>(who->events.size()));
        for (const auto& [kind, uid] : who->events) {
            if (status == STATUS_OK) status = AParcel_writeInt32(out, kind);
            if (status == STATUS_OK) status = AParcel_writeInt32(out, uid);
        }
        return status;
    }
    if (code != kWho) return STATUS_UNKNOWN_TRANSACTION;
    // Both ids are read before the callback is called, so they are those of the client that made
    // this call, whatever the nested call does on this thread.
    const int32_t uid = static_cast<int32_t>(AIBinder_getCallingUid());
    const int32_t pid = AIBinder_getCallingPid();
    ndk::SpAIBinder callback;
    binder_status_t status = ndk::AParcel_readNullableStrongBinder(in, &callback);
    if (status != STATUS_OK) return status;
    // These values stand when the client sent no callback. What becomes of the callback is sent as
    // data and does not touch `status`: a client whose callback fails still gets a full answer and
    // can see why in callbackStatus.
    int32_t callbackStatus = STATUS_NAME_NOT_FOUND, callbackUid = -1, callbackPid = -1;
    if (callback.get() != nullptr) {
        AIBinder_associateClass(callback.get(), callbackClass());
        ndk::ScopedAParcel request;
        callbackStatus = AIBinder_prepareTransaction(callback.get(), request.getR());
        if (callbackStatus == STATUS_OK) {
            // AIBinder_transact takes ownership of the request and deletes it, also when the call
            // fails. The scoped holder has to release it first, or it would be freed twice.
            AParcel* raw = request.release();
            ndk::ScopedAParcel reply;
            callbackStatus = AIBinder_transact(callback.get(), kWho, &raw, reply.getR(), 0);
            if (callbackStatus == STATUS_OK) callbackStatus = AParcel_readInt32(reply.get(), &callbackUid);
            if (callbackStatus == STATUS_OK) callbackStatus = AParcel_readInt32(reply.get(), &callbackPid);
        }
    }
    // The order is a contract with askWho, which reads the six numbers in the same order and then
    // the label. A value added here has to be added there at the same place.
    for (int32_t value : {static_cast<int32_t>(getpid()), uid, pid, callbackStatus, callbackUid,
                          callbackPid}) {
        if (status == STATUS_OK) status = AParcel_writeInt32(out, value);
    }
    if (status == STATUS_OK) status = ndk::AParcel_writeString(out, who->label);
    return status;
}

// The event is recorded before the write, so the dump counts as run even if the descriptor is bad.
// A short write is reported as an error, not continued.
binder_status_t whoDump(AIBinder* binder, int fd, const char**, uint32_t) {
    whoOf(binder)->record(kDump);
    const std::string text = "dump of " + whoOf(binder)->label + "\n";
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? STATUS_OK
                                                                                     : STATUS_UNKNOWN_ERROR;
}

// Ignores the descriptors and arguments. The tests need only its event and an OK status to see
// whether a shell command reached the service.
binder_status_t whoShellCommand(AIBinder* binder, int, int, int, const char**, uint32_t) {
    whoOf(binder)->record(kShellCommand);
    return STATUS_OK;
}

const AIBinder_Class* whoClass() {
    // The dump and shell command handlers are set inside the initializer, before the class is
    // handed out, so no binder can be made from a class that lacks them. C++ runs the initializer
    // of a local static once, even with several threads.
    static const AIBinder_Class* clazz = [] {
        AIBinder_Class* c = AIBinder_Class_define("test.Who", passThrough, destroyWho, whoTransact);
        AIBinder_Class_setOnDump(c, whoDump);
        AIBinder_Class_setHandleShellCommand(c, whoShellCommand);
        return c;
    }();
    return clazz;
}

ndk::SpAIBinder makeWho(const std::string& label) {
    // AIBinder_new returns a binder with one strong reference, which SpAIBinder takes over without
    // adding another. The WhoService belongs to the binder from here on.
    return ndk::SpAIBinder(AIBinder_new(whoClass(), new WhoService{label, {}, {}}));
}

// What a kWho call found; plain data, so that a child can send it on a pipe.
struct WhoReport {
    // askWho sets 0 or 1. runAs puts -1 here when the child sent nothing, so a child that crashed
    // is not taken for one that was refused, which tests expect as 0.
    int32_t found = 0;  // a binder was returned
    int32_t status = STATUS_UNKNOWN_ERROR;
    int32_t servicePid = -1, callingUid = -1, callingPid = -1;
    int32_t callbackStatus = -1, callbackUid = -1, callbackPid = -1;
    int32_t declared = -1;  // what AServiceManager_isDeclared said, when asked
    // A fixed array and not a std::string, since the struct is sent as raw bytes. A label longer
    // than 31 bytes is cut.
    char label[32] = {};
};

// Makes one kWho call and unpacks the answer of whoTransact. A null binder is a result and not an
// error: `found` stays 0 and `status` keeps its initial error, so a test that checks for STATUS_OK
// fails for it as well.
WhoReport askWho(AIBinder* binder, bool withCallback) {
    WhoReport report;
    report.found = binder != nullptr;
    if (binder == nullptr) return report;
    // The NDK prepares a transaction only for a binder with a class. The result is not checked
    // here, because a failed association makes prepareTransaction fail, and that status goes into
    // the report.
    AIBinder_associateClass(binder, whoClass());
    ndk::SpAIBinder callback;
    if (withCallback) callback.set(AIBinder_new(callbackClass(), nullptr));
    ndk::ScopedAParcel in;
    report.status = AIBinder_prepareTransaction(binder, in.getR());
    // The callback is written even when it is null, since whoTransact always reads one. Leaving it
    // out would shift what the service finds in the parcel.
    if (report.status == STATUS_OK) report.status = ndk::AParcel_writeNullableStrongBinder(in.get(), callback);
    if (report.status != STATUS_OK) return report;
    AParcel* raw = in.release();
    ndk::ScopedAParcel out;
    report.status = AIBinder_transact(binder, kWho, &raw, out.getR(), 0);
    // Reading stops at the first failure. The fields after it keep their -1, and the status of the
    // failed read is what the report carries.
    for (int32_t* field : {&report.servicePid, &report.callingUid, &report.callingPid,
                           &report.callbackStatus, &report.callbackUid, &report.callbackPid}) {
        if (report.status == STATUS_OK) report.status = AParcel_readInt32(out.get(), field);
    }
    std::string label;
    if (report.status == STATUS_OK) report.status = ndk::AParcel_readString(out.get(), &label);
    // Copies at most 31 bytes into an array that starts out zeroed, so the label ends in a NUL.
    // After a failed read the string is empty and so is the label.
    std::strncpy(report.label, label.c_str(), sizeof report.label - 1);
    return report;
}

// The (kind, calling uid) events the service ran, not counting this call.
std::vector<std::pair<int32_t, int32_t>> eventsOf(AIBinder* binder) {
    // Each failure on the way returns an empty list, the same as for a service that has run
    // nothing else.
    std::vector<std::pair<int32_t, int32_t>> events;
    AIBinder_associateClass(binder, whoClass());
    ndk::ScopedAParcel in;
    if (AIBinder_prepareTransaction(binder, in.getR()) != STATUS_OK) return events;
    AParcel* raw = in.release();
    ndk::ScopedAParcel out;
    int32_t count = 0;
    if (AIBinder_transact(binder, kEvents, &raw, out.getR(), 0) != STATUS_OK ||
        AParcel_readInt32(out.get(), &count) != STATUS_OK) {
        return events;
    }
    // After one call by a client and one by root, the service answers with a count of 3 and this
    // returns 2 events. With a count of 0 or 1 the loop does not run.
    for (int32_t i = 0; i < count - 1; ++i) {  // the last one is this call
        int32_t kind = -1, uid = -1;
        AParcel_readInt32(out.get(), &kind);
        AParcel_readInt32(out.get(), &uid);
        events.emplace_back(kind, uid);
    }
    return events;
}

// Counts the calls of one user whatever their kind, so an expected 0 covers transactions, dumps
// and shell commands together.
size_t eventsFrom(const std::vector<std::pair<int32_t, int32_t>>& events, uid_t uid) {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) {
        return e.second == static_cast<int32_t>(uid);
    }));
}

// --- processes of the test users ----------------------------------------------------

struct ToolRun {
    int status;
    std::string output;
};

// Runs tools/binder-tool as root with `args`; its output, both streams.
ToolRun binderTool(const std::vector<std::string>& args, const std::string& logFile) {
    // Both streams go to one file, which is read after the tool has ended, so the text is
    // complete. The tests compare the status with the tool's exit codes: 0 when it succeeds and 1
    // for a policy it refuses.
    Child child = startCommand(toolCommand("binder-tool", args), logFile, logFile);
    const int status = child.wait(60s);
    return {status, fileText(logFile)};
}

// Builds the scene for the tests that need several users. SetUp makes the users and points
// BINDER_SOCKET_DIR at a directory that does not exist yet; a test then calls share or shareOk to
// create it under a policy, serve to publish as some user, and runAs to look from another user's
// side. The test process itself stays root, so a lookup made directly in a test is root's.
class SharedDirectoryTest : public ProcessTest {
  protected:
    // A test user as the runtime's messages name it.
    static std::string who(const TestUser& user) {
        return user.name + " (uid " + std::to_string(user.uid) + ")";
    }

    void SetUp() override {
        ProcessTest::SetUp();
        // A skip inside SetUp also keeps the test's body from running, so the bodies can take for
        // granted that they are root and that the five users exist.
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: makes test users and runs services and clients as them";
        }
        const std::pair<TestUser*, const char*> users[] = {
                {&mOwner, "arsvc1"},   {&mOtherOwner, "arsvc2"},   {&mClient, "arcli1"},
                {&mStranger, "arcli2"}, {&mAttacker, "arnobody1"},
        };
        for (const auto& [user, name] : users) {
            std::string why;
            ASSERT_TRUE(ensureUser(name, user, &why)) << why;
        }
        // The users' processes reach everything below through this.
        ASSERT_EQ(0, chmod(mRoot.c_str(), 0755));
        mShared = mRoot + "/shared";
        // Set in the environment because children inherit it: each process that is started later
        // finds the shared directory with no further setup. A test that points it elsewhere for
        // its own process has to set it back.
        setenv("BINDER_SOCKET_DIR", mShared.c_str(), 1);
    }

    // Shares `dir` (mShared by default) under the policy `text`, where every
    // $owner, $owner2, $client, $stranger is replaced by that user's name.
    bool share(const std::string& text, std::string* report, std::string dir = "") {
        if (dir.empty()) dir = mShared;
        std::string policy = text;
        // "$owner2" comes before "$owner", which is a prefix of it. The other way round "$owner2"
        // would turn into "arsvc1" followed by "2", the name of no test user.
        const std::pair<const char*, const TestUser*> names[] = {
                {"$owner2", &mOtherOwner}, {"$owner", &mOwner}, {"$client", &mClient},
                {"$stranger", &mStranger},
        };
        for (const auto& [key, user] : names) {
            // The search resumes where the name was put in. It ends because the user names contain
            // no '$', so a replacement cannot bring in a new key.
            for (size_t at = policy.find(key); at != std::string::npos; at = policy.find(key, at)) {
                policy.replace(at, std::strlen(key), user->name);
            }
        }
        // Each call gets a policy file of its own, policy.0, policy.1 and so on, so an earlier one
        // stays on disk to look at. If it cannot be written, the function returns false without
        // touching *report.
        const std::string file = mRoot + "/policy." + std::to_string(mPolicies++);
        if (!writeFile(file, policy)) return false;
        return binder_host::shareDirectory(dir, file, report);
    }
    void shareOk(const std::string& text, const std::string& dir = "") {
        std::string report;
        // A fatal failure ends only this helper and not the test that called it. The test goes on,
        // and later checks may fail as a consequence of this one.
        ASSERT_TRUE(share(text, &report, dir)) << report;
    }

    std::string log(const std::string& name) const { return mRoot + "/" + name + ".log"; }
    // Gives the path of an owner's directory inside a shared one: for uid 1500 it is "uid-1500"
    // below it. The sockets of all the instances that the policy gives to that owner are in there.
    std::string ownerDir(const TestUser& owner, const std::string& shared = "") const {
        return (shared.empty() ? mShared : shared) + "/uid-" + std::to_string(owner.uid);
    }

    // A child of `user` that publishes a Who service labelled `label` as
    // `instance` and serves; *result is addService's result. Its standard
    // error goes to log(label).
    Child serve(const TestUser& user, const std::string& instance, const std::string& label,
                binder_exception_t* result) {
        // The pipe carries one number, the result of addService. Each side closes the end it does
        // not use, so that the parent sees the end of the pipe, and does not wait for nothing,
        // when the child dies before it has sent anything.
        Pipe ready;
        Child child = asUser(
                user,
                [&ready, instance, label]() -> int {
                    ready.closeRead();
                    ndk::SpAIBinder binder = makeWho(label);
                    const binder_exception_t published =
                            AServiceManager_addService(binder.get(), instance.c_str());
                    // Sent before the thread pool is joined, since the child stays there for as
                    // long as the service lives. The parent returns from serve once the name is
                    // published or refused, so a test can look it up at once.
                    ready.sendInt(published);
                    // A refused service ends with exit code 1, which tests check through wait().
                    // Code 2 would mean that joinThreadPool returned, which it is not expected to
                    // do.
                    if (published != EX_NONE) return 1;
                    ABinderProcess_joinThreadPool();
                    return 2;
                },
                log(label));
        ready.closeWrite();
        // -1000 is not the value of any binder exception, so a child that sent nothing cannot be
        // mistaken for one that was published or refused.
        int32_t got = -1000;
        *result = ready.receiveInt(&got) ? got : -1000;
        return child;
    }
    // The function returns a value, and gtest's fatal assertions work only in void functions, so a
    // failure is recorded and the child is returned all the same.
    Child serveOk(const TestUser& user, const std::string& instance, const std::string& label) {
        binder_exception_t result = -1000;
        Child child = serve(user, instance, label, &result);
        EXPECT_EQ(EX_NONE, result) << label;
        return child;
    }

    // Runs `body` as `user` in a child and returns what it sent, or a report
    // with found = -1 when it sent nothing.
    WhoReport runAs(const TestUser& user, const std::function<WhoReport()>& body,
                    const std::string& logName) {
        Pipe out;
        Child child = asUser(
                user,
                [&out, &body]() -> int {
                    out.closeRead();
                    const WhoReport report = body();
                    return out.send(&report, sizeof report) ? 0 : 1;
                },
                log(logName));
        out.closeWrite();
        WhoReport report;
        // The report is received before the child is waited for, with a limit of 30 seconds, so a
        // lookup that hangs turns into found = -1. The struct can travel as raw bytes because both
        // ends are the same program.
        if (!out.receive(&report, sizeof report, 30s)) report.found = -1;
        EXPECT_EQ(0, child.wait());
        return report;
    }

    TestUser mOwner, mOtherOwner, mClient, mStranger, mAttacker;
    std::string mShared;
    int mPolicies = 0;
};

// Uses lstat, so a symlink is reported as itself and not as what it points to. The result includes
// the file type; tests that compare permissions mask it with 07777. A path that does not exist
// gives 0, which tests use to check that nothing was made.
mode_t modeOf(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A path that does not exist gives the largest uid, which is no user's, so a comparison with a
// real owner fails.
uid_t ownerOf(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// --- sharing --------------------------------------------------------------------------

TEST_F(SharedDirectoryTest, ShareLaysOutADirectoryPerOwnerAndTakesAChangedPolicy) {
    // arsvc1 serves everyone through one rule; arsvc2 only arcli1.
    std::string report;
    // The directory of an owner has to let in the clients of all its rules together. arsvc1 has a
    // rule for one client and one for everyone, so its directory ends up at 0755; arsvc2 has only
    // the rule for arcli1, so its directory is closed to the rest.
    ASSERT_TRUE(share("svc.*    $owner   $client\n"
                      "svc.open $owner   *\n"
                      "other    $owner2  $client\n",
                      &report))
            << report;
    // On such a file system a directory cannot name single users, and share leaves it open at
    // 0755. The checks from here on depend on access lists, so the test stops after confirming
    // that mode.
    if (report.find("no access lists") != std::string::npos) {
        EXPECT_EQ(0755u, modeOf(ownerDir(mOtherOwner)) & 07777);
        GTEST_SKIP() << mRoot << " is on a file system without access lists: " << report;
    }
    EXPECT_TRUE(S_ISDIR(modeOf(mShared)));
    EXPECT_EQ(0755u, modeOf(mShared) & 07777);
    EXPECT_EQ(0u, ownerOf(mShared));
    EXPECT_EQ(0644u, modeOf(mShared + "/.policy") & 07777);
    EXPECT_EQ(0u, ownerOf(mShared + "/.policy"));
    EXPECT_EQ(mOwner.uid, ownerOf(ownerDir(mOwner)));
    EXPECT_EQ(0755u, modeOf(ownerDir(mOwner)) & 07777);
    EXPECT_EQ(mOtherOwner.uid, ownerOf(ownerDir(mOtherOwner)));
    EXPECT_EQ(0750u, modeOf(ownerDir(mOtherOwner)) & 07777);  // the group bits are the list's mask

    // Who may enter the directory of arsvc2: its client, by the access list.
    auto canOpen = [&](const TestUser& user, const std::string& dir) {
        // The directory is opened in a child that really runs as the user, as root would get past
        // any mode. The exit code keeps the outcomes apart: 0 for opened, 1 for a denial, and 2
        // for another error, so that a missing directory does not pass for a closed one.
        Child child = asUser(user, [dir]() -> int {
            const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
            return fd >= 0 ? 0 : errno == EACCES ? 1 : 2;
        });
        return child.wait();
    };
    EXPECT_EQ(0, canOpen(mClient, ownerDir(mOtherOwner)));
    EXPECT_EQ(1, canOpen(mStranger, ownerDir(mOtherOwner)));
    EXPECT_EQ(0, canOpen(mStranger, ownerDir(mOwner)));

    // Again, changed: arsvc1 keeps only its client, arsvc2 has nobody else.
    const std::string before = fileText(mShared + "/.policy");
    shareOk("svc.*  $owner   $client\n"
            "other  $owner2  $owner2\n");
    EXPECT_NE(before, fileText(mShared + "/.policy"));
    // Both directories become stricter than before: arsvc1 loses the rule for everyone and goes
    // from 0755 to 0750. arsvc2 names just itself as a client, which needs no access list, so
    // nothing is left for group or others. A second share therefore has to take rights away as
    // well as give them.
    EXPECT_EQ(0750u, modeOf(ownerDir(mOwner)) & 07777);
    EXPECT_EQ(0700u, modeOf(ownerDir(mOtherOwner)) & 07777);
    EXPECT_EQ(0, canOpen(mClient, ownerDir(mOwner)));
    EXPECT_EQ(1, canOpen(mStranger, ownerDir(mOwner)));
    EXPECT_EQ(1, canOpen(mClient, ownerDir(mOtherOwner)));
    // Once more, unchanged: the same result.
    const std::string applied = fileText(mShared + "/.policy");
    // Applying the same policy again has to leave the stored copy as it was, byte for byte, so
    // nothing that varies from run to run may go into it.
    shareOk("svc.*  $owner   $client\n"
            "other  $owner2  $owner2\n");
    EXPECT_EQ(applied, fileText(mShared + "/.policy"));

    // A malformed policy changes nothing.
    EXPECT_FALSE(share("svc.*  $owner\n", &report));
    EXPECT_NE(std::string::npos, report.find(":1: expected three fields")) << report;
    EXPECT_EQ(applied, fileText(mShared + "/.policy"));

    // A directory of another user is not taken over.
    const std::string theirs = mRoot + "/theirs";
    ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
    ASSERT_EQ(0, chown(theirs.c_str(), mAttacker.uid, mAttacker.gid));
    EXPECT_FALSE(share("svc.* $owner *\n", &report, theirs));
    EXPECT_NE(std::string::npos, report.find("belongs to uid " + std::to_string(mAttacker.uid)))
            << report;
    EXPECT_TRUE(listDirectory(theirs).empty());

    // Only root shares.
    ASSERT_TRUE(writeFile(mRoot + "/user.policy", "svc.* 0 *\n"));
    Pipe said;
    Child user = asUser(mStranger, [&]() -> int {
        said.closeRead();
        std::string why;
        // The child sends whether the message named root as the requirement, and its exit code
        // says whether the call was refused. A refusal for some other reason would give 0 on the
        // pipe and fail the test.
        const bool done = binder_host::shareDirectory(mRoot + "/users-own", mRoot + "/user.policy", &why);
        said.sendInt(why.find("needs root") != std::string::npos ? 1 : 0);
        return done ? 1 : 0;
    });
    said.closeWrite();
    int32_t needsRoot = -1;
    ASSERT_TRUE(said.receiveInt(&needsRoot));
    EXPECT_EQ(1, needsRoot);
    EXPECT_EQ(0, user.wait());
    EXPECT_FALSE(std::filesystem::exists(mRoot + "/users-own"));

    // Directories that share makes can be searched by everyone, whatever
    // the umask.
    const mode_t umaskBefore = umask(077);
    const bool deepShared = share("svc.* $owner *\n", &report, mRoot + "/deep/er/shared");
    // Put back before any check runs. The umask belongs to the whole process and is inherited by
    // its children, so 077 would otherwise apply to what the rest of the test creates.
    umask(umaskBefore);
    EXPECT_TRUE(deepShared) << report;
    for (const std::string& dir : {mRoot + "/deep", mRoot + "/deep/er", mRoot + "/deep/er/shared",
                                   mRoot + "/deep/er/shared/uid-" + std::to_string(mOwner.uid)}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(0755u, modeOf(dir) & 07777);
    }
    EXPECT_EQ(0644u, modeOf(mRoot + "/deep/er/shared/.policy") & 07777);

    // The same through binder-tool.
    ASSERT_TRUE(writeFile(mRoot + "/tool.policy", "svc.* " + mOwner.name + " *\n"));
    const ToolRun check = binderTool({"check-policy", mRoot + "/tool.policy"}, log("check"));
    EXPECT_EQ(0, check.status) << check.output;
    EXPECT_NE(std::string::npos, check.output.find("1 rule")) << check.output;
    const ToolRun shared =
            binderTool({"share", mRoot + "/tool-shared", "--policy", mRoot + "/tool.policy"},
                       log("share"));
    EXPECT_EQ(0, shared.status) << shared.output;
    // The tool has to give the same layout as the direct call above: one rule for everyone gives
    // the owner a directory with mode 0755.
    EXPECT_EQ(0755u, modeOf(ownerDir(mOwner, mRoot + "/tool-shared")) & 07777);
    ASSERT_TRUE(writeFile(mRoot + "/tool.policy", "svc.* " + mOwner.name + "\n"));
    const ToolRun bad = binderTool({"check-policy", mRoot + "/tool.policy"}, log("bad"));
    EXPECT_EQ(1, bad.status) << bad.output;
    EXPECT_NE(std::string::npos, bad.output.find(mRoot + "/tool.policy:1: expected three fields"))
            << bad.output;
}

// share reaches DIR one component at a time, never through a symlink, and
// only below directories that no user but root may change: otherwise a user
// could point it at another directory of root's, which it would open to
// everyone and write into.
TEST_F(SharedDirectoryTest, ShareFollowsNoSymlinkAndTrustsNoParentAnotherUserMayChange) {
    // A directory of root's that nobody else may enter, and one inside it.
    const std::string privateDir = mRoot + "/private";
    const std::string victim = privateDir + "/shared";
    ASSERT_EQ(0, mkdir(privateDir.c_str(), 0700));
    ASSERT_EQ(0, mkdir(victim.c_str(), 0700));
    ASSERT_TRUE(writeFile(victim + "/secret", "root's\n"));
    const std::string home = mRoot + "/home";  // the attacker's
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    ASSERT_EQ(0, chown(home.c_str(), mAttacker.uid, mAttacker.gid));
    const std::string open = mRoot + "/open";  // anyone may write it
    ASSERT_EQ(0, mkdir(open.c_str(), 0755));
    // mkdir applies the umask to its mode, while chmod sets the bits as given. The directory has
    // to be writable by everyone for its case to mean anything.
    ASSERT_EQ(0, chmod(open.c_str(), 0777));
    // A relative target is resolved from the directory that holds the link, so this one leads to
    // mRoot/private. The link in `home` lies one level deeper and uses the absolute path instead.
    ASSERT_EQ(0, symlink("private", (mRoot + "/link").c_str()));
    ASSERT_EQ(0, symlink("private/shared", (mRoot + "/direct").c_str()));
    ASSERT_EQ(0, symlink(privateDir.c_str(), (home + "/link").c_str()));

    // In the fourth case both faults are present, a parent that its owner may change and a symlink
    // inside it. The parent is reported, because the path is checked from the top and the walk
    // stops at the first component it cannot accept.
    const struct {
        const char* what;
        std::string dir;
        std::string why;
    } cases[] = {
            {"a symlink among the parents", mRoot + "/link/shared",
             mRoot + "/link is a symlink or not a directory; share never follows one"},
            {"the directory itself a symlink", mRoot + "/direct",
             mRoot + "/direct is a symlink or not a directory"},
            {"a parent of another user's", home + "/shared",
             home + " (uid " + std::to_string(mAttacker.uid) +
                     ", mode 0755) may be changed by users other than root"},
            {"a symlink in a parent of another user's", home + "/link/shared",
             home + " (uid " + std::to_string(mAttacker.uid) + ", mode 0755) may be changed"},
            {"a parent anyone may write", open + "/shared",
             open + " (uid 0, mode 0777) may be changed by users other than root, who could "
                    "replace " + open + "/shared"},
    };
    // The state is checked after each case, not once at the end, so a change is blamed on the case
    // that made it. The victim must keep its mode and hold nothing but its one file, which shows
    // that no policy copy and no owner's directory was put there. A mode of 0 means that the path
    // does not exist.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string report;
        EXPECT_FALSE(share("svc.* $owner *\n", &report, c.dir));
        EXPECT_NE(std::string::npos, report.find(c.why)) << report;
        // Nothing changed or made.
        EXPECT_EQ(S_IFDIR | 0700u, modeOf(privateDir));
        EXPECT_EQ(S_IFDIR | 0700u, modeOf(victim));
        EXPECT_EQ((std::vector<std::string>{"secret"}), listDirectory(victim));
        EXPECT_EQ(0u, modeOf(home + "/shared"));
        EXPECT_EQ(0u, modeOf(open + "/shared"));
    }

    // A sticky directory that anyone may write (as /tmp) keeps root's
    // entries root's: a directory of root's below one is fine.
    const std::string sticky = mRoot + "/sticky";
    ASSERT_EQ(0, mkdir(sticky.c_str(), 0755));
    ASSERT_EQ(0, chmod(sticky.c_str(), 01777));
    shareOk("svc.* $owner *\n", sticky + "/a/shared");
    // The directory `a` did not exist, and share creates it on the way down as root's with mode
    // 0755, so that no other user can replace what lies below it.
    EXPECT_EQ(S_IFDIR | 0755u, modeOf(sticky + "/a"));
    EXPECT_EQ(0u, ownerOf(sticky + "/a"));

    // A policy whose copy in uids would not fit changes nothing either.
    std::string report;
    // One name of 900 KB is below the limit as text but not once its copy repeats it. The size is
    // checked before the directory is created, so not even an empty one is left.
    EXPECT_FALSE(share(std::string(900 * 1024, 'n') + " $owner *\n", &report,
                       mRoot + "/fresh"));
    EXPECT_NE(std::string::npos, report.find("its copy in uids")) << report.substr(0, 300);
    EXPECT_EQ(0u, modeOf(mRoot + "/fresh"));
}

// --- meeting ----------------------------------------------------------------------------

TEST_F(SharedDirectoryTest, AListNamesTheOwnersDirectoriesItMayNotRead) {
    std::string report;
    ASSERT_TRUE(share("svc.*  $owner   $client\n"
                      "open   $owner2  *\n",
                      &report))
            << report;
    if (report.find("no access lists") != std::string::npos) {
        GTEST_SKIP() << mRoot << " is on a file system without access lists: " << report;
    }
    // Kept in a variable because the service has to stay alive for both lists: the one of arcli2,
    // which must not show it, and the one of root, which must.
    Child service = serveOk(mOwner, "svc.default", "real");
    // arsvc1's directory is closed to arcli2, arsvc2's open to everyone.
    const std::vector<std::string> argv = toolCommand("binder-tool", {"list"});
    // The log, opened before the user changes, takes both streams.
    Child stranger = asUser(mStranger, [&]() -> int {
        if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 126;
        // execv takes an array of non-const pointers that ends in a null pointer. The pointers
        // lead into the strings of argv, which live until the program is replaced. The line after
        // execv is reached only if it failed.
        std::vector<char*> raw;
        for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        return 127;
    }, log("stranger-list"));
    EXPECT_EQ(0, stranger.wait(60s));
    const std::string said = fileText(log("stranger-list"));
    EXPECT_NE(std::string::npos,
              said.find("  (not listed: the services of " + who(mOwner) + "; cannot open " +
                        ownerDir(mOwner) + ": Permission denied)"))
            << said;
    // The list names just the directories it could not read, so the one of arsvc2, open to
    // everyone, must not be mentioned. "(none)" must not appear either: not being able to look
    // differs from finding nothing.
    EXPECT_EQ(std::string::npos, said.find(ownerDir(mOtherOwner))) << said;
    EXPECT_EQ(std::string::npos, said.find("(none)")) << said;
    // Root reads every directory and lists the service instead.
    const binder_host::ServiceDirectoryDescription asRoot = binder_host::describeServiceDirectory();
    EXPECT_TRUE(asRoot.unlisted.empty());
    ASSERT_EQ(1u, asRoot.instances.size());
    EXPECT_EQ("svc.default", asRoot.instances[0].name);
}

TEST_F(SharedDirectoryTest, AnAllowedClientCallsTheOwnersServiceAndEachSeesTheOthersIds) {
    // The exact rule is the one that applies to svc.default, so arcli1 gets in by being named
    // there and not through the broader rule for everyone.
    shareOk("svc.default  $owner  $client\n"
            "svc.*        $owner  *\n");
    Child service = serveOk(mOwner, "svc.default", "real");

    // A client of another user, and root.
    const WhoReport fromClient = runAs(
            mClient,
            [&] {
                ndk::SpAIBinder binder(AServiceManager_getService("svc.default"));
                return askWho(binder.get(), true);
            },
            "client");
    // The test process is root and makes this call itself, so both a named client and root are
    // checked against the same running service.
    ndk::SpAIBinder binder(AServiceManager_checkService("svc.default"));
    const WhoReport fromRoot = askWho(binder.get(), true);

    struct Case {
        const char* who;
        const WhoReport& report;
        uid_t uid;
    };
    const Case cases[] = {{"arcli1", fromClient, mClient.uid}, {"root", fromRoot, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        ASSERT_EQ(1, c.report.found);
        ASSERT_EQ(STATUS_OK, c.report.status);
        EXPECT_STREQ("real", c.report.label);
        EXPECT_EQ(service.pid(), c.report.servicePid);
        EXPECT_EQ(static_cast<int32_t>(c.uid), c.report.callingUid);
        // In the callback the client saw the service's process.
        EXPECT_EQ(STATUS_OK, c.report.callbackStatus);
        // The roles are reversed in the callback: the service is now the caller, so the client has
        // to see the owner's uid and the pid of the service's process.
        EXPECT_EQ(static_cast<int32_t>(mOwner.uid), c.report.callbackUid);
        EXPECT_EQ(service.pid(), c.report.callbackPid);
    }
    EXPECT_EQ(getpid(), fromRoot.callingPid);
    EXPECT_GT(fromClient.callingPid, 0);
    EXPECT_NE(getpid(), fromClient.callingPid);
    // Every call the service ran came from one of the two.
    const auto events = eventsOf(binder.get());
    // The service has run three calls by now: one from arcli1, one from root, and the one that
    // asks for the events, which eventsOf leaves out. That leaves one for each user.
    EXPECT_EQ(1u, eventsFrom(events, mClient.uid));
    EXPECT_EQ(1u, eventsFrom(events, 0));
    binder.set(nullptr);

    const ToolRun list = binderTool({"list"}, log("list"));
    EXPECT_EQ(0, list.status) << list.output;
    EXPECT_NE(std::string::npos, list.output.find(mShared + " (shared")) << list.output;
    // Its row: the pid, the owner, and what root may ask the owner's process.
    const size_t row = list.output.find("svc.default ");
    // The space after the name keeps the search from stopping at a longer name that begins the
    // same way. The parts are then looked for in that one row, up to its newline, so a pid or user
    // in another row does not count.
    ASSERT_NE(std::string::npos, row) << list.output;
    const std::string line = list.output.substr(row, list.output.find('\n', row) - row);
    for (const std::string& part :
         {std::string("running"), std::to_string(service.pid()),
          "arsvc1 (uid " + std::to_string(mOwner.uid) + ")", std::string("test.Who")}) {
        EXPECT_NE(std::string::npos, line.find(part)) << part << "\n" << list.output;
    }
}

TEST_F(SharedDirectoryTest, WaitingClientsFindAServiceThatStartsLater) {
    shareOk("svc  $owner  $client\n");
    Pipe gate;
    Pipe out;
    Child waiter = asUser(mClient, [&]() -> int {
        out.closeRead();
        gate.closeRead();
        gate.signal();  // about to wait
        ndk::SpAIBinder binder(AServiceManager_waitForService("svc"));
        const WhoReport report = askWho(binder.get(), false);
        return out.send(&report, sizeof report) ? 0 : 1;
    }, log("waiter"));
    out.closeWrite();
    gate.closeWrite();
    ASSERT_TRUE(gate.waitSignal());
    std::this_thread::sleep_for(100ms);  // let it reach its wait; finding it earlier is fine too
    Child service = serveOk(mOwner, "svc", "late");
    WhoReport report;
    // The limit turns a wait that never ends into a failure of this test. The pid and the calling
    // uid then show that the binder leads to the service that was started after the client had
    // announced its wait.
    ASSERT_TRUE(out.receive(&report, sizeof report, 20s));
    EXPECT_EQ(0, waiter.wait());
    EXPECT_EQ(STATUS_OK, report.status);
    EXPECT_EQ(service.pid(), report.servicePid);
    EXPECT_EQ(static_cast<int32_t>(mClient.uid), report.callingUid);
}

// --- publishing ---------------------------------------------------------------------------

TEST_F(SharedDirectoryTest, OnlyTheOwnerOrRootPublishesANameTheRuleCovers) {
    shareOk("svc.*   $owner  *\n");
    const std::string intruderLog = log("intruder");
    struct Case {
        const char* what;
        bool intruderFirst;
    };
    const Case cases[] = {{"the intruder before the owner", true},
                          {"the intruder after the owner", false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The number goes up right after it is used for the name, so svc.0 goes with the label
        // owner1 and svc.1 with owner2. A fresh name per case keeps the first owner's socket out
        // of the second case.
        const std::string name = "svc." + std::to_string(n++);
        Child owner;
        if (!c.intruderFirst) owner = serveOk(mOwner, name, "owner" + std::to_string(n));
        for (const TestUser* intruder : {&mClient, &mAttacker}) {
            SCOPED_TRACE(intruder->name);
            // The two intruders of both cases use the same label and so the same log. It is
            // emptied first, because the check below expects exactly one line from this attempt.
            std::ofstream(intruderLog, std::ios::trunc).close();
            binder_exception_t result = -1000;
            Child child = serve(*intruder, name, "intruder", &result);
            EXPECT_EQ(EX_SECURITY, result);
            EXPECT_EQ(1, child.wait());
            const std::string said = fileText(intruderLog);
            EXPECT_EQ(1u, lineCount(said)) << said;
            EXPECT_NE(std::string::npos,
                      said.find("cannot publish \"" + name + "\": " + who(*intruder) +
                                " is not its owner: rule \"svc.*\" (line 1 of " + mShared +
                                "/.policy) gives it to " + who(mOwner)))
                    << said;
            // Nor can it place, remove or replace a socket where clients
            // look, by hand.
            Child byHand = asUser(*intruder, [&]() -> int {
                // Tries the two places where a socket could catch clients: the owner's directory
                // and the shared directory itself. Only a refusal for lack of permission counts. A
                // bind that succeeds or fails for another reason, such as a path that is too long,
                // makes the child return 1.
                for (const std::string& path : {ownerDir(mOwner) + "/" + name + ".squat",
                                                mShared + "/" + name}) {
                    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_un address{};
                    address.sun_family = AF_UNIX;
                    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
                    const int rc = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
                    // errno is saved before close, which may change it.
                    const int error = errno;
                    close(fd);
                    if (rc == 0 || error != EACCES) return 1;
                }
                const std::string socket = ownerDir(mOwner) + "/" + name;
                // ENOENT is accepted because in the first case the owner has not published yet and
                // there is nothing to unlink. Once the socket exists, the attempt has to fail with
                // EACCES.
                if (unlink(socket.c_str()) == 0 || (errno != EACCES && errno != ENOENT)) return 2;
                return 0;
            });
            EXPECT_EQ(0, byHand.wait());
        }
        if (c.intruderFirst) owner = serveOk(mOwner, name, "owner" + std::to_string(n));
        ndk::SpAIBinder binder(AServiceManager_checkService(name.c_str()));
        const WhoReport report = askWho(binder.get(), false);
        EXPECT_EQ(STATUS_OK, report.status);
        EXPECT_EQ(owner.pid(), report.servicePid);
    }

    // Root may publish a covered name: its files go to the owner.
    Pipe ready;
    Child rootService([&]() -> int {
        ready.closeRead();
        ndk::SpAIBinder binder = makeWho("root's");
        // One process publishes both names, and the results are sent in the same order in which
        // the parent reads them: the covered name first, then the one without a rule.
        ready.sendInt(AServiceManager_addService(binder.get(), "svc.root"));
        ready.sendInt(AServiceManager_addService(binder.get(), "elsewhere"));
        ABinderProcess_joinThreadPool();
        return 2;
    });
    ready.closeWrite();
    int32_t covered = -1000, uncovered = -1000;
    ASSERT_TRUE(ready.receiveInt(&covered));
    ASSERT_TRUE(ready.receiveInt(&uncovered));
    EXPECT_EQ(EX_NONE, covered);
    EXPECT_EQ(EX_SECURITY, uncovered);  // no rule covers it: not even root
    // Both the socket and its lock file are handed over to arsvc1. Files that stayed root's could
    // get in the way when the owner later publishes the same name itself.
    EXPECT_EQ(mOwner.uid, ownerOf(ownerDir(mOwner) + "/svc.root"));
    EXPECT_EQ(mOwner.uid, ownerOf(ownerDir(mOwner) + "/.svc.root.lock"));
    EXPECT_FALSE(std::filesystem::exists(mShared + "/elsewhere"));
    ndk::SpAIBinder binder(AServiceManager_checkService("svc.root"));
    EXPECT_EQ(rootService.pid(), askWho(binder.get(), false).servicePid);
}

TEST_F(SharedDirectoryTest, AServiceThatDiedIsReplacedAndStaleSocketsBlockNoOtherUser) {
    // What lies in the way of the second service: a dead socket of the owner, a dead one that root
    // left in the owner's directory, or the live socket of an owner who has lost the name.
    enum class Dead { kOwners, kRoots, kOldOwners };
    struct Case {
        const char* what;
        Dead dead;
    };
    const Case cases[] = {
            {"the owner's service died; the owner starts again", Dead::kOwners},
            {"root's service died; the owner starts", Dead::kRoots},
            {"a new policy gives the name to another owner, the old one's service lives on",
             Dead::kOldOwners},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "svc." + std::to_string(n++);
        shareOk("svc.*  $owner  *\n");
        Child first;
        if (c.dead == Dead::kRoots) {
            Pipe ready;
            first = Child([&]() -> int {
                ready.closeRead();
                ndk::SpAIBinder binder = makeWho("first");
                ready.sendInt(AServiceManager_addService(binder.get(), name.c_str()));
                ABinderProcess_joinThreadPool();
                return 2;
            });
            ready.closeWrite();
            int32_t result = -1000;
            ASSERT_TRUE(ready.receiveInt(&result));
            ASSERT_EQ(EX_NONE, result);
        } else {
            first = serveOk(mOwner, name, "first");
        }
        if (c.dead != Dead::kOldOwners) first.kill();
        // A killed process does not unlink its socket, so the file is still there. Without this
        // check the test could pass with nothing in the way of the next service.
        ASSERT_TRUE(S_ISSOCK(modeOf(ownerDir(mOwner) + "/" + name)));

        // When the owner changes, the new one publishes in its own uid directory, so the old
        // socket does not block it even though its service still runs. In the other two cases the
        // new service has to replace the file at the same path.
        const TestUser& next = c.dead == Dead::kOldOwners ? mOtherOwner : mOwner;
        if (c.dead == Dead::kOldOwners) {
            shareOk("svc.*  $owner2  *\n");
            binder_exception_t result = -1000;
            // Uses a new name, so the refusal can only come from the policy and not from a socket
            // that already exists.
            Child old = serve(mOwner, name + "x", "old-owner", &result);
            EXPECT_EQ(EX_SECURITY, result);  // arsvc1 owns nothing any more
        }
        Child second = serveOk(next, name, "second");
        ndk::SpAIBinder binder(AServiceManager_checkService(name.c_str()));
        const WhoReport report = askWho(binder.get(), false);
        EXPECT_EQ(STATUS_OK, report.status);
        // The label and the pid have to be those of the second service. In the last case the first
        // one still answers on its old socket, so a lookup that went to the old directory would be
        // noticed here.
        EXPECT_STREQ("second", report.label);
        EXPECT_EQ(second.pid(), report.servicePid);
    }
}

TEST_F(SharedDirectoryTest, AClientReachesNothingButTheOwnersService) {
    // An impostor of arnobody1 listens on a socket that root (standing for
    // any lapse of the directories' guard) puts where the client looks.
    struct Case {
        const char* what;
        bool shared;
    };
    const Case cases[] = {{"a shared directory", true}, {"the client's own directory", false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string where;
        if (c.shared) {
            shareOk("svc  $owner  $client\n");
            where = ownerDir(mOwner);
        } else {
            where = mRoot + "/own";
            ASSERT_EQ(0, mkdir(where.c_str(), 0700));
            ASSERT_EQ(0, chown(where.c_str(), mClient.uid, mClient.gid));
            setenv("BINDER_SOCKET_DIR", where.c_str(), 1);
        }
        // arnobody1 can bind only in a directory of its own, so the socket is made here, and root
        // moves it later to the place where the client looks.
        const std::string impostorDir = mRoot + "/impostor" + std::to_string(n);
        ASSERT_EQ(0, mkdir(impostorDir.c_str(), 0755));
        ASSERT_EQ(0, chown(impostorDir.c_str(), mAttacker.uid, mAttacker.gid));
        // `ready` and `bytes` run from the impostor to the test and `stop` runs the other way.
        // Each process closes the ends it does not use.
        Pipe ready, bytes, stop;
        Child impostor = asUser(mAttacker, [&]() -> int {
            ready.closeRead();
            bytes.closeRead();
            stop.closeWrite();
            const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string path = impostorDir + "/svc";
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            // Connecting to a Unix socket needs write permission on it, so mode 0666 makes sure
            // that the client is not kept out by the file's mode. The signal comes after listen,
            // so a client that connects after it finds the socket ready.
            if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                chmod(path.c_str(), 0666) != 0 || listen(listener, 8) != 0) {
                return 1;
            }
            ready.signal();
            // Counts the connections and the bytes they brought until told
            // (and the connections are all taken).
            int32_t connections = 0, received = 0;
            for (;;) {
                pollfd p[2] = {{listener, POLLIN, 0}, {stop.readFd(), POLLIN, 0}};
                // A connection is handled before a stop: the loop ends only when none is pending,
                // so those still in the queue are counted even if the signal has already arrived.
                // 20 seconds without either also end it.
                if (poll(p, 2, 20000) <= 0 || p[0].revents == 0) break;
                const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) break;
                ++connections;
                char buffer[256];
                pollfd q{fd, POLLIN, 0};
                // Reads until the client closes its end or nothing comes for 20 seconds, so bytes
                // that arrive late are counted too.
                while (poll(&q, 1, 20000) == 1) {
                    const ssize_t got = read(fd, buffer, sizeof buffer);
                    if (got <= 0) break;
                    received += static_cast<int32_t>(got);
                }
                close(fd);
            }
            bytes.sendInt(connections);
            bytes.sendInt(received);
            return 0;
        });
        ready.closeWrite();
        bytes.closeWrite();
        stop.closeRead();
        ASSERT_TRUE(ready.waitSignal());
        // The rename moves the socket file with its owner and mode, and the listener goes on
        // accepting, since a connection follows the file and not the name it was bound to.
        ASSERT_EQ(0, rename((impostorDir + "/svc").c_str(), (where + "/svc").c_str()));

        const std::string logName = "fooled" + std::to_string(n++);
        const WhoReport report = runAs(
                mClient,
                [] {
                    ndk::SpAIBinder binder(AServiceManager_checkService("svc"));
                    WhoReport report = askWho(binder.get(), false);
                    report.declared = AServiceManager_isDeclared("svc");
                    return report;
                },
                logName);
        EXPECT_EQ(0, report.found);
        EXPECT_EQ(0, report.declared);
        // Sent once the client has ended, so no connection can come after the count.
        stop.signal();
        int32_t connections = -1, received = -1;
        ASSERT_TRUE(bytes.receiveInt(&connections, 20s));
        ASSERT_TRUE(bytes.receiveInt(&received, 20s));
        // checkService makes one connection and isDeclared the other. No bytes were received, so
        // the client learned who listens from the kernel's credentials for the socket and sent
        // nothing first. The log has a single line, so the second refusal is not reported again.
        EXPECT_EQ(2, connections);  // each time it connected, saw who listens, and left
        EXPECT_EQ(0, received);
        const std::string said = fileText(log(logName));
        EXPECT_EQ(1u, lineCount(said)) << said;
        EXPECT_NE(std::string::npos,
                  said.find("refusing the service at " + where + "/svc: it runs as " + who(mAttacker)))
                << said;
        // Undoes the change made by the case with the client's own directory, so that the test
        // process looks in the shared directory again.
        setenv("BINDER_SOCKET_DIR", mShared.c_str(), 1);
    }
}

// --- refusing clients -----------------------------------------------------------------------

TEST_F(SharedDirectoryTest, AClientTheRuleDoesNotAllowGetsNoBinderAtOnce) {
    shareOk("svc  $owner  $client\n");
    Child service = serveOk(mOwner, "svc", "real");
    // Holds the four lookups as 0 or 1. The parent starts with -1 in each field, so a child that
    // sent nothing does not look like one that was refused.
    struct Result {
        int32_t check, get, wait, declared;
    };
    Pipe out;
    Child stranger = asUser(mStranger, [&]() -> int {
        out.closeRead();
        Result r{};
        r.check = AServiceManager_checkService("svc") != nullptr;
        r.get = AServiceManager_getService("svc") != nullptr;
        // Waiting cannot help a client that the rule does not allow, so the call has to return
        // null at once although the service is running. The limit on receive below is what catches
        // one that blocks.
        r.wait = AServiceManager_waitForService("svc") != nullptr;
        r.declared = AServiceManager_isDeclared("svc");
        return out.send(&r, sizeof r) ? 0 : 1;
    }, log("stranger"));
    out.closeWrite();
    Result r{-1, -1, -1, -1};
    ASSERT_TRUE(out.receive(&r, sizeof r, 20s));  // waitForService did not wait for ever
    EXPECT_EQ(0, stranger.wait());
    EXPECT_EQ(0, r.check);
    EXPECT_EQ(0, r.get);
    EXPECT_EQ(0, r.wait);
    EXPECT_EQ(0, r.declared);
    const std::string said = fileText(log("stranger"));
    // Four lookups by one process give one line: the reason is said once and not for each attempt.
    EXPECT_EQ(1u, lineCount(said)) << said;
    EXPECT_NE(std::string::npos,
              said.find(who(mStranger) + " may not call \"svc\": rule \"svc\" (line 1 of " + mShared +
                        "/.policy) allows only its owner " + who(mOwner) + ", root and " +
                        who(mClient)))
            << said;

    // The service ran nothing from it (it did not even connect).
    ndk::SpAIBinder binder(AServiceManager_checkService("svc"));
    EXPECT_EQ(0u, eventsFrom(eventsOf(binder.get()), mStranger.uid));
}

TEST_F(SharedDirectoryTest, TheServiceChecksEveryClientItselfDumpAndShellCommandIncluded) {
    shareOk("svc  $owner  $client\n");
    Child service = serveOk(mOwner, "svc", "real");
    // A second shared directory whose policy lets arcli2 in, with a link to
    // the same socket: arcli2's own checks pass there, so only the
    // service's check stands between it and the service.
    const std::string mirror = mRoot + "/mirror";
    shareOk("svc  $owner  $client,$stranger\n", mirror);
    // A hard link gives the same socket a second name, so connecting through the mirror reaches
    // the running service. A symlink or a second service would not test the same thing: the
    // service must be one that knows only its own policy.
    ASSERT_EQ(0, link((ownerDir(mOwner) + "/svc").c_str(), (ownerDir(mOwner, mirror) + "/svc").c_str()));

    struct Outcome {
        int32_t found, call, dump, shell;
    };
    auto tryAll = [&](const TestUser& user, const std::string& dir, const std::string& logName) {
        Pipe out;
        Child child = asUser(user, [&]() -> int {
            out.closeRead();
            // Changes the environment of this child alone, so each user looks through the
            // directory it is given while the test process stays with mShared.
            setenv("BINDER_SOCKET_DIR", dir.c_str(), 1);
            Outcome o{};
            ndk::SpAIBinder binder(AServiceManager_checkService("svc"));
            o.found = binder.get() != nullptr;
            if (binder.get() != nullptr) {
                o.call = askWho(binder.get(), false).status;
                const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
                // All three ways into the service are tried on the same binder: a transaction, a
                // dump and a shell command. The calls do not depend on each other's success, so
                // each status is recorded.
                o.dump = AIBinder_dump(binder.get(), devnull, nullptr, 0);
                const char* argv[] = {"status"};
                o.shell = binder_host::shellCommand(binder.get(), devnull, devnull, devnull, argv, 1);
                close(devnull);
            }
            return out.send(&o, sizeof o) ? 0 : 1;
        }, log(logName));
        out.closeWrite();
        Outcome o{-1, -1, -1, -1};
        EXPECT_TRUE(out.receive(&o, sizeof o, 30s));
        EXPECT_EQ(0, child.wait());
        return o;
    };
    const Outcome allowed = tryAll(mClient, mShared, "allowed");
    const Outcome refused = tryAll(mStranger, mirror, "refused");

    EXPECT_EQ(1, allowed.found);
    EXPECT_EQ(STATUS_OK, allowed.call);
    EXPECT_EQ(STATUS_OK, allowed.dump);
    EXPECT_EQ(STATUS_OK, allowed.shell);
    // The service closed the connection before reading a byte: whatever the
    // client holds, every call fails and none of them ran.
    if (refused.found == 1) {
        EXPECT_NE(STATUS_OK, refused.call);
        EXPECT_NE(STATUS_OK, refused.dump);
        EXPECT_NE(STATUS_OK, refused.shell);
    }

    ndk::SpAIBinder binder(AServiceManager_checkService("svc"));
    const auto events = eventsOf(binder.get());
    EXPECT_EQ(0u, eventsFrom(events, mStranger.uid));
    const auto fromClient = [&](int32_t kind) {
        return std::count(events.begin(), events.end(),
                          std::make_pair(kind, static_cast<int32_t>(mClient.uid)));
    };
    EXPECT_EQ(1, fromClient(kDump));
    EXPECT_EQ(1, fromClient(kShellCommand));
    const std::string said = fileText(log("real"));
    // Once for the whole visit of arcli2. The message has to name the policy in mShared and not
    // the one in the mirror: the service judges by the directory it was published in, however the
    // client found its socket.
    EXPECT_EQ(1u, countOf(said, "refusing a client")) << said;
    EXPECT_NE(std::string::npos,
              said.find("refusing a client of \"svc\" (pid ")) << said;
    EXPECT_NE(std::string::npos,
              said.find("): " + who(mStranger) + " may not call \"svc\": rule \"svc\" (line 1 of " +
                        mShared + "/.policy)"))
            << said;
}

TEST_F(SharedDirectoryTest, ARunningServiceTakesTheNewPolicyForItsNextClients) {
    shareOk("svc  $owner  $client\n");
    Child service = serveOk(mOwner, "svc", "real");
    auto callAs = [&](const TestUser& user, const char* logName) {
        return runAs(
                user,
                [] {
                    ndk::SpAIBinder binder(AServiceManager_checkService("svc"));
                    return askWho(binder.get(), false);
                },
                logName);
    };
    // The first call shows that the old policy keeps arcli2 out, so the success after the change
    // can only be due to the new one. The service is not restarted in between. The last call shows
    // that arcli1 lost its access as well.
    EXPECT_EQ(0, callAs(mStranger, "before").found);
    shareOk("svc  $owner  $stranger\n");
    const WhoReport now = callAs(mStranger, "after");
    EXPECT_EQ(STATUS_OK, now.status);
    EXPECT_EQ(static_cast<int32_t>(mStranger.uid), now.callingUid);
    EXPECT_EQ(0, callAs(mClient, "dropped").found);
}

// A client that keeps its connection: it looks the service up once, then
// makes one call on that binder per signal on `go` and sends each status on
// `out`, until `go` closes (or it is killed).
Child holdConnection(const TestUser& user, Pipe& go, Pipe& out, const std::string& logFile) {
    Child child = asUser(
            user,
            [&go, &out]() -> int {
                go.closeWrite();
                out.closeRead();
                // The one lookup of this client. A lookup made again for each signal would open
                // new connections and hide whether the old one was closed.
                ndk::SpAIBinder binder(AServiceManager_checkService("svc"));
                while (go.waitSignal(60s)) {
                    if (!out.sendInt(askWho(binder.get(), false).status)) return 1;
                }
                return 0;
            },
            logFile);
    // Closed in the parent after the child has been started, so that each pipe has one reader and
    // one writer left. The child's loop can then end when the test closes `go`.
    go.closeRead();
    out.closeWrite();
    return child;
}

// One call of a holding client: its status, or 1 when it sent none.
int32_t callOnHeld(Pipe& go, Pipe& out) {
    // Binder statuses are zero or negative, so 1 cannot be mistaken for one. A client that has
    // died gives 1 and so fails a check for STATUS_DEAD_OBJECT as well as one for STATUS_OK.
    int32_t status = 1;
    if (!go.signal() || !out.receiveInt(&status, 30s)) return 1;
    return status;
}

TEST_F(SharedDirectoryTest, ANewPolicyClosesTheConnectionsOfTheClientsItNoLongerAllows) {
    shareOk("svc  $owner  $client,$stranger\n");
    Child service = serveOk(mOwner, "svc", "real");
    Pipe revokedGo, revokedOut, keptGo, keptOut;
    Child revoked = holdConnection(mClient, revokedGo, revokedOut, log("revoked"));
    Child kept = holdConnection(mStranger, keptGo, keptOut, log("kept"));
    // A successful call on both proves that each connection is open before the policy changes.
    // Without it the later failure could come from a client that never got in.
    ASSERT_EQ(STATUS_OK, callOnHeld(revokedGo, revokedOut));
    ASSERT_EQ(STATUS_OK, callOnHeld(keptGo, keptOut));

    shareOk("svc  $owner  $stranger\n");
    // Closed by the service: the calls on the open connection fail from
    // then on (the connection is closed soon after the new policy is in
    // place; the bound here is only for a loaded machine).
    int32_t last = STATUS_OK;
    // The service closes the connection some time after share has returned, so calls are repeated
    // until one fails. The last status is kept, because it has to be that of a dead object and not
    // just any error.
    EXPECT_TRUE(eventually(
            [&] {
                last = callOnHeld(revokedGo, revokedOut);
                return last != STATUS_OK;
            },
            20s));
    EXPECT_EQ(STATUS_DEAD_OBJECT, last);
    // A second call fails in the same way, so the held binder does not connect again behind the
    // client's back.
    EXPECT_EQ(STATUS_DEAD_OBJECT, callOnHeld(revokedGo, revokedOut));
    // A client the new policy still allows keeps its connection.
    EXPECT_EQ(STATUS_OK, callOnHeld(keptGo, keptOut));

    const pid_t revokedPid = revoked.pid();
    revoked.kill();
    kept.kill();
    const std::string said = fileText(log("real"));
    // The log names the connection by the client's pid, so this also checks that the right one was
    // closed, and that it happened once.
    EXPECT_EQ(1u, countOf(said, "closing connection with pid " + std::to_string(revokedPid)))
            << said;
    EXPECT_EQ(1u, countOf(said, "the policy in force no longer allows it: " + who(mClient) +
                                        " may not call \"svc\""))
            << said;
}

// --- renaming races ---------------------------------------------------------------------

// While a client looks its service up again and again, a user who may write
// the parent of its socket directory swaps a directory of its own, holding
// a fake service of the same name, in and out. The client must never reach
// the fake one.
TEST_F(SharedDirectoryTest, SwappingDirectoriesNeverSendsAClientToAnotherUsersService) {
    struct Case {
        const char* what;
        bool shared;
    };
    const Case cases[] = {{"a per-user socket directory", false}, {"a shared directory", true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The parent belongs to the attacker, given to it once the socket
        // directory is in place (share refuses a parent that another user
        // may change; a parent can change hands later).
        const std::string parent = mRoot + "/race" + std::to_string(n++);
        ASSERT_EQ(0, mkdir(parent.c_str(), 0755));
        const std::string real = parent + "/sockets";
        const std::string fake = parent + "/fake";
        Child service;
        if (c.shared) {
            shareOk("svc  $owner  $client\n", real);
            setenv("BINDER_SOCKET_DIR", real.c_str(), 1);
            service = serveOk(mOwner, "svc", "real");
        } else {
            // Without a policy the directory belongs to the client's own user, and so does the
            // real service. A service of any other user is then an impostor for that client.
            ASSERT_EQ(0, mkdir(real.c_str(), 0700));
            ASSERT_EQ(0, chown(real.c_str(), mClient.uid, mClient.gid));
            setenv("BINDER_SOCKET_DIR", real.c_str(), 1);
            service = serveOk(mClient, "svc", "real");
        }
        ASSERT_EQ(0, chown(parent.c_str(), mAttacker.uid, mAttacker.gid));
        // The fake lies where the client would look inside the swapped-in
        // directory, open to everyone.
        const std::string fakeSockets = c.shared ? fake + "/uid-" + std::to_string(mOwner.uid) : fake;
        // The child started below inherits these two settings: it publishes inside `fake`, in the
        // layout that the case needs, with a socket that anyone may connect to. They are set back
        // once it has answered, before the client and the racer are started.
        setenv("BINDER_SOCKET_DIR", fakeSockets.c_str(), 1);
        setenv("BINDER_SOCKET_MODE", "0666", 1);
        Pipe fakeReady;
        Child fakeService = asUser(mAttacker, [&]() -> int {
            fakeReady.closeRead();
            ndk::SpAIBinder binder = makeWho("fake");
            const binder_exception_t published = AServiceManager_addService(binder.get(), "svc");
            if (published == EX_NONE) {
                // Nothing has created these directories before addService, so their modes can be
                // opened to the client only after it. Otherwise the client could be stopped by the
                // modes, and the test would prove nothing about its check of who listens.
                chmod(fake.c_str(), 0755);
                chmod(fakeSockets.c_str(), 0755);
            }
            fakeReady.sendInt(published);
            ABinderProcess_joinThreadPool();
            return 2;
        }, log("fake"));
        fakeReady.closeWrite();
        int32_t published = -1000;
        ASSERT_TRUE(fakeReady.receiveInt(&published));
        ASSERT_EQ(EX_NONE, published);
        unsetenv("BINDER_SOCKET_MODE");
        setenv("BINDER_SOCKET_DIR", real.c_str(), 1);

        Pipe stop;
        Child racer = asUser(mAttacker, [&]() -> int {
            stop.closeWrite();
            const std::string aside = parent + "/aside";
            pollfd p{stop.readFd(), POLLIN, 0};
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            // Each round moves the real directory aside, puts the fake one in its place, and
            // undoes both in reverse order. The real path thus leads to the real directory, to
            // nothing, to the fake, to nothing, and back. arnobody1 owns the parent, which is
            // enough to rename what is in it. The stop is looked at only between rounds, so the
            // loop ends with the real directory in place.
            while (poll(&p, 1, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
                rename(real.c_str(), aside.c_str());
                rename(fake.c_str(), real.c_str());
                rename(real.c_str(), fake.c_str());
                rename(aside.c_str(), real.c_str());
            }
            return 0;
        });
        stop.closeRead();

        struct Counts {
            int32_t real, fake, none;
        };
        Pipe out;
        Child client = asUser(mClient, [&]() -> int {
            out.closeRead();
            Counts counts{};
            const auto deadline = std::chrono::steady_clock::now() + 3s;
            // Ends after 3 seconds or 200 answers from the real service, whichever comes first.
            // Lookups that find nothing count separately and have no limit, as they are expected
            // while the path is missing or the fake is refused.
            while (std::chrono::steady_clock::now() < deadline && counts.real < 200) {
                ndk::SpAIBinder binder(AServiceManager_checkService("svc"));
                const WhoReport report = askWho(binder.get(), false);
                if (report.status != STATUS_OK) {
                    ++counts.none;
                } else if (std::string(report.label) == "fake") {
                    ++counts.fake;
                } else {
                    ++counts.real;
                }
            }
            return out.send(&counts, sizeof counts) ? 0 : 1;
        }, log("racing-client"));
        out.closeWrite();
        Counts counts{-1, -1, -1};
        ASSERT_TRUE(out.receive(&counts, sizeof counts, 30s));
        EXPECT_EQ(0, client.wait());
        stop.signal();
        EXPECT_EQ(0, racer.wait());

        // Not one answer may come from the fake. At least one has to come from the real service,
        // since a client that found nothing at all would pass the first check without having been
        // tested.
        EXPECT_EQ(0, counts.fake) << counts.real << " real, " << counts.none << " found nothing";
        EXPECT_GT(counts.real, 0) << counts.none << " found nothing";
    }
}

// --- shares of one uid ---------------------------------------------------------------

// In a shared directory the clients of one uid hold at most their share of
// the service's connections and of those connections' sockets; the owner
// and root get in even when the process is at its connection limit.
TEST_F(SharedDirectoryTest, OneUidHoldsAtMostItsShareAndTheOwnerAndRootAlwaysGetIn) {
    shareOk("svc  $owner  *\n");
    Pipe ready;
    Child service = asUser(
            mOwner,
            [&ready]() -> int {
                ready.closeRead();
                // Small limits keep the numbers easy to reach: 6 connections in all, 3 for one
                // uid, and 6 sockets for one uid. They are set in the child, so they hold for the
                // service alone, and read again so that they apply before it publishes.
                setenv("BINDER_MAX_CONNECTIONS", "6", 1);
                setenv("BINDER_MAX_CONNECTIONS_PER_UID", "3", 1);
                setenv("BINDER_MAX_SOCKETS_PER_UID", "6", 1);
                binder_host::rereadLimitsForTesting();
                ndk::SpAIBinder binder = makeWho("shares");
                ready.sendInt(AServiceManager_addService(binder.get(), "svc"));
                ABinderProcess_joinThreadPool();
                return 2;
            },
            log("service"));
    ready.closeWrite();
    int32_t published = -1000;
    ASSERT_TRUE(ready.receiveInt(&published));
    ASSERT_EQ(EX_NONE, published);
    const std::string path = ownerDir(mOwner) + "/" + binder_host::socketFileName("svc");

    // Connections held by children of `user`, one each; whether each got
    // in: a raw connection that the service keeps open (a ping answers).
    auto holdConnection = [&](const TestUser& user, Pipe& result) {
        return asUser(user, [&result, path]() -> int {
            RawPeer peer(path);
            RawSocket call = peer.openCallSocket();
            // A ping that is answered shows that the service took the connection in. Connecting
            // alone shows less, as the kernel can complete it before the service has decided.
            bool in = call.valid() &&
                      call.send(wireMessage(wireTransaction(0, binder_host::kPingTransaction)));
            binder_host::MessageHeader reply;
            std::vector<uint8_t> payload;
            in = in && call.receiveMessage(&reply, &payload, 10s) && reply.status == STATUS_OK;
            result.sendInt(in ? 1 : 0);
            // The child stays alive and does nothing, which keeps its connection open and counted.
            // It ends when it is killed from outside.
            for (;;) pause();
        });
    };
    auto heldBy = [&](const TestUser& user, int count, std::vector<Child>* held) {
        int in = 0;
        for (int i = 0; i < count; ++i) {
            Pipe result;
            // The child is kept in `held`, so its connection outlasts this call. Its result is
            // received before the next child is started, so the connections are decided one at a
            // time and the number that gets in does not depend on timing.
            held->push_back(holdConnection(user, result));
            int32_t got = -1;
            EXPECT_TRUE(result.receiveInt(&got, 20s));
            in += got;
        }
        return in;
    };
    // The holders add up as the test goes on: arcli1 has 3 of its 4 attempts in, and arcli2 adds
    // 3, which makes 6, the limit of the process. arnobody1 then holds none and is still refused,
    // while arsvc1 gets a seventh connection and root one more.
    std::vector<Child> held;
    // One uid gets its share of connections, the next is refused.
    EXPECT_EQ(3, heldBy(mClient, 4, &held));
    // A connection whose call sockets pass its uid's share of sockets is
    // closed; the uid's other connections stay.
    Child offering = asUser(mStranger, [path]() -> int {
        RawPeer peer(path);
        std::vector<RawSocket> calls;
        // Eight sockets are more than the 6 that one uid may have. They are kept in the vector so
        // that they all stay open at the same time; closed one after another they might not reach
        // the limit.
        for (int i = 0; i < 8; ++i) calls.push_back(peer.openCallSocket());
        return peer.primary.closedByPeer(10s) ? 0 : 1;
    });
    // Waited for before arcli2 opens connections again below. By then the offering connection is
    // gone, so it takes nothing from the three that the same uid is about to open.
    EXPECT_EQ(0, offering.wait());
    // Another uid fills the process's limit; a third uid is refused there.
    EXPECT_EQ(3, heldBy(mStranger, 3, &held));
    EXPECT_EQ(0, heldBy(mAttacker, 1, &held));
    // The owner and root get in all the same.
    EXPECT_EQ(1, heldBy(mOwner, 1, &held));
    ndk::SpAIBinder binder(AServiceManager_checkService("svc"));
    ASSERT_NE(nullptr, binder.get());
    EXPECT_EQ(STATUS_OK, AIBinder_ping(binder.get()));
    // Both refusals have to name the setting that caused them, so whoever runs the service can
    // tell from the log which limit was reached.
    const std::string text = fileText(log("service"));
    EXPECT_NE(std::string::npos, text.find("BINDER_MAX_CONNECTIONS_PER_UID")) << text;
    EXPECT_NE(std::string::npos, text.find("BINDER_MAX_SOCKETS_PER_UID")) << text;
}

}  // namespace
