// One-way calls (FLAG_ONEWAY), across real processes and through the
// in-process remote: the caller returns once the call is handed over; calls
// to one object run one at a time in the order sent; a failing one runs,
// is logged and reported to no one; a flood of them is held back by the
// receiver's bound (its control socket stops being read), loses nothing and
// keeps the order.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <binder_host/testing.h>
#include <gtest/gtest.h>

#include "transport/limits.h"
#include "transport/session.h"
#include "transport_test_util.h"

namespace {

using namespace ttest;
using binder_host::Session;
using binder_host::UniqueFd;

constexpr const char* kDescriptor = "test.Oneway";
enum : transaction_code_t {
    kRecord = FIRST_CALL_TRANSACTION,  // int32 sequence number in: recorded in order
    kFail,                             // fails with STATUS_BAD_VALUE
    kCount,                            // two-way: replies with how many kRecord ran
};

// What the object saw, in memory that a forked child shares with the test.
struct Record {
    std::atomic<int32_t> runs{0};
    std::atomic<int32_t> inside{0};      // calls running now
    std::atomic<int32_t> overlapped{0};  // times two ran at once
    std::atomic<int32_t> outOfOrder{0};  // a number that did not follow the last one
    std::atomic<int32_t> last{-1};
    std::atomic<int32_t> gate{1};        // 0: kRecord waits until it is 1 again
};

Record* sharedRecord() {
    void* memory = mmap(nullptr, sizeof(Record), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                        -1, 0);
    return new (memory) Record;
}

Record* gRecord = nullptr;

void* onCreate(void* args) { return args; }
void onDestroy(void*) {}
binder_status_t onTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
    switch (code) {
        case kRecord: {
            int32_t sequence = -1;
            if (AParcel_readInt32(in, &sequence) != STATUS_OK) return STATUS_BAD_VALUE;
            if (gRecord->inside.fetch_add(1) != 0) ++gRecord->overlapped;
            while (gRecord->gate.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (sequence != gRecord->last.load() + 1) ++gRecord->outOfOrder;
            gRecord->last = sequence;
            ++gRecord->runs;
            gRecord->inside.fetch_sub(1);
            return STATUS_OK;
        }
        case kFail:
            return STATUS_BAD_VALUE;
        case kCount:
            return AParcel_writeInt32(out, gRecord->runs.load());
    }
    return STATUS_UNKNOWN_TRANSACTION;
}

const AIBinder_Class* onewayClass() {
    static const AIBinder_Class* clazz =
            AIBinder_Class_define(kDescriptor, onCreate, onDestroy, onTransact);
    return clazz;
}

binder_status_t send(AIBinder* binder, transaction_code_t code, int32_t value, binder_flags_t flags,
                     int32_t* reply = nullptr) {
    AIBinder_associateClass(binder, onewayClass());
    ndk::ScopedAParcel in;
    binder_status_t status = AIBinder_prepareTransaction(binder, in.getR());
    if (status != STATUS_OK) return status;
    AParcel_writeInt32(in.get(), value);
    ndk::ScopedAParcel out;
    AParcel* raw = in.release();
    status = AIBinder_transact(binder, code, &raw, out.getR(), flags);
    if (status == STATUS_OK && reply != nullptr) status = AParcel_readInt32(out.get(), reply);
    return status;
}


// A child serves the object on one end of a socketpair, with its one-way
// bound lowered; its standard error goes to a file.
class OnewayTest : public ProcessTest {
  protected:
    static constexpr int kQueueBound = 16;

    void SetUp() override {
        ProcessTest::SetUp();
        gRecord = sharedRecord();
        mServiceErr = mRoot + "/service.err";
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        mChild = Child([&]() -> int {
            close(fds[0]);
            const int err = open(mServiceErr.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (err < 0 || dup2(err, STDERR_FILENO) < 0) return 126;
            setenv("BINDER_MAX_QUEUED_ONEWAY", std::to_string(kQueueBound).c_str(), 1);
            binder_host::rereadLimitsForTesting();  // read before the fork, maybe
            ndk::SpAIBinder object(AIBinder_new(onewayClass(), nullptr));
            auto session = Session::create(UniqueFd(fds[1]), object.get(), Session::Side::kAccepted);
            while (session->alive()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return 0;
        });
        close(fds[1]);
        mSession = Session::create(UniqueFd(fds[0]), nullptr, Session::Side::kConnected);
        mPeerRoot.set(mSession->rootProxy());
    }
    void TearDown() override {
        gRecord->gate = 1;
        mPeerRoot.set(nullptr);
        if (mSession) mSession->close();
        mSession.reset();
        mChild.wait();
        munmap(gRecord, sizeof(Record));
        ProcessTest::TearDown();
    }

    std::string mServiceErr;
    Child mChild;
    std::shared_ptr<Session> mSession;
    ndk::SpAIBinder mPeerRoot;
};

TEST_F(OnewayTest, CallsRunOneAtATimeInTheOrderSentAndTheCallerDoesNotWait) {
    gRecord->gate = 0;  // every call waits inside until the test opens the gate
    constexpr int kCalls = 10;
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_EQ(STATUS_OK, send(mPeerRoot.get(), kRecord, i, FLAG_ONEWAY)) << i;
    }
    // All were handed over while the first one is still held inside.
    EXPECT_TRUE(eventually([] { return gRecord->inside.load() == 1; }));
    EXPECT_EQ(0, gRecord->runs.load());
    gRecord->gate = 1;
    EXPECT_TRUE(eventually([] { return gRecord->runs.load() == kCalls; }));
    EXPECT_EQ(0, gRecord->overlapped.load());
    EXPECT_EQ(0, gRecord->outOfOrder.load());
    // A two-way call after them sees them all done.
    int32_t count = -1;
    ASSERT_EQ(STATUS_OK, send(mPeerRoot.get(), kCount, 0, 0, &count));
    EXPECT_EQ(kCalls, count);
}

TEST_F(OnewayTest, AFailingCallIsLoggedAndReportedToNoOne) {
    EXPECT_EQ(STATUS_OK, send(mPeerRoot.get(), kFail, 0, FLAG_ONEWAY));
    ASSERT_EQ(STATUS_OK, send(mPeerRoot.get(), kRecord, 0, FLAG_ONEWAY));
    EXPECT_TRUE(eventually([] { return gRecord->runs.load() == 1; }));
    EXPECT_TRUE(eventually([&] {
        return fileText(mServiceErr).find("one-way call " + std::to_string(kFail) + " to " +
                                          kDescriptor) != std::string::npos;
    })) << fileText(mServiceErr);
}

TEST_F(OnewayTest, AFloodIsHeldBackByTheReceiversBoundAndLosesNothing) {
    gRecord->gate = 0;
    // Many more calls than the bound and the sockets' buffers hold: the
    // sender is held back until the receiver runs them.
    constexpr int kCalls = 3000;
    std::atomic<int> sent{0};
    std::thread sender([&] {
        for (int i = 0; i < kCalls; ++i) {
            if (send(mPeerRoot.get(), kRecord, i, FLAG_ONEWAY) != STATUS_OK) return;
            ++sent;
        }
    });
    // The sender stops: the receiver reads no more than its bound while the
    // first call is held inside.
    int previous = -1;
    ASSERT_TRUE(eventually([&] {
        const int now = sent.load();
        const bool still = now == previous;
        previous = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return still;
    }));
    EXPECT_LT(sent.load(), kCalls);
    EXPECT_EQ(0, gRecord->runs.load());
    gRecord->gate = 1;
    sender.join();
    EXPECT_EQ(kCalls, sent.load());
    EXPECT_TRUE(eventually([&] { return gRecord->runs.load() == kCalls; }, 30s));
    EXPECT_EQ(0, gRecord->overlapped.load());
    EXPECT_EQ(0, gRecord->outOfOrder.load());
}

// --- the in-process remote ------------------------------------------------------------------

TEST(InProcessOnewayTest, BehavesAsAcrossProcesses) {
    Record record;
    gRecord = &record;
    ndk::SpAIBinder local(AIBinder_new(onewayClass(), nullptr));
    ndk::SpAIBinder remote = binder_host::makeInProcessRemote(local);
    ASSERT_TRUE(AIBinder_isRemote(remote.get()));
    record.gate = 0;
    constexpr int kCalls = 20;
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_EQ(STATUS_OK, send(remote.get(), kRecord, i, FLAG_ONEWAY));
    }
    EXPECT_EQ(STATUS_OK, send(remote.get(), kFail, 0, FLAG_ONEWAY));
    EXPECT_EQ(0, record.runs.load());  // handed over, not run by the caller
    record.gate = 1;
    EXPECT_TRUE(eventually([&] { return record.runs.load() == kCalls; }));
    EXPECT_EQ(0, record.overlapped.load());
    EXPECT_EQ(0, record.outOfOrder.load());
    // Done with the calls before the record goes.
    EXPECT_TRUE(eventually([&] { return record.inside.load() == 0; }));
    int32_t count = -1;
    EXPECT_EQ(STATUS_OK, send(remote.get(), kCount, 0, 0, &count));
    EXPECT_EQ(kCalls, count);
}

}  // namespace
