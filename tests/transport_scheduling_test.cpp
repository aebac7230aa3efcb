// Priority inheritance between real processes: the thread that serves a
// two-way call runs at the calling thread's scheduling (realtime policy and
// priority, or nice value) and returns to its own afterwards, nested calls
// carry it on, one-way calls run at the service's own, an object's floor
// and its inheritRt setting apply, the service sets only what its limits
// allow, and a peer that names a thread not its own gets nothing from it.
//
// Setting a realtime policy or a lower nice value on the test's own thread
// needs root (CAP_SYS_NICE): without it every test here skips.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_ibinder_platform.h>
#include <gtest/gtest.h>

#include "objects/binder_impl.h"
#include "transport/session.h"
#include "transport_peer.h"
#include "transport_test_util.h"

namespace {

using binder_host::packChars;
using binder_host::Session;
using binder_host::UniqueFd;

// Codes outside the interface range: they reach onTransact without an
// interface token, so the raw peer below can send them too.
constexpr transaction_code_t kWhere = packChars('W', 'H', 'R', 'E');   // the serving thread's
constexpr transaction_code_t kNested = packChars('N', 'S', 'T', 'D');  // kWhere of the next service
constexpr transaction_code_t kOthers = packChars('O', 'T', 'H', 'R');  // other threads not at own
constexpr transaction_code_t kOneway = packChars('O', 'N', 'E', 'W');  // kWhere to the report pipe

struct Sched {
    int policy = SCHED_OTHER;
    int priority = 0;  // realtime priority, or nice for SCHED_OTHER
    bool operator==(const Sched& o) const { return policy == o.policy && priority == o.priority; }
};

std::ostream& operator<<(std::ostream& out, const Sched& s) {
    return out << (s.policy == SCHED_FIFO ? "SCHED_FIFO "
                   : s.policy == SCHED_RR ? "SCHED_RR "
                                          : "nice ")
               << s.priority;
}

pid_t tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// What thread `t` runs at, read with the plain calls (not the runtime's).
Sched schedOf(pid_t t) {
    const int policy = sched_getscheduler(t) & ~SCHED_RESET_ON_FORK;
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
        sched_param p{};
        sched_getparam(t, &p);
        return {policy, p.sched_priority};
    }
    return {SCHED_OTHER, getpriority(PRIO_PROCESS, static_cast<id_t>(t))};
}

bool setSched(const Sched& s) {
    sched_param p{};
    p.sched_priority = s.policy == SCHED_OTHER ? 0 : s.priority;
    if (sched_setscheduler(0, s.policy, &p) != 0) return false;
    return s.policy != SCHED_OTHER ||
           setpriority(PRIO_PROCESS, static_cast<id_t>(tid()), s.priority) == 0;
}

// The calling thread at `s` for the scope.
class ScopedSched {
  public:
    explicit ScopedSched(const Sched& s) : mBefore(schedOf(tid())) { mSet = setSched(s); }
    ~ScopedSched() { setSched(mBefore); }
    bool set() const { return mSet; }

  private:
    Sched mBefore;
    bool mSet = false;
};

void writeSched(AParcel* out, const Sched& s) {
    AParcel_writeInt32(out, s.policy);
    AParcel_writeInt32(out, s.priority);
}
Sched readSched(const AParcel* in) {
    Sched s;
    AParcel_readInt32(in, &s.policy);
    AParcel_readInt32(in, &s.priority);
    return s;
}

struct ServiceState {
    ndk::SpAIBinder next;  // kNested calls it
    int reportFd = -1;     // kOneway writes here
    Sched own;             // the service's own scheduling
};

void* onCreate(void* args) { return args; }
void onDestroy(void*) {}
binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel*,
                           AParcel* out) {
    auto* state = static_cast<ServiceState*>(AIBinder_getUserData(binder));
    switch (code) {
        case kWhere:
            writeSched(out, schedOf(tid()));
            return STATUS_OK;
        case kOneway: {
            const Sched s = schedOf(tid());
            return write(state->reportFd, &s, sizeof s) == sizeof s ? STATUS_OK
                                                                    : STATUS_UNKNOWN_ERROR;
        }
        case kOthers: {
            int32_t wrong = 0;
            for (const std::string& task : ttest::listDirectory("/proc/self/task")) {
                const pid_t t = std::atoi(task.c_str());
                if (t != tid() && !(schedOf(t) == state->own)) ++wrong;
            }
            return AParcel_writeInt32(out, wrong);
        }
        case kNested: {
            AParcel* in = nullptr;
            binder_status_t st = AIBinder_prepareTransaction(state->next.get(), &in);
            if (st != STATUS_OK) return st;
            AParcel* reply = nullptr;
            st = AIBinder_transact(state->next.get(), kWhere, &in, &reply, 0);
            if (st != STATUS_OK) return st;
            writeSched(out, readSched(reply));
            AParcel_delete(reply);
            return STATUS_OK;
        }
    }
    return STATUS_UNKNOWN_TRANSACTION;
}

const AIBinder_Class* schedClass() {
    static const AIBinder_Class* clazz =
        AIBinder_Class_define("test.Scheduling", onCreate, onDestroy, onTransact);
    return clazz;
}

// How a service child sets itself up before it serves.
struct ServiceSetup {
    int floorPolicy = -1;  // AIBinder_setMinSchedulerPolicy, when not -1
    int floorPriority = 0;
    bool inheritRt = true;
    bool dropCapSysNice = false;  // serve without CAP_SYS_NICE
    int rtprioLimit = -1;         // with RLIMIT_RTPRIO set to this, when not -1
};

bool dropCapSysNice() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
    data[CAP_TO_INDEX(CAP_SYS_NICE)].permitted &= ~CAP_TO_MASK(CAP_SYS_NICE);
    return syscall(SYS_capset, &header, data) == 0;
}

// Serves a kWhere object on `fd` until the session ends; with `nested`,
// first forks a second such service that kNested calls (over a socketpair
// made here, so that each end names the other's process).
[[noreturn]] void serve(UniqueFd fd, bool nested, int reportFd, const ServiceSetup& setup) {
    if (setup.rtprioLimit >= 0) {
        const rlimit limit{static_cast<rlim_t>(setup.rtprioLimit),
                           static_cast<rlim_t>(setup.rtprioLimit)};
        if (setrlimit(RLIMIT_RTPRIO, &limit) != 0) _exit(3);
    }
    if (setup.dropCapSysNice && !dropCapSysNice()) _exit(3);
    ServiceState state;
    state.reportFd = reportFd;
    state.own = schedOf(tid());
    std::shared_ptr<Session> onward;
    if (nested) {
        int next[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, next) != 0) _exit(4);
        if (fork() == 0) {
            close(next[0]);
            serve(UniqueFd(next[1]), false, -1, ServiceSetup());
        }
        close(next[1]);
        onward = Session::create(UniqueFd(next[0]), nullptr, Session::Side::kConnected);
        state.next.set(onward->rootProxy());
    }
    ndk::SpAIBinder service(AIBinder_new(schedClass(), &state));
    if (setup.floorPolicy >= 0) {
        AIBinder_setMinSchedulerPolicy(service.get(), setup.floorPolicy, setup.floorPriority);
    }
    AIBinder_setInheritRt(service.get(), setup.inheritRt);
    auto session = Session::create(std::move(fd), service.get(), Session::Side::kAccepted);
    while (session->alive()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    _exit(0);
}

class SchedulingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: sets SCHED_FIFO and negative nice values";
        ScopedSched probe({SCHED_FIFO, 1});
        if (!probe.set()) GTEST_SKIP() << "SCHED_FIFO refused here: " << std::strerror(errno);
    }
    void TearDown() override {
        mRoot.set(nullptr);
        if (mSession) mSession->close();
        mSession.reset();
        for (pid_t child : mChildren) waitpid(child, nullptr, 0);
    }

    // Forks the service (and, with `nested`, a second one it calls) and
    // connects to it.
    void start(const ServiceSetup& setup, bool nested = false) {
        int report[2];
        ASSERT_EQ(0, pipe2(report, O_CLOEXEC));
        mReport = UniqueFd(report[0]);
        UniqueFd reportWrite(report[1]);
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            serve(UniqueFd(fds[1]), nested, reportWrite.get(), setup);
        }
        close(fds[1]);
        mChildren.push_back(child);
        mServiceFd = fds[0];
    }
    void connect() {
        mSession = Session::create(UniqueFd(mServiceFd), nullptr, Session::Side::kConnected);
        mRoot.set(mSession->rootProxy());
    }

    binder_status_t call(transaction_code_t code, AParcel** reply, binder_flags_t flags = 0) {
        AParcel* in = nullptr;
        binder_status_t st = AIBinder_prepareTransaction(mRoot.get(), &in);
        if (st != STATUS_OK) return st;
        return AIBinder_transact(mRoot.get(), code, &in, reply, flags);
    }
    Sched served(transaction_code_t code = kWhere) {
        ndk::ScopedAParcel reply;
        AParcel* out = nullptr;
        EXPECT_EQ(STATUS_OK, call(code, &out));
        reply.set(out);
        return out != nullptr ? readSched(out) : Sched{-1, -1};
    }
    int32_t othersNotAtOwn() {
        ndk::ScopedAParcel reply;
        AParcel* out = nullptr;
        EXPECT_EQ(STATUS_OK, call(kOthers, &out));
        reply.set(out);
        int32_t n = -1;
        if (out != nullptr) AParcel_readInt32(out, &n);
        return n;
    }
    Sched servedOneway() {
        AParcel* out = nullptr;
        EXPECT_EQ(STATUS_OK, call(kOneway, &out, FLAG_ONEWAY));
        AParcel_delete(out);
        Sched s{-1, -1};
        pollfd p{mReport.get(), POLLIN, 0};
        if (poll(&p, 1, 10000) == 1) {
            EXPECT_EQ(static_cast<ssize_t>(sizeof s), read(mReport.get(), &s, sizeof s));
        }
        return s;
    }

    std::vector<pid_t> mChildren;
    int mServiceFd = -1;
    UniqueFd mReport;
    std::shared_ptr<Session> mSession;
    ndk::SpAIBinder mRoot;
};

const Sched kPlain{SCHED_OTHER, 0};

// Whether every thread of process `pid` is at `own`, read from outside;
// a serving thread returns to its own just after its reply, so this waits
// a while for it.
bool allThreadsAt(pid_t pid, const Sched& own) {
    return ttest::eventually([&] {
        for (const std::string& task :
             ttest::listDirectory("/proc/" + std::to_string(pid) + "/task")) {
            if (!(schedOf(std::atoi(task.c_str())) == own)) return false;
        }
        return true;
    });
}

TEST_F(SchedulingTest, TwoWayCallsRunAtTheCallersSchedulingAndTheServiceReturnsToItsOwn) {
    start(ServiceSetup());
    connect();
    struct Case {
        Sched caller;
        Sched expected;
    };
    const Case cases[] = {
        {{SCHED_FIFO, 10}, {SCHED_FIFO, 10}},
        {{SCHED_OTHER, 7}, {SCHED_OTHER, 7}},
        {{SCHED_RR, 20}, {SCHED_RR, 20}},
        {{SCHED_OTHER, -5}, {SCHED_OTHER, -5}},
        {kPlain, kPlain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "caller at " << c.caller);
        ScopedSched caller(c.caller);
        ASSERT_TRUE(caller.set());
        EXPECT_EQ(c.expected, served());
        // Every thread of the service returns to its own (the one that
        // served the call included, just after its reply); those that
        // served nothing never left.
        EXPECT_TRUE(ttest::eventually([&] { return othersNotAtOwn() == 0; }));
        EXPECT_TRUE(allThreadsAt(mChildren.back(), kPlain));
        // One-way calls run at the service's own whatever the caller's.
        EXPECT_EQ(kPlain, servedOneway());
    }
}

TEST_F(SchedulingTest, NestedCallsCarryTheCallersSchedulingOn) {
    start(ServiceSetup(), /*nested=*/true);
    connect();
    for (const Sched& caller : {Sched{SCHED_FIFO, 10}, Sched{SCHED_OTHER, 7}, kPlain}) {
        SCOPED_TRACE(::testing::Message() << "caller at " << caller);
        ScopedSched scoped(caller);
        ASSERT_TRUE(scoped.set());
        EXPECT_EQ(caller, served(kNested));
    }
}

TEST_F(SchedulingTest, FloorsInheritRtAndTheServicesLimitsApply) {
    struct Case {
        const char* what;
        ServiceSetup setup;
        Sched caller;
        Sched expected;
    };
    const Case cases[] = {
        {"floor FIFO 3, plain caller", {SCHED_FIFO, 3, true, false, -1}, kPlain, {SCHED_FIFO, 3}},
        {"floor FIFO 3, FIFO 10 caller",
         {SCHED_FIFO, 3, true, false, -1},
         {SCHED_FIFO, 10},
         {SCHED_FIFO, 10}},
        {"floor nice -4, nice 7 caller",
         {SCHED_OTHER, -4, true, false, -1},
         {SCHED_OTHER, 7},
         {SCHED_OTHER, -4}},
        {"no inheritRt, FIFO 10 caller", {-1, 0, false, false, -1}, {SCHED_FIFO, 10}, kPlain},
        {"no inheritRt, nice 7 caller",
         {-1, 0, false, false, -1},
         {SCHED_OTHER, 7},
         {SCHED_OTHER, 7}},
        // Without CAP_SYS_NICE (and RLIMIT_RTPRIO 0, RLIMIT_NICE 0 here):
        // no realtime, no nice below its own, and no nice 7 that the
        // thread could not come back from.
        {"no CAP_SYS_NICE, FIFO 10 caller", {-1, 0, true, true, -1}, {SCHED_FIFO, 10}, kPlain},
        {"no CAP_SYS_NICE, nice -5 caller", {-1, 0, true, true, -1}, {SCHED_OTHER, -5}, kPlain},
        {"no CAP_SYS_NICE, nice 7 caller", {-1, 0, true, true, -1}, {SCHED_OTHER, 7}, kPlain},
        // Needs a hard RLIMIT_RTPRIO of 5 or more to set it (no
        // CAP_SYS_RESOURCE is needed then).
        {"RLIMIT_RTPRIO 5, FIFO 10 caller",
         {-1, 0, true, true, 5},
         {SCHED_FIFO, 10},
         {SCHED_FIFO, 5}},
    };
    rlimit rtprio{};
    getrlimit(RLIMIT_RTPRIO, &rtprio);
    // Every service first, while this process has no thread of its own
    // (the runtime starts some with the first call).
    struct Started {
        const Case* c;
        int fd;
        pid_t pid;
    };
    std::vector<Started> started;
    for (const Case& c : cases) {
        if (c.setup.rtprioLimit > 0 && rtprio.rlim_max < static_cast<rlim_t>(c.setup.rtprioLimit)) {
            std::printf("not run here (hard RLIMIT_RTPRIO %lu): %s\n",
                        static_cast<unsigned long>(rtprio.rlim_max), c.what);
            continue;
        }
        start(c.setup);
        started.push_back({&c, mServiceFd, mChildren.back()});
    }
    for (const Started& s : started) {
        SCOPED_TRACE(s.c->what);
        mServiceFd = s.fd;
        connect();
        {
            ScopedSched caller(s.c->caller);
            ASSERT_TRUE(caller.set());
            EXPECT_EQ(s.c->expected, served());
        }
        EXPECT_TRUE(allThreadsAt(s.pid, kPlain));
        mRoot.set(nullptr);
        mSession->close();
        mSession.reset();
    }
}

// A peer that names another process's realtime thread as its caller is
// served at the service's own scheduling; naming its own thread works.
TEST_F(SchedulingTest, APeerCannotBorrowAnotherProcesssPriority) {
    ttest::Pipe ready;
    ttest::Child high([&]() -> int {
        ready.closeRead();
        if (!setSched({SCHED_FIFO, 50})) return 1;
        ready.signal();
        pause();
        return 0;
    });
    ready.closeWrite();
    ASSERT_TRUE(ready.waitSignal());
    start(ServiceSetup());
    ttest::RawPeer peer("");
    peer.primary = ttest::RawSocket(UniqueFd(mServiceFd));
    ttest::RawSocket socket = peer.openCallSocket();
    ASSERT_TRUE(socket.valid());
    ScopedSched own({SCHED_FIFO, 10});
    ASSERT_TRUE(own.set());
    struct Case {
        const char* what;
        pid_t named;
        Sched expected;
    };
    const Case cases[] = {
        {"another process's FIFO 50 thread", high.pid(), kPlain},
        {"the service's own first thread", mChildren.back(), kPlain},
        {"no thread", 0, kPlain},
        {"its own FIFO 10 thread", tid(), {SCHED_FIFO, 10}},
    };
    uint32_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        binder_host::MessageHeader h = ttest::wireTransaction(0, kWhere, id++);
        h.callerThread = static_cast<uint32_t>(c.named);
        ASSERT_TRUE(socket.send(ttest::wireMessage(h)));
        binder_host::MessageHeader reply;
        std::vector<uint8_t> payload;
        ASSERT_TRUE(socket.receiveMessage(&reply, &payload));
        ASSERT_EQ(binder_host::MessageType::kReply, reply.type);
        ASSERT_EQ(STATUS_OK, reply.status);
        ASSERT_EQ(8u, reply.dataSize);
        const Sched got{static_cast<int>(ttest::wireLoad32(payload.data())),
                        static_cast<int>(ttest::wireLoad32(payload.data() + 4))};
        EXPECT_EQ(c.expected, got);
    }
    socket.close();
    peer.primary.close();
    high.kill();
}

}  // namespace
