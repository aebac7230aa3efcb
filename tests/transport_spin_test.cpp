// The spin before a blocking read (BINDER_SPIN_US) turns itself off where it
// cannot pay: with caller and service on one CPU, the reply can only come
// once the caller stops reading, so after a few misses the caller's waits
// block at once and a call costs the system calls of a blocking one.
//
// Counted with the kernel's system-call tracepoint on the calling thread
// (perf_event_open); where the kernel does not allow that, the test skips.
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <gtest/gtest.h>

#include "objects/binder_impl.h"
#include "transport/limits.h"
#include "transport/session.h"

namespace {

using binder_host::Session;
using binder_host::UniqueFd;

constexpr uint32_t kSpinMicros = 200;
// A code outside the interface range: it reaches onTransact without an
// interface token.
constexpr transaction_code_t kEcho = binder_host::packChars('E', 'C', 'H', 'O');

void* onCreate(void* args) { return args; }
void onDestroy(void*) {}
binder_status_t onTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_OK;
}
const AIBinder_Class* echoClass() {
    static const AIBinder_Class* clazz =
        AIBinder_Class_define("test.Spin", onCreate, onDestroy, onTransact);
    return clazz;
}

// The system calls the calling thread makes from open() on (-1: not
// allowed here).
class ThreadSyscalls {
  public:
    ThreadSyscalls() {
        std::ifstream idFile("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id");
        if (!idFile) idFile.open("/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id");
        uint64_t id = 0;
        if (!(idFile >> id)) return;
        perf_event_attr attr{};
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.size = sizeof attr;
        attr.config = id;
        attr.exclude_hv = 1;
        mFd = UniqueFd(static_cast<int>(
                ::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC)));
    }
    int64_t count() const {
        uint64_t value = 0;
        if (!mFd.valid() || ::read(mFd.get(), &value, sizeof value) != sizeof value) return -1;
        return static_cast<int64_t>(value);
    }

  private:
    UniqueFd mFd;
};

// Restores the calling thread's CPUs when it ends.
class PinnedToOneCpu {
  public:
    PinnedToOneCpu() {
        sched_getaffinity(0, sizeof mBefore, &mBefore);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        mPinned = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~PinnedToOneCpu() { sched_setaffinity(0, sizeof mBefore, &mBefore); }
    bool pinned() const { return mPinned; }

  private:
    cpu_set_t mBefore;
    bool mPinned = false;
};

TEST(TransportSpinTest, ASpinOnTheServicesCpuTurnsItselfOffAndCostsNoReadsOfItsOwn) {
    PinnedToOneCpu pin;  // the service, forked below, runs on the same CPU
    ASSERT_TRUE(pin.pinned());
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        binder_host::setSpinMicrosForTesting(kSpinMicros);
        ndk::SpAIBinder service(AIBinder_new(echoClass(), nullptr));
        auto session = Session::create(UniqueFd(fds[1]), service.get(), Session::Side::kAccepted);
        while (session->alive()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        _exit(0);
    }
    close(fds[1]);
    binder_host::setSpinMicrosForTesting(kSpinMicros);
    auto session = Session::create(UniqueFd(fds[0]), nullptr, Session::Side::kConnected);
    ndk::SpAIBinder root(session->rootProxy());
    auto call = [&] {
        AParcel* in = nullptr;
        ASSERT_EQ(STATUS_OK, AIBinder_prepareTransaction(root.get(), &in));
        AParcel* reply = nullptr;
        ASSERT_EQ(STATUS_OK, AIBinder_transact(root.get(), kEcho, &in, &reply, 0));
        AParcel_delete(reply);
    };
    // The first calls learn that the spin misses here.
    for (int i = 0; i < 100; ++i) call();

    ThreadSyscalls syscalls;
    const int64_t before = syscalls.count();
    if (before < 0) {
        root.set(nullptr);
        session->close();
        waitpid(child, nullptr, 0);
        binder_host::setSpinMicrosForTesting(0);
        GTEST_SKIP() << "the kernel does not let this process count its system calls";
    }
    constexpr int kCalls = 1000;
    for (int i = 0; i < kCalls; ++i) call();
    const int64_t made = syscalls.count() - before - 1;  // less the count's own read

    root.set(nullptr);
    session->close();
    int status = 0;
    waitpid(child, &status, 0);
    binder_host::setSpinMicrosForTesting(0);

    // A blocking call is one send and one receive. A spin of 200 µs that
    // went on spinning here would read dozens of times per miss (5 calls a
    // call when every wait counts as a hit, 3.4 or more with a rule that
    // misses some); the probes that find it still missing (four waits every
    // 256 and more) stay under one more per call, even when other tasks on
    // this CPU keep the service off it for a probe's whole budget (up to 2.7
    // a call seen while the whole suite ran).
    EXPECT_LE(made, kCalls * 3) << made << " system calls for " << kCalls << " calls";
}

}  // namespace
