// A session between two real processes over a socketpair: calls, replies,
// binders and descriptors in both directions, nested calls, reference
// counting and death. The service manager is not involved.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_stability.h>
#include <gtest/gtest.h>

#include "transport/session.h"

namespace {

using binder_host::Session;
using binder_host::UniqueFd;

// Parent and child define their class with this same string, which lets a proxy on one side be
// associated with the class of an object on the other.
constexpr const char* kDescriptor = "test.Echo";
enum : transaction_code_t {
    kEcho = FIRST_CALL_TRANSACTION,  // string in, the same string out
    kCallBack,                       // binder in: calls it with kEcho "ping" inside
    kKeep,                           // binder in: keeps it; replies with its count
    kDrop,                           // drops what kKeep kept
    kReadFd,                         // descriptor in: reads up to 64 bytes from it
    kMakeObject,                     // replies with a new local object
    kIdentity,                       // replies with the caller's uid and pid
    kMeet,                           // waits for three other kMeet calls in flight
    kExit,                           // the serving process exits at once
};

using HandlerFn =
        std::function<binder_status_t(AIBinder*, transaction_code_t, const AParcel*, AParcel*)>;

// One class for both sides; its handler is a std::function per object.
struct Handler {
    // Whatever the function captured lives exactly as long as the handler, which is how a test can
    // notice that the object is gone.
    HandlerFn fn;
};

// args is the Handler given to AIBinder_new. Returning it makes it the object's user data, which
// onDestroy later deletes.
void* onCreate(void* args) { return args; }
void onDestroy(void* userData) { delete static_cast<Handler*>(userData); }
binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                           AParcel* out) {
    return static_cast<Handler*>(AIBinder_getUserData(binder))->fn(binder, code, in, out);
}

const AIBinder_Class* echoClass() {
    // A static local is initialised once even if several threads arrive together, so the process
    // has a single class.
    static const AIBinder_Class* clazz =
            AIBinder_Class_define(kDescriptor, onCreate, onDestroy, onTransact);
    return clazz;
}

// Used on both sides: by the tests on their proxies, and by the service on a callback. An empty
// result may be a failure or an empty echo; only status tells.
std::string echoOn(AIBinder* binder, const std::string& text, binder_status_t* status) {
    // The class has to be associated first, because AIBinder_prepareTransaction fails on a binder
    // that has none.
    AIBinder_associateClass(binder, echoClass());
    ndk::ScopedAParcel in;
    *status = AIBinder_prepareTransaction(binder, in.getR());
    if (*status != STATUS_OK) return "";
    ndk::AParcel_writeString(in.get(), text);
    ndk::ScopedAParcel out;
    // AIBinder_transact takes ownership of the input parcel, even when it fails. The scoped parcel
    // must let go of it or it would be freed twice.
    AParcel* raw = in.release();
    *status = AIBinder_transact(binder, kEcho, &raw, out.getR(), FLAG_PRIVATE_VENDOR);
    std::string reply;
    if (*status == STATUS_OK) *status = ndk::AParcel_readString(out.get(), &reply);
    return reply;
}

ndk::SpAIBinder makeObject(HandlerFn fn) {
    // AIBinder_new returns one strong reference, and SpAIBinder takes it over without adding
    // another.
    return ndk::SpAIBinder(AIBinder_new(echoClass(), new Handler{std::move(fn)}));
}

binder_status_t echo(const AParcel* in, AParcel* out) {
    std::string text;
    binder_status_t st = ndk::AParcel_readString(in, &text);
    if (st != STATUS_OK) return st;
    return ndk::AParcel_writeString(out, text);
}

// The service object: what the child process publishes as the root.
ndk::SpAIBinder makeService() {
    // The captures of a lambda that is not mutable are const. Going through a shared pointer lets
    // the handler still replace the binder, and the binder lives as long as the service object
    // does.
    auto kept = std::make_shared<ndk::SpAIBinder>();
    return makeObject([kept](AIBinder*, transaction_code_t code, const AParcel* in,
                             AParcel* out) -> binder_status_t {
        switch (code) {
            case kEcho:
                return echo(in, out);
            case kCallBack: {
                ndk::SpAIBinder callback;
                binder_status_t st = ndk::AParcel_readRequiredStrongBinder(in, &callback);
                if (st != STATUS_OK) return st;
                // This call goes out while the peer is still waiting for the reply to kCallBack,
                // so the two calls are nested across the processes.
                std::string reply = echoOn(callback.get(), "ping", &st);
                if (st != STATUS_OK) return st;
                return ndk::AParcel_writeString(out, reply);
            }
            case kKeep: {
                // A binder kept earlier is replaced. The reply is a bool that tells whether the
                // kept one is remote in this process.
                binder_status_t st = ndk::AParcel_readRequiredStrongBinder(in, kept.get());
                if (st != STATUS_OK) return st;
                return AParcel_writeBool(out, AIBinder_isRemote(kept->get()));
            }
            case kDrop:
                // Gives up this process's reference, the step that lets the sender's object be
                // released.
                kept->set(nullptr);
                return STATUS_OK;
            case kReadFd: {
                ndk::ScopedFileDescriptor fd;
                binder_status_t st = ndk::AParcel_readRequiredParcelFileDescriptor(in, &fd);
                if (st != STATUS_OK) return st;
                char buf[64];
                const ssize_t n = read(fd.get(), buf, sizeof buf);
                // A failed read gives -1, which would become a huge length; it is answered with an
                // empty string instead.
                return ndk::AParcel_writeString(out, std::string(buf, n > 0 ? n : 0));
            }
            case kMakeObject: {
                // This local reference ends on return. From then on the object depends on the
                // reference that went out with the reply.
                ndk::SpAIBinder object = makeObject(
                        [](AIBinder*, transaction_code_t, const AParcel* i, AParcel* o) {
                            return echo(i, o);
                        });
                return AParcel_writeStrongBinder(out, object.get());
            }
            case kIdentity:
                // The uid goes first and the pid second; the test reads them back in that order.
                AParcel_writeInt32(out, static_cast<int32_t>(AIBinder_getCallingUid()));
                return AParcel_writeInt32(out, AIBinder_getCallingPid());
            case kMeet: {
                // True once four calls are in here at the same time; calls
                // that run one after another never meet and give false.
                static std::mutex mutex;
                static std::condition_variable arrived;
                // Shared by all kMeet calls in the process and only ever raised. Each test forks
                // its own child, so it starts from zero.
                static int inside = 0;
                std::unique_lock<std::mutex> lock(mutex);
                ++inside;
                arrived.notify_all();
                // Waiting gives up the mutex, which is what lets the other calls in. The fourth
                // arrival makes the condition true for all; if it does not come, the wait ends
                // after ten seconds with false.
                const bool met = arrived.wait_for(lock, std::chrono::seconds(10),
                                                  [] { return inside >= 4; });
                return AParcel_writeBool(out, met);
            }
            case kExit:
                // No reply is written. The process ends without running destructors, and the
                // kernel closes its end of the socket.
                _exit(0);
        }
        return STATUS_UNKNOWN_TRANSACTION;
    });
}

// Forks a child that serves makeService() on one end of a socketpair until
// the session ends. The parent gets a session on the other end.
class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        // The fork comes before any Session exists, so each process creates its own on its own
        // end.
        mChild = fork();
        ASSERT_GE(mChild, 0);
        if (mChild == 0) {
            // If the child kept a copy of the parent's end, the socket would stay open after the
            // parent closed it, and the child would not see end of file.
            close(fds[0]);
            ndk::SpAIBinder service = makeService();
            auto session = Session::create(UniqueFd(fds[1]), service.get(), Session::Side::kAccepted);
            while (session->alive()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Leaves directly: returning would carry on with the test body and the remaining tests
            // in the child.
            _exit(0);
        }
        // For the same reason as in the child: a copy left open here would hide the child's death
        // from the parent.
        close(fds[1]);
        mSession = Session::create(UniqueFd(fds[0]), nullptr, Session::Side::kConnected);
        // set() takes over a reference rather than adding one.
        mRoot.set(mSession->rootProxy());
    }
    void TearDown() override {
        // The order matters. The child leaves its loop only when the session ends, so waiting for
        // it before closing would hang. The session may be null if SetUp stopped early.
        mRoot.set(nullptr);
        if (mSession) mSession->close();
        mSession.reset();
        int status = 0;
        // mChild is -1 until the fork, and waitpid with -1 would wait for any child at all.
        if (mChild > 0) waitpid(mChild, &status, 0);
    }

    // write may be null for a call without arguments. If the parcel cannot be prepared, reply
    // keeps what it held.
    binder_status_t call(transaction_code_t code, const std::function<void(AParcel*)>& write,
                         ndk::ScopedAParcel* reply) {
        AIBinder_associateClass(mRoot.get(), echoClass());
        ndk::ScopedAParcel in;
        binder_status_t st = AIBinder_prepareTransaction(mRoot.get(), in.getR());
        if (st != STATUS_OK) return st;
        if (write) write(in.get());
        AParcel* raw = in.release();
        AParcel* out = nullptr;
        st = AIBinder_transact(mRoot.get(), code, &raw, &out, FLAG_PRIVATE_VENDOR);
        // Frees the parcel of an earlier call, so a test can pass the same reply again and again.
        reply->set(out);
        return st;
    }

    pid_t mChild = -1;
    std::shared_ptr<Session> mSession;
    ndk::SpAIBinder mRoot;
};

TEST_F(ConnectionTest, RootIsRemoteAliveAndAnswers) {
    EXPECT_TRUE(AIBinder_isRemote(mRoot.get()));
    EXPECT_TRUE(AIBinder_isAlive(mRoot.get()));
    EXPECT_EQ(STATUS_OK, AIBinder_ping(mRoot.get()));
    ASSERT_TRUE(AIBinder_associateClass(mRoot.get(), echoClass()));
    binder_status_t st;
    EXPECT_EQ("hello", echoOn(mRoot.get(), "hello", &st));
    EXPECT_EQ(STATUS_OK, st);
}

TEST_F(ConnectionTest, CallerIdentityIsThePeers) {
    ndk::ScopedAParcel reply;
    ASSERT_EQ(STATUS_OK, call(kIdentity, nullptr, &reply));
    int32_t uid = -1, pid = -1;
    ASSERT_EQ(STATUS_OK, AParcel_readInt32(reply.get(), &uid));
    ASSERT_EQ(STATUS_OK, AParcel_readInt32(reply.get(), &pid));
    EXPECT_EQ(static_cast<int32_t>(getuid()), uid);
    EXPECT_EQ(getpid(), pid);
}

TEST_F(ConnectionTest, NestedCallRunsOnTheWaitingThreadWithoutAPool) {
    std::atomic<int> calls{0};
    // The thread that makes the outer call is blocked in it when the child calls back, and the
    // handler has to run on that same thread.
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id ranOn;
    ndk::SpAIBinder callback =
            makeObject([&](AIBinder*, transaction_code_t, const AParcel* in, AParcel* out) {
                ++calls;
                ranOn = std::this_thread::get_id();
                return echo(in, out);
            });
    ndk::ScopedAParcel reply;
    ASSERT_EQ(STATUS_OK, call(kCallBack,
                              [&](AParcel* in) { AParcel_writeStrongBinder(in, callback.get()); },
                              &reply));
    std::string text;
    ASSERT_EQ(STATUS_OK, ndk::AParcel_readString(reply.get(), &text));
    // The text started in the child, went to the callback here, back to the child and returned in
    // the reply to the outer call.
    EXPECT_EQ("ping", text);
    EXPECT_EQ(1, calls.load());
    EXPECT_EQ(caller, ranOn);
}

TEST_F(ConnectionTest, ObjectsComeBackAsThemselvesAndRemoteObjectsWork) {
    ndk::SpAIBinder local = makeObject([](AIBinder*, transaction_code_t, const AParcel* in,
                                          AParcel* out) { return echo(in, out); });
    ndk::ScopedAParcel reply;
    ASSERT_EQ(STATUS_OK, call(kKeep, [&](AParcel* in) { AParcel_writeStrongBinder(in, local.get()); },
                              &reply));
    bool remoteThere = false;
    ASSERT_EQ(STATUS_OK, AParcel_readBool(reply.get(), &remoteThere));
    // The child sees a proxy for the object that is local here.
    EXPECT_TRUE(remoteThere);

    ASSERT_EQ(STATUS_OK, call(kMakeObject, nullptr, &reply));
    ndk::SpAIBinder made;
    ASSERT_EQ(STATUS_OK, ndk::AParcel_readRequiredStrongBinder(reply.get(), &made));
    EXPECT_TRUE(AIBinder_isRemote(made.get()));
    binder_status_t st;
    EXPECT_EQ("second", echoOn(made.get(), "second", &st));
    EXPECT_EQ(STATUS_OK, st);
}

TEST_F(ConnectionTest, ReleasedExportsLetTheObjectGo) {
    std::atomic<bool> destroyed{false};
    // Set when the object's handler, and so the object, is destroyed.
    std::shared_ptr<void> flag(nullptr, [&destroyed](void*) { destroyed = true; });
    {
        ndk::SpAIBinder local =
                makeObject([flag](AIBinder*, transaction_code_t, const AParcel* in, AParcel* out) {
                    return echo(in, out);
                });
        // Leaves the copy in the handler as the last one. With this one alive, destroyed would
        // stay false whatever the peer did.
        flag.reset();
        ndk::ScopedAParcel reply;
        ASSERT_EQ(STATUS_OK,
                  call(kKeep, [&](AParcel* in) { AParcel_writeStrongBinder(in, local.get()); },
                       &reply));
    }
    EXPECT_FALSE(destroyed.load());  // the peer still holds it
    ndk::ScopedAParcel reply;
    ASSERT_EQ(STATUS_OK, call(kDrop, nullptr, &reply));
    // The release travels on its own; a further call makes sure it was read.
    for (int i = 0; i < 200 && !destroyed; ++i) {
        ASSERT_EQ(STATUS_OK, call(kEcho, [](AParcel* in) { ndk::AParcel_writeString(in, "x"); },
                                  &reply));
        // Up to 200 rounds of 5 ms give the release at least a second; the loop ends as soon as
        // the object is gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(destroyed.load());
}

TEST_F(ConnectionTest, DescriptorsCrossAndStayOwnedBySender) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    // Five bytes fit in the pipe's buffer, so the write finishes before anyone reads.
    ASSERT_EQ(5, write(p[1], "bytes", 5));
    close(p[1]);
    ndk::ScopedAParcel reply;
    ASSERT_EQ(STATUS_OK,
              call(kReadFd, [&](AParcel* in) { AParcel_writeParcelFileDescriptor(in, p[0]); },
                   &reply));
    std::string text;
    ASSERT_EQ(STATUS_OK, ndk::AParcel_readString(reply.get(), &text));
    EXPECT_EQ("bytes", text);
    // F_GETFD gives -1 for a closed descriptor, so this shows that sending left the test's own one
    // open.
    EXPECT_NE(-1, fcntl(p[0], F_GETFD));
    close(p[0]);
}

TEST_F(ConnectionTest, ConcurrentCallsRunConcurrently) {
    std::vector<std::thread> threads;
    std::atomic<int> met{0};
    for (int i = 0; i < 4; ++i) {
        // Each call stays in the child until all four have arrived. If the session ran them one at
        // a time, the first would sit there alone until its wait ran out.
        threads.emplace_back([&] {
            ndk::ScopedAParcel reply;
            bool together = false;
            if (call(kMeet, nullptr, &reply) == STATUS_OK &&
                AParcel_readBool(reply.get(), &together) == STATUS_OK && together) {
                ++met;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(4, met.load());
}

TEST_F(ConnectionTest, PeerDeathFailsCallsAndRunsDeathRecipientsOnce) {
    // Static, since the recipient takes a plain function pointer and a lambda with captures cannot
    // become one. It is reset below in case the test runs again in the same process.
    static std::atomic<int> deaths{0};
    deaths = 0;
    ndk::ScopedAIBinder_DeathRecipient recipient(
            AIBinder_DeathRecipient_new([](void*) { ++deaths; }));
    ASSERT_EQ(STATUS_OK, AIBinder_linkToDeath(mRoot.get(), recipient.get(), nullptr));
    ndk::ScopedAParcel reply;
    EXPECT_NE(STATUS_OK, call(kExit, nullptr, &reply));
    // Checked with no pause: by the time the failed call returns, the proxy must be dead and the
    // recipient must have run.
    EXPECT_FALSE(AIBinder_isAlive(mRoot.get()));
    EXPECT_EQ(1, deaths.load());
    EXPECT_EQ(STATUS_DEAD_OBJECT, call(kEcho, nullptr, &reply));
    EXPECT_EQ(STATUS_DEAD_OBJECT, AIBinder_ping(mRoot.get()));
    // Linking to a binder that is already dead is refused.
    EXPECT_EQ(STATUS_DEAD_OBJECT, AIBinder_linkToDeath(mRoot.get(), recipient.get(), nullptr));
}

}  // namespace
