// Faults across real processes: the service killed while calls wait on it,
// a client killed while the service holds its callback, and a peer that
// writes what no correct peer writes (forged handles, garbage) on a
// connection of its own, which is closed while the service serves on.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnectCallback.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnectCallback.h>
#include <binder_host/service_directory.h>

#include "objects/binder_impl.h"
#include "transport/message.h"
#include "transport_peer.h"
#include "transport_test_util.h"

namespace {

using namespace ttest;
using aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::InfoData;
using aidl::vendor::tavix::hardware::audioremote::OptResult;
using binder_host::MessageHeader;
using binder_host::MessageType;
using binder_host::WireKind;
using binder_host::WireObject;

// Runs a real service in a forked child and drives it from the test process, partly through the
// generated proxy and partly through raw sockets that carry hand-built wire messages. The fixture
// forks the service and returns only once the child has reported that kInstance is published, so a
// test body can look it up at once. The message type given to postMsg picks what the service does:
// echo, block forever, or wait for a death and describe it. Pipes order the steps between
// processes, so that a kill lands only after the call or registration it is meant to hit.
constexpr const char* kInstance = "faults/default";

// postMsg types of the service below.
constexpr int32_t kEcho = 1;
constexpr int32_t kBlock = 10;       // tells the test it is in, then never returns
constexpr int32_t kAwaitDeath = 20;  // waits for the kept callback's death and reports it

// --- the service, in a child -----------------------------------------------------------

int gEnteredFd = -1;  // the service child writes one byte per blocked call

// Keeps one callback, the one registered last, and counts the deaths reported to it. mMutex guards
// both mCallback and mDeaths, because a death may be reported on another thread while postMsg
// waits in mDied.
class FaultService : public BnAudioRemoteConnect {
  public:
    FaultService() : mDeath(AIBinder_DeathRecipient_new(onDied)) {}

    ndk::ScopedAStatus registerSessionCallback(
            const std::shared_ptr<IAudioRemoteConnectCallback>& callback,
            OptResult* out) override {
        std::lock_guard<std::mutex> lock(mMutex);
        // The strong reference keeps the callback's proxy alive after this call returns.
        // kAwaitDeath needs it later, both for the death link and to call the dead object.
        mCallback = callback;
        // The cookie is a bare pointer to this service, so the service has to outlive the link. In
        // the child it does, as it is held until the process ends. The link status goes back as
        // the result code, which lets the client tell the test that the link is in place.
        out->code = AIBinder_linkToDeath(callback->asBinder().get(), mDeath.get(), this);
        return ndk::ScopedAStatus::ok();
    }

    ndk::ScopedAStatus unRegisterSessionCallback(OptResult* out) override {
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }

    ndk::ScopedAStatus postMsg(int32_t msgType, const std::string& msg, OptResult* out) override {
        if (msgType == kBlock) {
            (void)!write(gEnteredFd, "!", 1);
            // The byte is written first, since nothing after it is reached. pause() returns after
            // a signal handler has run, hence the loop: only the end of the process frees this
            // thread.
            for (;;) pause();
        }
        if (msgType == kAwaitDeath) {
            std::shared_ptr<IAudioRemoteConnectCallback> callback;
            {
                std::unique_lock<std::mutex> lock(mMutex);
                // The predicate is checked before sleeping, so a death that came before this call
                // counts too. After 10 seconds without one the wait gives up and the code stays 0,
                // which fails the test instead of hanging it.
                mDied.wait_for(lock, 10s, [&] { return mDeaths > 0; });
                out->code = mDeaths;
                // Copied under the lock and called after it is released, so the outgoing call does
                // not hold up onDied, which takes the same mutex.
                callback = mCallback;
            }
            if (callback == nullptr) return ndk::ScopedAStatus::ok();
            OptResult ignored;
            // The outcome of calling the dead client is the result under test, so it is packed
            // into the message as text. A dead callback that fails with STATUS_DEAD_OBJECT (-32)
            // gives "alive=0;call=-32".
            ndk::ScopedAStatus call = callback->onMsgRecived(1, "anyone there?", &ignored);
            out->message = std::string("alive=") +
                           (AIBinder_isAlive(callback->asBinder().get()) ? "1" : "0") +
                           ";call=" + std::to_string(call.getStatus());
            return ndk::ScopedAStatus::ok();
        }
        // Every other type is an echo. Sending back the caller's own text lets a test see that the
        // reply belongs to its call.
        out->code = msgType;
        out->message = msg;
        return ndk::ScopedAStatus::ok();
    }

  private:
    // Static because the recipient takes a plain function; the cookie leads back to the service.
    // The lock is released before notifying, so the woken waiter does not run straight into a held
    // mutex.
    static void onDied(void* cookie) {
        auto* self = static_cast<FaultService*>(cookie);
        {
            std::lock_guard<std::mutex> lock(self->mMutex);
            ++self->mDeaths;
        }
        self->mDied.notify_all();
    }

    ndk::ScopedAIBinder_DeathRecipient mDeath;
    std::mutex mMutex;
    std::condition_variable mDied;
    int mDeaths = 0;
    std::shared_ptr<IAudioRemoteConnectCallback> mCallback;
};

// Does nothing when called. It matters only as an object living in the client process, whose death
// the service can watch.
class QuietCallback : public BnAudioRemoteConnectCallback {
  public:
    ndk::ScopedAStatus readStreamBuffer(InfoData*, OptResult*) override {
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus writeStreamBuffer(const InfoData&, OptResult*) override {
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus onMsgRecived(int32_t, const std::string&, OptResult*) override {
        return ndk::ScopedAStatus::ok();
    }
};



// The service child (forked before this process has threads); its standard
// error goes to <root>/service.err.
class FaultsTest : public ProcessTest {
  protected:
    // Forks the service and waits for its publishing result. Each side closes the pipe ends it
    // does not use: with the parent's write ends closed, a child that dies early leaves the parent
    // reading end of file, not waiting for data that cannot come.
    void SetUp() override {
        ProcessTest::SetUp();
        mServiceErr = mRoot + "/service.err";
        mEntered = std::make_unique<Pipe>();
        Pipe ready;
        mService = Child([&]() -> int {
            ready.closeRead();
            mEntered->closeRead();
            gEnteredFd = mEntered->writeFd();
            // Redirected before the service exists, so whatever the service logs lands in the file
            // that the malformed input test counts lines in.
            const int err = open(mServiceErr.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (err < 0 || dup2(err, STDERR_FILENO) < 0) return 126;
            auto service = ndk::SharedRefBase::make<FaultService>();
            ready.sendInt(AServiceManager_addService(service->asBinder().get(), kInstance));
            ABinderProcess_joinThreadPool();
            // Reached only if joining the pool returns, which a serving process does not expect;
            // the exit code sets that apart from 126, a failed redirect.
            return 2;
        });
        ready.closeWrite();
        mEntered->closeWrite();
        // Starts at a value that is not EX_NONE, so a result that was never filled in cannot pass
        // for success.
        int32_t published = -1000;
        ASSERT_TRUE(ready.receiveInt(&published));
        ASSERT_EQ(EX_NONE, published);
    }
    // Kills instead of asking the service to stop, because its threads may be blocked for good in
    // kBlock. This also runs after a test that has already killed the service itself.
    void TearDown() override {
        mService.kill();
        mEntered.reset();
        ProcessTest::TearDown();
    }

    // Looks the service up without waiting, which is enough after SetUp. The result is null when
    // nothing answers under the name, so callers check it before use.
    std::shared_ptr<IAudioRemoteConnect> connect() {
        ndk::SpAIBinder binder(AServiceManager_checkService(kInstance));
        return IAudioRemoteConnect::fromBinder(binder);
    }

    std::unique_ptr<Pipe> mEntered;  // the service's blocked calls say they are in
    std::string mServiceErr;
    Child mService;
};

// --- a peer that dies ------------------------------------------------------------------

std::array<std::atomic<int>, 3> gDeaths;

// The cookie is not a pointer but an index into gDeaths, from 0 to 2, so each link has its own
// counter and a link that ran twice can be told from two that ran once.
void countDeath(void* cookie) { ++gDeaths[reinterpret_cast<uintptr_t>(cookie)]; }

// Blocks four calls inside the service, kills it, and checks that each caller gets an error, that
// each death link fires once, and that the proxy stays dead afterwards.
TEST_F(FaultsTest, ServiceKilledDuringCallsFailsEveryCallAndRunsEachDeathRecipientOnce) {
    std::shared_ptr<IAudioRemoteConnect> service = connect();
    ASSERT_NE(nullptr, service);
    AIBinder* binder = service->asBinder().get();
    // The counters are global and would carry over if the test ran again in the same process.
    for (auto& d : gDeaths) d = 0;
    ndk::ScopedAIBinder_DeathRecipient first(AIBinder_DeathRecipient_new(countDeath));
    ndk::ScopedAIBinder_DeathRecipient second(AIBinder_DeathRecipient_new(countDeath));
    ASSERT_EQ(STATUS_OK, AIBinder_linkToDeath(binder, first.get(), reinterpret_cast<void*>(0)));
    // The same recipient with another cookie is a separate link. Two recipients therefore make
    // three links, and three deaths are expected.
    ASSERT_EQ(STATUS_OK, AIBinder_linkToDeath(binder, first.get(), reinterpret_cast<void*>(1)));
    ASSERT_EQ(STATUS_OK, AIBinder_linkToDeath(binder, second.get(), reinterpret_cast<void*>(2)));

    constexpr int kCalls = 4;
    struct Call {
        // Written last by the calling thread. Once the test reads true here, the exception and
        // status stored before it are visible as well.
        std::atomic<bool> done{false};
        binder_exception_t exception = EX_NONE;
        binder_status_t status = STATUS_OK;
    };
    std::array<Call, kCalls> calls;
    std::vector<std::thread> threads;
    for (Call& call : calls) {
        // Each call needs its own thread, since a two-way call holds its caller until a reply or a
        // failure arrives.
        threads.emplace_back([&service, &call] {
            OptResult result;
            ndk::ScopedAStatus status = service->postMsg(kBlock, "", &result);
            call.exception = status.getExceptionCode();
            call.status = status.getStatus();
            call.done = true;
        });
    }
    char entered[kCalls];
    // Waits for four bytes, one from each call. Killing earlier could hit calls that had not yet
    // reached the service, which is a different case.
    ASSERT_TRUE(mEntered->receive(entered, kCalls));  // every call is inside the service
    mService.kill();

    // Polls the flags before joining, because joining a thread whose call never returned would
    // block forever.
    const bool allReturned = eventually([&] {
        for (const Call& c : calls) {
            if (!c.done) return false;
        }
        return true;
    });
    ASSERT_TRUE(allReturned) << "calls still wait on a dead service";
    for (auto& t : threads) t.join();
    for (const Call& c : calls) {
        EXPECT_EQ(EX_TRANSACTION_FAILED, c.exception);
        EXPECT_EQ(STATUS_DEAD_OBJECT, c.status);
    }
    // Recipients run on their own time, so the sum is polled. A sum of 3 could also be 2 + 1 + 0,
    // which is why each counter is compared with 1 further down.
    EXPECT_TRUE(eventually([] { return gDeaths[0] + gDeaths[1] + gDeaths[2] == 3; }));
    EXPECT_FALSE(AIBinder_isAlive(binder));

    // Later calls fail at once, and nothing runs a second time.
    OptResult result;
    EXPECT_EQ(STATUS_DEAD_OBJECT, service->postMsg(kEcho, "x", &result).getStatus());
    EXPECT_EQ(STATUS_DEAD_OBJECT, AIBinder_ping(binder));
    EXPECT_EQ(STATUS_DEAD_OBJECT, AIBinder_linkToDeath(binder, first.get(), nullptr));
    // The link existed, but the death used it up, so there is nothing left to remove.
    EXPECT_EQ(STATUS_NAME_NOT_FOUND,
              AIBinder_unlinkToDeath(binder, first.get(), reinterpret_cast<void*>(0)));
    for (const auto& d : gDeaths) EXPECT_EQ(1, d.load());
    EXPECT_EQ(nullptr, AServiceManager_checkService(kInstance));  // its socket is stale
}

// A client child registers a callback and is killed. The test then asks the service, over a
// connection of its own, what it saw.
TEST_F(FaultsTest, ClientKilledRunsTheServicesDeathRecipientAndItsCallbackProxyIsDead) {
    Pipe registered;
    Child client([&]() -> int {
        registered.closeRead();
        // Looked up inside the child, so the connection belongs to that process and ends with it.
        ndk::SpAIBinder binder(AServiceManager_waitForService(kInstance));
        std::shared_ptr<IAudioRemoteConnect> service = IAudioRemoteConnect::fromBinder(binder);
        if (service == nullptr) return 1;
        auto callback = ndk::SharedRefBase::make<QuietCallback>();
        OptResult result;
        if (!service->registerSessionCallback(callback, &result).isOk()) return 1;
        registered.sendInt(result.code);
        // Stays alive holding the callback, so that its end is the kill and not an ordinary exit.
        for (;;) pause();
    });
    registered.closeWrite();
    int32_t linked = -1000;
    ASSERT_TRUE(registered.receiveInt(&linked));
    ASSERT_EQ(STATUS_OK, linked);  // the service linked to the callback's death
    client.kill();

    std::shared_ptr<IAudioRemoteConnect> service = connect();
    ASSERT_NE(nullptr, service);
    OptResult result;
    // The service may learn of the death before or after this call arrives; its wait covers both
    // orders.
    ASSERT_TRUE(service->postMsg(kAwaitDeath, "", &result).isOk());
    EXPECT_EQ(1, result.code);  // the recipient ran once
    EXPECT_EQ("alive=0;call=" + std::to_string(STATUS_DEAD_OBJECT), result.message);
}

// --- a peer that writes nonsense ---------------------------------------------------------

// Where a case's bytes go: the connection's primary socket, or a call socket
// the peer opened the way a client does.
enum class On { kPrimary, kCallSocket };

// Builds a table of bad inputs, then sends each one on a fresh raw connection. After each, that
// connection must be closed while an ordinary client opened beforehand still gets its echo.
TEST_F(FaultsTest, MalformedInputClosesOnlyThatConnectionWithOneLogLine) {
    struct Case {
        const char* what;
        On on;
        std::vector<uint8_t> bytes;
        std::vector<int> fds;
    };
    std::vector<Case> cases;
    {
        std::string garbage = "GET / HTTP/1.1\r\nHost: binder\r\n\r\n";
        std::vector<uint8_t> bytes(garbage.begin(), garbage.end());
        // The text is 32 bytes long, so the case sends 96 in all.
        bytes.resize(bytes.size() + 64, 0xff);
        cases.push_back({"garbage bytes", On::kPrimary, bytes, {}});
        cases.push_back({"garbage bytes on a call socket", On::kCallSocket, bytes, {}});
    }
    {
        MessageHeader h = wireTransaction(0, 1);
        h.type = static_cast<MessageType>(9);
        cases.push_back({"an unknown message type", On::kCallSocket, wireMessage(h), {}});
    }
    {
        MessageHeader h = wireTransaction(0, 1);
        // Both sizes get the same value, so the limit is what is broken here and not the agreement
        // between them, which is the next case.
        h.payloadSize = h.dataSize = 0x7ffffff0;
        cases.push_back({"a message beyond the size limit", On::kCallSocket, wireAsIs(h), {}});
    }
    {
        MessageHeader h = wireTransaction(0, 1);
        h.payloadSize = 8;
        h.dataSize = 4;
        cases.push_back({"sizes that disagree", On::kCallSocket, wireAsIs(h, 8), {}});
    }
    {
        MessageHeader h;
        h.type = MessageType::kReply;
        h.id = 77;
        cases.push_back({"a reply to a transaction never sent", On::kCallSocket, wireMessage(h), {}});
        cases.push_back({"a reply on the primary", On::kPrimary, wireMessage(h), {}});
    }
    {
        MessageHeader h;
        h.type = MessageType::kRelease;
        h.handle = 5;
        h.code = 1;
        cases.push_back({"a release of a handle never given", On::kPrimary, wireMessage(h), {}});
    }
    {
        WireObject forged;
        forged.offset = 0;
        // This kind names a handle in the receiver's own table, so the message claims that the
        // service once gave out handle 99, which it never did on this new connection.
        forged.kind = WireKind::kReceiverBinder;
        forged.handle = 99;
        cases.push_back({"a forged handle in the object table", On::kCallSocket,
                         wireMessage(wireTransaction(0, FIRST_CALL_TRANSACTION),
                                     std::vector<uint8_t>(16, 0), {forged}),
                         {}});
    }
    {
        WireObject fd;
        fd.offset = 0;
        fd.kind = WireKind::kFd;
        cases.push_back({"a descriptor declared but not sent", On::kCallSocket,
                         wireMessage(wireTransaction(0, FIRST_CALL_TRANSACTION),
                                     std::vector<uint8_t>(16, 0), {fd}),
                         {}});
    }
    {
        WireObject object;
        object.kind = WireKind::kSenderBinder;
        std::vector<uint8_t> bytes = wireMessage(wireTransaction(0, FIRST_CALL_TRANSACTION),
                                                 std::vector<uint8_t>(16, 0), {object});
        // The object entry follows the header and the 16 data bytes, and its kind sits 4 bytes
        // into it, after the offset. The message is built whole and only this byte is changed, so
        // the rest stays well formed.
        bytes[binder_host::kHeaderSize + 16 + 4] = 9;  // the object's kind
        cases.push_back({"an unknown object kind", On::kCallSocket, bytes, {}});
    }
    cases.push_back({"a transaction with id 0", On::kCallSocket,
                     wireMessage(wireTransaction(0, binder_host::kPingTransaction, 0)), {}});
    // This case and the next swap the two sockets' roles: two-way calls belong on a call socket,
    // one-way calls on the primary.
    cases.push_back({"a two-way call on the primary", On::kPrimary,
                     wireMessage(wireTransaction(0, binder_host::kPingTransaction)), {}});
    cases.push_back({"a one-way call on a call socket", On::kCallSocket,
                     wireMessage(wireTransaction(0, binder_host::kPingTransaction, 1, FLAG_ONEWAY)),
                     {}});
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    // Call sockets that are Unix stream sockets but no pair the peer made.
    const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sa_family_t family = AF_UNIX;  // an address of the kernel's choice
    // Passing only the address family, with no path, makes Linux pick an abstract address, so no
    // socket file is left behind.
    ASSERT_EQ(0, bind(listening, reinterpret_cast<const sockaddr*>(&family), sizeof family));
    ASSERT_EQ(0, listen(listening, 1));
    const int unconnected = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(unconnected, 0);
    // A connection of the peer's to the service: its other end is the
    // service's own, and serving it would have the service call itself.
    RawPeer other(socketPath(binder_host::socketFileName(kInstance)));
    ASSERT_TRUE(other.connected());
    {
        // One valid offer serves four cases; only the descriptor sent along with it differs.
        MessageHeader offer;
        offer.type = MessageType::kSocket;
        offer.fdCount = 1;
        cases.push_back({"a call socket that is no socket", On::kPrimary, wireAsIs(offer), {null}});
        cases.push_back({"a listening call socket", On::kPrimary, wireAsIs(offer), {listening}});
        cases.push_back({"an unconnected call socket", On::kPrimary, wireAsIs(offer), {unconnected}});
        cases.push_back({"a call socket whose other end is the service's", On::kPrimary,
                         wireAsIs(offer), {other.primary.fd()}});
    }

    // A real client's connection, opened before and used after each case.
    std::shared_ptr<IAudioRemoteConnect> service = connect();
    ASSERT_NE(nullptr, service);
    const std::string path = socketPath(binder_host::socketFileName(kInstance));
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case costs its connection, so the next one needs a new peer.
        RawPeer raw(path);
        ASSERT_TRUE(raw.connected());
        if (c.on == On::kCallSocket) {
            RawSocket call = raw.openCallSocket();
            ASSERT_TRUE(call.valid());
            ASSERT_TRUE(call.send(c.bytes, c.fds));
            // A fault on a call socket has to end the whole connection: this socket closes, and so
            // does the primary checked below.
            EXPECT_TRUE(call.closedByPeer());
        } else {
            ASSERT_TRUE(raw.primary.send(c.bytes, c.fds));
        }
        EXPECT_TRUE(raw.primary.closedByPeer());
        OptResult result;
        // The case's name is the text to echo, so a late reply from an earlier case would not
        // match.
        ndk::ScopedAStatus status = service->postMsg(kEcho, c.what, &result);
        EXPECT_TRUE(status.isOk()) << status.getDescription();
        EXPECT_EQ(c.what, result.message);
    }
    close(null);
    close(listening);
    close(unconnected);
    // And a new connection is served too.
    service.reset();
    service = connect();
    ASSERT_NE(nullptr, service);
    OptResult result;
    EXPECT_TRUE(service->postMsg(kEcho, "new", &result).isOk());
    EXPECT_TRUE(AIBinder_isAlive(service->asBinder().get()));

    const std::string log = fileText(mServiceErr);
    // The raw peers connect from this process, so its pid marks their lines. The 18 cases must
    // give exactly 18 lines: a second line for one case, or a line for the ordinary client, breaks
    // the equality.
    EXPECT_EQ(cases.size(),
              countLines(log, "closing connection with pid " + std::to_string(getpid()) + ": "))
            << log;
}

// A bad target handle in a call is answered with an error status and the connection stays open,
// unlike a forged handle in the object table, which closes it.
TEST_F(FaultsTest, AForgedTargetHandleReachesNothing) {
    std::shared_ptr<IAudioRemoteConnect> service = connect();
    ASSERT_NE(nullptr, service);
    RawPeer raw(socketPath(binder_host::socketFileName(kInstance)));
    ASSERT_TRUE(raw.connected());
    RawSocket call = raw.openCallSocket();
    ASSERT_TRUE(call.valid());

    struct Case {
        const char* what;
        uint32_t handle;
        uint32_t code;
        int32_t status;
    };
    const Case cases[] = {
            {"a handle never given", 4242, FIRST_CALL_TRANSACTION, STATUS_BAD_VALUE},
            {"the root without the interface token", 0, FIRST_CALL_TRANSACTION, STATUS_BAD_TYPE},
            {"a ping of the root", 0, binder_host::kPingTransaction, STATUS_OK},
    };
    // Starts at 1 because a transaction with id 0 closes the connection. It grows with each case,
    // so a reply can be matched to its own request.
    uint32_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one call socket, so the successful ping at the end also shows that the
        // two refusals before it left the connection usable.
        ASSERT_TRUE(call.send(wireMessage(wireTransaction(c.handle, c.code, id))));
        MessageHeader reply;
        std::vector<uint8_t> payload;
        ASSERT_TRUE(call.receiveMessage(&reply, &payload));
        EXPECT_EQ(MessageType::kReply, reply.type);
        EXPECT_EQ(id, reply.id);
        EXPECT_EQ(c.status, reply.status);
        ++id;
    }
    OptResult result;
    EXPECT_TRUE(service->postMsg(kEcho, "still here", &result).isOk());
    EXPECT_EQ("still here", result.message);
}

}  // namespace
