// The service manager across real processes: names and the socket
// directory, publishing (a live service is never stolen, a stale socket is
// replaced), finding (one binder per live service, null at once when absent)
// and waiting (a waiter started before the service sleeps until it appears).
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <android/binder_parcel_utils.h>
#include <binder_host/service_directory.h>

#include "transport_test_util.h"

namespace {

using namespace ttest;

// --- a service that tells who it is ----------------------------------------------

constexpr transaction_code_t kIdentify = FIRST_CALL_TRANSACTION;

// User data of a test binder. The name is the one given to makeNamed, so a reply shows which
// object answered, not just that some service did.
struct Named {
    std::string name;
};

// The args pointer handed to AIBinder_new becomes the user data unchanged, so the binder takes
// over the Named that makeNamed allocates; onDestroy deletes it when the binder object goes away.
void* onCreate(void* args) { return args; }
void onDestroy(void* userData) { delete static_cast<Named*>(userData); }
// Replies with the name and then the pid, the order in which identify() reads them back. The pid
// is taken while the call is served, so it names the process that hosts the object and not the
// caller.
binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel*,
                           AParcel* out) {
    if (code != kIdentify) return STATUS_UNKNOWN_TRANSACTION;
    const auto* named = static_cast<Named*>(AIBinder_getUserData(binder));
    binder_status_t status = ndk::AParcel_writeString(out, named->name);
    if (status != STATUS_OK) return status;
    return AParcel_writeInt32(out, getpid());
}

// The static is initialized once, on first use, and every later call returns the same pointer.
// Hosting a binder in makeNamed and calling one in identify() must agree on this class, since a
// transaction can only be prepared on a binder that has a class associated.
const AIBinder_Class* namedClass() {
    static const AIBinder_Class* clazz =
            AIBinder_Class_define("test.Named", onCreate, onDestroy, onTransact);
    return clazz;
}

// AIBinder_new returns a binder that already carries one strong reference, which SpAIBinder adopts
// and drops at the end of its life.
ndk::SpAIBinder makeNamed(const std::string& name) {
    return ndk::SpAIBinder(AIBinder_new(namedClass(), new Named{name}));
}

// The defaults describe a failed call: a status that is not STATUS_OK and a pid of -1, which no
// child process can have. Tests can therefore compare just the pid and still fail when the binder
// was null or the call did not go through.
struct Identity {
    binder_status_t status = STATUS_UNKNOWN_ERROR;
    std::string name;
    int32_t pid = -1;
};

// Makes one kIdentify call and returns whatever was learned up to the first failure. A null binder
// is accepted and yields the default Identity, so the result of checkService can be passed in
// directly.
Identity identify(AIBinder* binder) {
    Identity id;
    if (binder == nullptr) return id;
    // A binder obtained by name has no class in this process yet, and prepareTransaction needs
    // one. The call is harmless when the same class is already associated.
    AIBinder_associateClass(binder, namedClass());
    ndk::ScopedAParcel in;
    id.status = AIBinder_prepareTransaction(binder, in.getR());
    if (id.status != STATUS_OK) return id;
    // AIBinder_transact takes ownership of the input parcel whether or not it succeeds, so the
    // scoped holder must give it up first or it would be deleted twice.
    AParcel* raw = in.release();
    ndk::ScopedAParcel out;
    id.status = AIBinder_transact(binder, kIdentify, &raw, out.getR(), 0);
    if (id.status != STATUS_OK) return id;
    id.status = ndk::AParcel_readString(out.get(), &id.name);
    if (id.status == STATUS_OK) id.status = AParcel_readInt32(out.get(), &id.pid);
    return id;
}

// Publishes makeNamed(name) in a child; *result is the child's addService
// result.
Child publish(const std::string& name, binder_exception_t* result) {
    Pipe ready;
    Child child = publishInChild(name, [name] { return makeNamed(name); }, ready);
    // Drops the parent's own write end. A pipe reports its end only after every writer has closed,
    // so with this one left open a child that died before reporting would leave the read below
    // blocked.
    ready.closeWrite();
    // Here and in the tests below, -1000 means that no answer came. It differs from the exception
    // codes the tests expect, so a silent child cannot pass for a result.
    int32_t got = -1000;
    *result = ready.receiveInt(&got) ? got : -1000;
    return child;
}

// A child that publishes makeNamed(name) only when open() tells it to.
struct LateService {
    // The child process exists as soon as this returns but holds back its addService until open()
    // signals the gate. Each pipe runs one way, so the parent closes the ends it does not use: it
    // reads from ready and writes to gate.
    explicit LateService(const std::string& name)
        : child(publishInChild(name, [name] { return makeNamed(name); }, ready, &gate)) {
        ready.closeWrite();
        gate.closeRead();
    }
    // Releases the child and then blocks until it reports its addService result, so on EX_NONE the
    // service is already published when this returns. Gives -1000 if either pipe fails.
    binder_exception_t open() {
        int32_t result = -1000;
        if (!gate.signal() || !ready.receiveInt(&result)) return -1000;
        return result;
    }
    pid_t pid() const { return child.pid(); }

    // The pipes must be declared before child: members are initialized in declaration order, and
    // the constructor hands both pipes to publishInChild while it initializes child.
    Pipe ready;
    Pipe gate;
    Child child;
};

// Publishes and waits for the result.
Child publishOk(const std::string& name) {
    binder_exception_t result = -1000;
    Child child = publish(name, &result);
    EXPECT_EQ(EX_NONE, result) << name;
    return child;
}

// Uses lstat, so a symlink is reported as a link and not as what it points to. A missing path
// gives 0, for which S_ISDIR, S_ISSOCK and S_ISREG are all false, so callers need no separate
// existence check.
mode_t modeOf(const std::string& path) {
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

// Runs `fn` on a thread of its own, giving up after `limit`; a thread that
// did not finish is left behind (and the fixture reports it).
template <class Result>
bool callWithin(const std::function<Result()>& fn, Result* out, std::chrono::milliseconds limit) {
    // Held by shared_ptr and captured by value, because a thread that overruns the limit is
    // detached and may still write here after callWithin has returned.
    struct Shared {
        std::atomic<bool> done{false};
        Result value{};
    };
    auto shared = std::make_shared<Shared>();
    std::thread thread([shared, fn] {
        // The value is stored before done is set, so whoever sees done as true also sees the
        // finished value.
        shared->value = fn();
        shared->done = true;
    });
    if (!eventually([&] { return shared->done.load(); }, limit)) {
        // A std::thread destroyed while still joinable ends the whole process, so the late thread
        // has to be detached before returning. *out is left untouched in that case.
        thread.detach();
        return false;
    }
    thread.join();
    *out = shared->value;
    return true;
}

class ServiceManagerTest : public ProcessTest {};

// --- names ---------------------------------------------------------------------------

TEST(SocketFileNames, EveryNameBecomesOneFileInsideTheDirectory) {
    // Pins the encoding byte by byte. A dot is escaped only in first place, so ".." becomes "%2E."
    // while "a.b_c-d" stays as it is. The percent sign is escaped too, which keeps the name "%2F"
    // ("%252F") apart from the name "/" ("%2F"). Bytes outside ASCII are escaped one at a time, so
    // a two-byte character gives two escapes.
    struct Case {
        const char* instance;
        const char* file;
    };
    const Case cases[] = {
            {"default", "default"},
            {"vendor.tavix.hardware.audioremote.IAudioRemoteConnect/default",
             "vendor.tavix.hardware.audioremote.IAudioRemoteConnect%2Fdefault"},
            {".", "%2E"},
            {"..", "%2E."},
            {"/", "%2F"},
            {"../../etc/passwd", "%2E.%2F..%2Fetc%2Fpasswd"},
            {"a/../b", "a%2F..%2Fb"},
            {".hidden", "%2Ehidden"},
            {"a.b_c-d", "a.b_c-d"},
            {"100%", "100%25"},
            {"%2F", "%252F"},
            {"two words", "two%20words"},
            {"tab\tand\nline", "tab%09and%0Aline"},
            {"\xC3\xBC", "%C3%BC"},
    };
    // Collects the encoded names; a collision between two cases would leave the set smaller than
    // the table.
    std::set<std::string> files;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instance);
        const std::string file = binder_host::socketFileName(c.instance);
        EXPECT_EQ(c.file, file);
        EXPECT_EQ(std::string::npos, file.find('/'));
        EXPECT_NE('.', file[0]);  // never ".", "..", a hidden file or a lock file
        files.insert(file);
    }
    EXPECT_EQ(std::size(cases), files.size());  // no two names share a file
    EXPECT_EQ("", binder_host::socketFileName(""));
}

TEST(SocketDirectory, FollowsTheEnvironment) {
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    const std::string fallback = "/tmp/binder-" + std::to_string(geteuid());
    // The expected order of precedence: a non-empty BINDER_SOCKET_DIR wins, is made absolute
    // against the working directory and loses its trailing slashes. Otherwise an absolute
    // XDG_RUNTIME_DIR gets "/binder" appended. An empty value counts as unset, and a relative
    // XDG_RUNTIME_DIR is ignored, which leaves the per-user directory under /tmp.
    struct Case {
        const char* socketDir;  // null: unset
        const char* runtimeDir;
        std::string expected;
    };
    const Case cases[] = {
            {"/x/y", "/run/user/5", "/x/y"},
            {"/x/y//", nullptr, "/x/y"},
            {"rel/dir", nullptr, std::string(cwd) + "/rel/dir"},
            {nullptr, "/run/user/5", "/run/user/5/binder"},
            {"", "/run/user/5/", "/run/user/5/binder"},
            {nullptr, "", fallback},
            {nullptr, "relative", fallback},
            {nullptr, nullptr, fallback},
    };
    const char* savedRuntime = getenv("XDG_RUNTIME_DIR");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv or
    // unsetenv has changed the variable in the loop.
    const std::string saved = savedRuntime != nullptr ? savedRuntime : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.socketDir ? c.socketDir : "(unset)") + " / " +
                     (c.runtimeDir ? c.runtimeDir : "(unset)"));
        if (c.socketDir) setenv("BINDER_SOCKET_DIR", c.socketDir, 1); else unsetenv("BINDER_SOCKET_DIR");
        if (c.runtimeDir) setenv("XDG_RUNTIME_DIR", c.runtimeDir, 1); else unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(c.expected, binder_host::socketDirectory());
    }
    unsetenv("BINDER_SOCKET_DIR");
    if (savedRuntime != nullptr) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1); else unsetenv("XDG_RUNTIME_DIR");
}

// --- publishing ------------------------------------------------------------------------

TEST_F(ServiceManagerTest, PublishesIntoAPrivateDirectoryMadeWithItsParents) {
    // None of the three levels below mRoot exists yet, so publishing has to create them all. Each
    // one is checked for mode 0700, the parents as well as the last.
    const std::string dir = mRoot + "/a/b/sockets";
    setenv("BINDER_SOCKET_DIR", dir.c_str(), 1);
    Child child = publishOk("x/y");
    for (const std::string& d : {mRoot + "/a", mRoot + "/a/b", dir}) {
        SCOPED_TRACE(d);
        EXPECT_TRUE(S_ISDIR(modeOf(d)));
        // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison along with the
        // permission bits, so a stray special bit would fail the test too.
        EXPECT_EQ(0700u, modeOf(d) & 07777);
    }
    const std::string socket = dir + "/x%2Fy";
    EXPECT_TRUE(S_ISSOCK(modeOf(socket)));
    EXPECT_EQ(0600u, modeOf(socket) & 07777);
    // The lock file is the socket's file name with a leading dot and ".lock" added. An encoded
    // service name never starts with a dot, so no service can be given a name that lands on a lock
    // file.
    EXPECT_EQ(0600u, modeOf(dir + "/.x%2Fy.lock") & 07777);
    std::vector<std::string> files = listDirectory(dir);
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared with the expected list.
    std::sort(files.begin(), files.end());
    EXPECT_EQ((std::vector<std::string>{".x%2Fy.lock", "x%2Fy"}), files);  // no temporary left

    ndk::SpAIBinder binder(AServiceManager_checkService("x/y"));
    const Identity id = identify(binder.get());
    EXPECT_EQ(STATUS_OK, id.status);
    EXPECT_EQ("x/y", id.name);
    EXPECT_EQ(child.pid(), id.pid);
}

TEST_F(ServiceManagerTest, SocketModeSettingOnlyWidens) {
    struct Case {
        const char* setting;
        mode_t mode;
    };
    // The setting is read as octal and joined with 0600: "066" gives 066 | 0600 = 0666, and "0400"
    // gives 0600, so the owner never loses access. Text that is not a number, an empty value, and
    // "1777" with its bit above 0777 all fall back to plain 0600.
    const Case cases[] = {
            {"0660", 0660}, {"066", 0666}, {"0640", 0640}, {"0", 0600},
            {"0400", 0600}, {"garbage", 0600}, {"1777", 0600}, {"", 0600},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        setenv("BINDER_SOCKET_MODE", c.setting, 1);
        // A new name for every case, so each socket file is created under the setting being
        // tested.
        const std::string name = "svc" + std::to_string(n++);
        Child child = publishOk(name);
        EXPECT_EQ(c.mode, modeOf(socketPath(name)) & 07777);
        ndk::SpAIBinder binder(AServiceManager_checkService(name.c_str()));
        EXPECT_EQ(child.pid(), identify(binder.get()).pid);
    }
}

TEST_F(ServiceManagerTest, RefusesNamesThatCannotBeMappedAndTouchesNothing) {
    // The longest usable name fills sun_path (108 bytes with its NUL).
    const size_t longest = 107 - (mSocketDir.size() + 1);
    // The limit applies to the encoded name. With a directory path of 40 bytes, longest is 107 -
    // 41 = 66. Each '/' takes three bytes once encoded, so 66 / 3 + 1 = 23 slashes need 69 bytes
    // and do not fit, although the name itself is only 23 bytes long.
    struct Case {
        const char* what;
        std::string name;
        bool null;
    };
    const Case cases[] = {
            {"null", "", true},
            {"empty", "", false},
            {"one byte too long", std::string(longest + 1, 'a'), false},
            {"too long once encoded", std::string(longest / 3 + 1, '/'), false},
    };
    ndk::SpAIBinder local = makeNamed("local");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const char* name = c.null ? nullptr : c.name.c_str();
        EXPECT_EQ(EX_ILLEGAL_ARGUMENT, AServiceManager_addService(local.get(), name));
        EXPECT_EQ(nullptr, AServiceManager_checkService(name));
        EXPECT_FALSE(AServiceManager_isDeclared(name));
        // A non-null marker that is never dereferenced. It makes sure the null checked below was
        // really returned by the call and was not there from the start.
        AIBinder* got = reinterpret_cast<AIBinder*>(1);
        // Waiting for a name that can never exist must return null instead of sleeping forever.
        // The call runs through callWithin so that a hang fails the test after ten seconds and
        // does not block the run.
        ASSERT_TRUE(callWithin<AIBinder*>([name] { return AServiceManager_waitForService(name); },
                                          &got, 10s));
        EXPECT_EQ(nullptr, got);
        ASSERT_TRUE(callWithin<AIBinder*>([name] { return AServiceManager_getService(name); },
                                          &got, 10s));
        EXPECT_EQ(nullptr, got);
    }
    EXPECT_EQ(EX_ILLEGAL_ARGUMENT, AServiceManager_addService(nullptr, "fine"));
    EXPECT_FALSE(S_ISDIR(modeOf(mSocketDir)));  // nothing was made

    // The longest name itself works.
    const std::string name(longest, 'a');
    Child child = publishOk(name);
    ndk::SpAIBinder binder(AServiceManager_checkService(name.c_str()));
    EXPECT_EQ(child.pid(), identify(binder.get()).pid);
}

TEST_F(ServiceManagerTest, NamesWithSlashesAndDotsStayInsideTheDirectory) {
    const std::vector<std::string> names = {"..", ".", "/", "../escape", "a/../../b",
                                            "/etc/passwd"};
    // One child publishes them all.
    Pipe ready;
    Child child([&]() -> int {
        ready.closeRead();
        // Holds a reference to every object while the child serves them all from one process.
        std::vector<ndk::SpAIBinder> keep;
        for (const std::string& name : names) {
            keep.push_back(makeNamed(name));
            // One result is sent per name, in the order of names; the parent reads them back in
            // that same order.
            ready.sendInt(AServiceManager_addService(keep.back().get(), name.c_str()));
        }
        ABinderProcess_joinThreadPool();
        return 2;
    });
    ready.closeWrite();
    for (const std::string& name : names) {
        int32_t result = -1000;
        ASSERT_TRUE(ready.receiveInt(&result));
        EXPECT_EQ(EX_NONE, result) << name;
    }
    EXPECT_EQ(std::vector<std::string>{"sockets"}, listDirectory(mRoot));  // nothing escaped
    EXPECT_EQ(2 * names.size(), listDirectory(mSocketDir).size());       // a socket and a lock each
    // listInstances is expected to return the original names, decoded and sorted, so they are
    // compared with a sorted copy. The unsorted list is still used for the lookups below.
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, binder_host::listInstances());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ndk::SpAIBinder binder(AServiceManager_checkService(name.c_str()));
        const Identity id = identify(binder.get());
        EXPECT_EQ(name, id.name);
        EXPECT_EQ(child.pid(), id.pid);
    }
}

TEST_F(ServiceManagerTest, ALiveServiceIsNeverStolen) {
    // The owner also tries to publish the name a second time itself.
    Pipe ready;
    Child owner([&]() -> int {
        ready.closeRead();
        ndk::SpAIBinder first = makeNamed("first");
        ndk::SpAIBinder second = makeNamed("second");
        ready.sendInt(AServiceManager_addService(first.get(), "svc"));
        ready.sendInt(AServiceManager_addService(second.get(), "svc"));
        ABinderProcess_joinThreadPool();
        return 2;
    });
    ready.closeWrite();
    int32_t first = -1000, again = -1000;
    ASSERT_TRUE(ready.receiveInt(&first));
    ASSERT_TRUE(ready.receiveInt(&again));
    EXPECT_EQ(EX_NONE, first);
    EXPECT_EQ(EX_ILLEGAL_STATE, again);
    // The inode number identifies the socket file itself. Comparing it before and after the second
    // attempt shows a replaced file even if path and mode stayed the same.
    struct stat before{};
    ASSERT_EQ(0, stat(socketPath("svc").c_str(), &before));

    binder_exception_t intruder = -1000;
    Child other = publish("svc", &intruder);
    EXPECT_EQ(EX_ILLEGAL_STATE, intruder);
    EXPECT_EQ(1, other.wait());  // gave up at once

    struct stat after{};
    ASSERT_EQ(0, stat(socketPath("svc").c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);  // the socket file was not replaced
    EXPECT_TRUE(AServiceManager_isDeclared("svc"));
    ndk::SpAIBinder binder(AServiceManager_checkService("svc"));
    const Identity id = identify(binder.get());
    EXPECT_EQ("first", id.name);
    EXPECT_EQ(owner.pid(), id.pid);
}

TEST_F(ServiceManagerTest, AStaleSocketIsReplaced) {
    Child dead = publishOk("svc");
    // Taken while the service is alive and kept to the end of the test, so that it can show the
    // death of the old service and be compared with the new binder.
    ndk::SpAIBinder old(AServiceManager_checkService("svc"));
    ASSERT_EQ(dead.pid(), identify(old.get()).pid);
    dead.kill();

    ASSERT_TRUE(S_ISSOCK(modeOf(socketPath("svc"))));  // left behind
    // Without a thread pool nothing reads the connection: the first call
    // finds the service dead.
    EXPECT_EQ(STATUS_DEAD_OBJECT, identify(old.get()).status);
    EXPECT_FALSE(AIBinder_isAlive(old.get()));
    EXPECT_EQ(nullptr, AServiceManager_checkService("svc"));
    EXPECT_FALSE(AServiceManager_isDeclared("svc"));
    // Listing goes by the files in the directory, so the name of a dead service still shows up
    // here, while checkService and isDeclared look for a live one.
    EXPECT_EQ(std::vector<std::string>{"svc"}, binder_host::listInstances());

    Child fresh = publishOk("svc");
    ndk::SpAIBinder binder(AServiceManager_checkService("svc"));
    ASSERT_NE(nullptr, binder.get());
    // The old binder is still referenced, so its address cannot have been reused; different
    // pointers really mean a new binder.
    EXPECT_NE(old.get(), binder.get());
    EXPECT_EQ(fresh.pid(), identify(binder.get()).pid);
    EXPECT_EQ(2u, listDirectory(mSocketDir).size());  // the socket and its lock, no temporary
}

TEST_F(ServiceManagerTest, OneBinderPerLiveServiceAndTheLocalObjectInItsOwnProcess) {
    EXPECT_EQ(nullptr, AServiceManager_checkService("svc"));
    EXPECT_FALSE(AServiceManager_isDeclared("svc"));

    Pipe ready;
    Child child([&]() -> int {
        ready.closeRead();
        ndk::SpAIBinder object = makeNamed("svc");
        const binder_exception_t published = AServiceManager_addService(object.get(), "svc");
        // Looking up its own service must give the child the very object it published, not a
        // remote binder to itself. The three results are sent in the order in which the parent
        // reads them.
        ndk::SpAIBinder self(AServiceManager_checkService("svc"));
        ready.sendInt(published);
        ready.sendInt(self.get() == object.get() && !AIBinder_isRemote(self.get()) ? 1 : 0);
        ready.sendInt(AServiceManager_isDeclared("svc") ? 1 : 0);
        ABinderProcess_joinThreadPool();
        return 2;
    });
    ready.closeWrite();
    int32_t published = -1000, sameObject = -1, declared = -1;
    ASSERT_TRUE(ready.receiveInt(&published));
    ASSERT_TRUE(ready.receiveInt(&sameObject));
    ASSERT_TRUE(ready.receiveInt(&declared));
    EXPECT_EQ(EX_NONE, published);
    EXPECT_EQ(1, sameObject);
    EXPECT_EQ(1, declared);

    // All three references are held at once, so equal pointers mean that the lookups share one
    // binder while it is in use.
    ndk::SpAIBinder first(AServiceManager_checkService("svc"));
    ndk::SpAIBinder second(AServiceManager_checkService("svc"));
    ndk::SpAIBinder third(AServiceManager_getService("svc"));
    ASSERT_NE(nullptr, first.get());
    EXPECT_TRUE(AIBinder_isRemote(first.get()));
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(first.get(), third.get());
    EXPECT_TRUE(AServiceManager_isDeclared("svc"));
    EXPECT_EQ(STATUS_OK, AIBinder_ping(first.get()));
}

// --- the socket directory --------------------------------------------------------------

TEST_F(ServiceManagerTest, UnsafeDirectoriesAreRefusedWithOneLogLine) {
    // Each make() turns the given path into one kind of directory that must be refused, and
    // returns false if it could not.
    struct Case {
        const char* what;
        std::function<bool(const std::string&)> make;
    };
    const std::string elsewhere = mRoot + "/elsewhere";
    ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
    const Case cases[] = {
            {"a symlink to a good directory",
             [&](const std::string& d) { return symlink(elsewhere.c_str(), d.c_str()) == 0; }},
            {"open to others",
             [](const std::string& d) {
                 // The mode passed to mkdir is reduced by the umask, but chmod sets it exactly;
                 // without the second call the extra bits might be missing and the case would test
                 // nothing.
                 return mkdir(d.c_str(), 0700) == 0 && chmod(d.c_str(), 0755) == 0;
             }},
            {"writable by the group",
             [](const std::string& d) {
                 return mkdir(d.c_str(), 0700) == 0 && chmod(d.c_str(), 0770) == 0;
             }},
            {"a regular file",
             [](const std::string& d) {
                 std::ofstream(d) << "x";
                 return S_ISREG(modeOf(d));
             }},
            {"another user's",
             [](const std::string& d) {
                 // Only root can give a directory away.
                 return geteuid() == 0 && mkdir(d.c_str(), 0700) == 0 &&
                        chown(d.c_str(), 65534, 65534) == 0;
             }},
    };
    ndk::SpAIBinder local = makeNamed("local");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = mRoot + "/case" + std::to_string(n++);
        // Giving a directory to another user needs root, so an ordinary user skips that case. For
        // root a failed setup is an error, because nothing should have stopped it.
        if (!c.make(dir)) {
            ASSERT_NE(0u, geteuid()) << "cannot set the case up";
            continue;
        }
        setenv("BINDER_SOCKET_DIR", dir.c_str(), 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(EX_ILLEGAL_STATE, AServiceManager_addService(local.get(), "svc"));
        EXPECT_EQ(nullptr, AServiceManager_checkService("svc"));
        AIBinder* got = reinterpret_cast<AIBinder*>(1);
        EXPECT_TRUE(callWithin<AIBinder*>([] { return AServiceManager_waitForService("svc"); },
                                          &got, 10s));
        EXPECT_EQ(nullptr, got);
        EXPECT_FALSE(AServiceManager_isDeclared("svc"));
        EXPECT_TRUE(binder_host::listInstances().empty());
        const std::string log = testing::internal::GetCapturedStderr();
        // Five calls below this directory setting run into the refusal, yet the message may appear
        // only once. The search moves on by one character after each match, so a repeated message
        // would be counted.
        size_t lines = 0;
        for (size_t at = log.find("refusing to use it"); at != std::string::npos;
             at = log.find("refusing to use it", at + 1)) {
            ++lines;
        }
        EXPECT_EQ(1u, lines) << log;
        EXPECT_NE(std::string::npos, log.find(dir)) << log;
        // A symlink that was followed would have left a socket or a lock file in its target.
        EXPECT_TRUE(listDirectory(elsewhere).empty());
    }
}

TEST_F(ServiceManagerTest, WidenedSocketsAllowADirectoryOthersMaySearchButNeverWrite) {
    ASSERT_EQ(0, mkdir(mSocketDir.c_str(), 0700));
    // Group members may enter and list the directory but not write to it. That is refused while
    // sockets are private and accepted once the socket mode admits the group.
    ASSERT_EQ(0, chmod(mSocketDir.c_str(), 0750));
    ndk::SpAIBinder local = makeNamed("local");
    testing::internal::CaptureStderr();
    EXPECT_EQ(EX_ILLEGAL_STATE, AServiceManager_addService(local.get(), "svc"));  // 0600 sockets
    testing::internal::GetCapturedStderr();

    setenv("BINDER_SOCKET_MODE", "0660", 1);
    Child child = publishOk("svc");
    EXPECT_EQ(0660u, modeOf(socketPath("svc")) & 07777);
    ndk::SpAIBinder binder(AServiceManager_checkService("svc"));
    EXPECT_EQ(child.pid(), identify(binder.get()).pid);
    // Gives up the reference to the live service first, so the next lookup is not made while this
    // test still holds its binder.
    binder.set(nullptr);

    // Write permission for the group is refused even with widened sockets: whoever can write to
    // the directory can replace the files in it. The service is still running, so the null comes
    // from the directory check.
    ASSERT_EQ(0, chmod(mSocketDir.c_str(), 0770));
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, AServiceManager_checkService("svc"));
    testing::internal::GetCapturedStderr();
}

// --- waiting ---------------------------------------------------------------------------

pid_t currentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::string taskFile(pid_t tid, const char* file) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/" + file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The thread name in /proc stat stands in parentheses and may itself contain spaces or ')', so the
// search runs from the end. The state letter follows the last ") ": in "12 (a) b) S 1" it is 'S'.
// Returns '?' when the file could not be read.
char taskState(pid_t tid) {
    const std::string stat = taskFile(tid, "stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

// The kernel prints this counter before nonvoluntary_ctxt_switches, which contains the same text,
// so the first match is the right one. The label is 24 characters long, and atol skips the blank
// after it. Returns -1 when the label is not found.
long voluntarySwitches(pid_t tid) {
    const std::string status = taskFile(tid, "status");
    const size_t at = status.find("voluntary_ctxt_switches:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 24);
}

TEST_F(ServiceManagerTest, WaitForServiceStartedBeforeTheServiceSleepsUntilItAppears) {
    enum class Before { kNoDirectory, kStaleSocket, kDirectoryRemovedWhileWaiting };
    struct Case {
        const char* what;
        Before before;
    };
    const Case cases[] = {
            {"no socket directory yet", Before::kNoDirectory},
            {"a stale socket of that name", Before::kStaleSocket},
            {"the directory removed while waiting", Before::kDirectoryRemovedWhileWaiting},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = mRoot + "/wait" + std::to_string(n++);
        setenv("BINDER_SOCKET_DIR", dir.c_str(), 1);
        if (c.before == Before::kStaleSocket) {
            Child dead = publishOk("svc");
            dead.kill();
            ASSERT_TRUE(S_ISSOCK(modeOf(dir + "/svc")));
        }
        // Started before the waiter, but it publishes nothing until open(), so the wait always
        // begins with no live service.
        LateService late("svc");

        // Shared with the thread through a shared_ptr, since the thread is detached if it never
        // returns. The binder field is a plain pointer: it is written before done is set and read
        // only after the join.
        struct Waiter {
            std::atomic<pid_t> tid{0};
            std::atomic<bool> done{false};
            AIBinder* binder = nullptr;
        };
        auto waiter = std::make_shared<Waiter>();
        std::thread thread([waiter] {
            waiter->tid = currentTid();
            waiter->binder = AServiceManager_waitForService("svc");
            waiter->done = true;
        });
        // The state 'S' alone could be a brief sleep during startup, so the directory must exist
        // as well; in the cases that start without one, the waiter makes it itself before it
        // settles.
        auto asleep = [&] {
            return waiter->tid != 0 && S_ISDIR(modeOf(dir)) && taskState(waiter->tid) == 'S';
        };
        ASSERT_TRUE(eventually(asleep));
        if (c.before == Before::kDirectoryRemovedWhileWaiting) {
            std::filesystem::remove_all(dir);
            ASSERT_TRUE(eventually(asleep));  // it makes the directory again
        }
        // Asleep, not polling: a blocked thread is not switched in and out.
        const long switches = voluntarySwitches(waiter->tid);
        std::this_thread::sleep_for(300ms);
        // Two switches are allowed as slack. A loop that woke every 50 ms would add about six in
        // the 300 ms and fail.
        EXPECT_LE(voluntarySwitches(waiter->tid) - switches, 2);
        EXPECT_FALSE(waiter->done);

        EXPECT_EQ(EX_NONE, late.open());
        const bool returned = eventually([&] { return waiter->done.load(); });
        EXPECT_TRUE(returned);
        if (!returned) {
            thread.detach();
            continue;
        }
        thread.join();
        ndk::SpAIBinder binder(waiter->binder);
        EXPECT_EQ(late.pid(), identify(binder.get()).pid);
    }
}

TEST_F(ServiceManagerTest, GetServiceWaitsAShortWhileOnly) {
    LateService late("late");
    // The lookup and the publishing race on purpose: getService must find the service whether it
    // was published before the call or during its short wait. The thread uses found by reference,
    // so it is joined before found is read or goes away.
    std::atomic<AIBinder*> found{nullptr};
    std::thread thread([&] { found = AServiceManager_getService("late"); });
    EXPECT_EQ(EX_NONE, late.open());
    // A name nobody publishes: null once the wait is over.
    EXPECT_EQ(nullptr, AServiceManager_getService("never"));
    thread.join();
    ndk::SpAIBinder binder(found.load());
    EXPECT_EQ(late.pid(), identify(binder.get()).pid);
}

}  // namespace
