// A release never overtakes a message that named the same object back to its
// owner (session.h, "References"). Each rule is shown against a peer that
// speaks the wire by hand over a socketpair and reads its sockets in the
// order that would expose a release sent too early: the session under test
// is not pooled, so the test's own pumping serves it and every step is done
// when pumpForTesting() returns.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <gtest/gtest.h>

#include "parcel/parcel_impl.h"
#include "transport/session.h"
#include "transport_peer.h"

namespace {

using binder_host::MessageHeader;
using binder_host::MessageType;
using binder_host::Session;
using binder_host::UniqueFd;
using binder_host::WireKind;
using binder_host::WireObject;
using ttest::RawSocket;

constexpr uint32_t kPeerHandle = 7;  // the peer's object, as the peer exports it

enum : transaction_code_t {
    kKeep = FIRST_CALL_TRANSACTION,  // binder in: the service keeps it
    kReturnKept,                     // replies with the kept binder, keeping it no more
    kOnewayThenDrop,                 // a one-way call naming the kept binder, then drops it
    kNothing,                        // replies with nothing
    kOnewayCode,                     // the one-way call's code
};

// The service's root object: its handler is set by each test.
struct Root {
    std::function<binder_status_t(transaction_code_t, const AParcel*, AParcel*)> handle;
};
void* onCreate(void* args) { return args; }
void onDestroy(void*) {}
binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                           AParcel* out) {
    return static_cast<Root*>(AIBinder_getUserData(binder))->handle(code, in, out);
}
const AIBinder_Class* rootClass() {
    static const AIBinder_Class* clazz =
            AIBinder_Class_define("test.ReleaseOrder", onCreate, onDestroy, onTransact);
    return clazz;
}

// A request as the peer sends it: the interface token, then maybe one
// binder, the peer's own object (its export handle kPeerHandle).
struct Payload {
    std::vector<uint8_t> data;
    std::vector<WireObject> objects;
};
Payload peerRequest(bool withBinder, uint32_t handle = kPeerHandle) {
    ndk::SpAIBinder stand(AIBinder_new(rootClass(), nullptr));
    AParcel* parcel = nullptr;
    EXPECT_EQ(STATUS_OK, AIBinder_prepareTransaction(stand.get(), &parcel));
    ndk::ScopedAParcel owned(parcel);
    if (withBinder) {
        EXPECT_EQ(STATUS_OK, AParcel_writeStrongBinder(parcel, stand.get()));
    }
    Payload p;
    p.data.assign(parcel->data.begin(), parcel->data.end());
    if (withBinder) {
        WireObject o;
        o.offset = parcel->objects.at(0).offset;
        o.kind = WireKind::kSenderBinder;
        o.stability = 0;
        o.handle = handle;
        p.objects.push_back(o);
    }
    return p;
}

struct Received {
    MessageHeader header;
    std::vector<uint8_t> payload;
    bool ok = false;

    std::vector<WireObject> objects() const {
        std::vector<WireObject> out;
        for (uint32_t i = 0; i < header.objectCount; ++i) {
            const uint8_t* p = payload.data() + header.dataSize + i * binder_host::kWireObjectSize;
            WireObject o;
            o.offset = ttest::wireLoad32(p);
            o.kind = static_cast<WireKind>(p[4]);
            o.stability = p[5];
            o.handle = ttest::wireLoad32(p + 8);
            out.push_back(o);
        }
        return out;
    }
};

Received nextMessage(RawSocket& socket) {
    Received r;
    r.ok = socket.receiveMessage(&r.header, &r.payload, std::chrono::milliseconds(2000));
    return r;
}

bool readable(const RawSocket& socket) {
    pollfd p{socket.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// A service session (not pooled) whose peer is the test: the peer's primary
// and one call socket it offered.
class ReleaseOrderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        // The service's end, seen from outside: lets a test fill its send
        // buffer the way a peer that stopped reading its primary would.
        mServiceEnd = UniqueFd(::dup(fds[0]));
        ASSERT_TRUE(mServiceEnd.valid());
        mRootObject.handle = [this](transaction_code_t code, const AParcel* in, AParcel* out) {
            return serve(code, in, out);
        };
        mRoot.set(AIBinder_new(rootClass(), &mRootObject));
        Session::Options options;
        options.pooled = false;
        mSession = Session::create(UniqueFd(fds[0]), mRoot.get(), Session::Side::kAccepted, options);
        ASSERT_NE(nullptr, mSession);
        mPrimary = RawSocket(UniqueFd(fds[1]));
        int pair[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
        UniqueFd theirs(pair[1]);
        MessageHeader offer;
        offer.type = MessageType::kSocket;
        offer.fdCount = 1;
        ASSERT_TRUE(mPrimary.send(ttest::wireAsIs(offer), {theirs.get()}));
        mCall = RawSocket(UniqueFd(pair[0]));
        ASSERT_TRUE(mSession->pumpForTesting());
    }
    void TearDown() override {
        mKept.set(nullptr);
        mAlsoKept.clear();
        if (mSession) mSession->close();
        mSession.reset();
    }

    binder_status_t serve(transaction_code_t code, const AParcel* in, AParcel* out) {
        switch (code) {
            case kKeep: {
                AIBinder* binder = nullptr;
                const binder_status_t status = AParcel_readStrongBinder(in, &binder);
                if (mKept.get() == nullptr) {
                    mKept.set(binder);
                } else {
                    mAlsoKept.emplace_back(binder);
                }
                return status;
            }
            case kReturnKept: {
                // The reply holds the only reference from here on.
                const binder_status_t status = AParcel_writeStrongBinder(out, mKept.get());
                mKept.set(nullptr);
                return status;
            }
            case kOnewayThenDrop: {
                AParcel* raw = nullptr;
                binder_status_t status = AIBinder_prepareTransaction(mKept.get(), &raw);
                if (status != STATUS_OK) return status;
                AParcel_writeStrongBinder(raw, mKept.get());
                AParcel* reply = nullptr;
                status = AIBinder_transact(mKept.get(), kOnewayCode, &raw, &reply, FLAG_ONEWAY);
                AParcel_delete(reply);
                if (status != STATUS_OK) return status;
                if (mFillPrimaryAfterOneway) fillServiceSendBuffer();
                mKept.set(nullptr);
                return status;
            }
            default:
                return STATUS_OK;
        }
    }

    // Writes bytes on the service's end of the primary until the socket
    // takes no more, as if the peer had stopped reading it there.
    void fillServiceSendBuffer() {
        std::vector<uint8_t> chunk(4096, 0);
        for (size_t size : {chunk.size(), size_t{1}}) {
            for (;;) {
                const ssize_t n = ::send(mServiceEnd.get(), chunk.data(), size,
                                         MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0) {
                    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
                    break;
                }
                mFiller += static_cast<size_t>(n);
            }
        }
    }

    void skipFiller() {
        std::vector<uint8_t> bytes(mFiller);
        ASSERT_TRUE(mPrimary.receive(bytes.data(), bytes.size()));
        mFiller = 0;
    }

    void call(transaction_code_t code, uint32_t id, bool withBinder = false,
              uint32_t handle = kPeerHandle) {
        const Payload request = peerRequest(withBinder, handle);
        ASSERT_TRUE(mCall.send(ttest::wireMessage(ttest::wireTransaction(0, code, id),
                                                  request.data, request.objects)));
        ASSERT_TRUE(mSession->pumpForTesting());
    }

    void sendServing() {
        MessageHeader serving;
        serving.type = MessageType::kServing;
        ASSERT_TRUE(mPrimary.send(ttest::wireAsIs(serving)));
        ASSERT_TRUE(mSession->pumpForTesting());
    }

    // The service holds a proxy of the peer's kPeerHandle.
    void giveServiceAProxy() {
        call(kKeep, 1, true);
        const Received reply = nextMessage(mCall);
        ASSERT_TRUE(reply.ok);
        ASSERT_EQ(MessageType::kReply, reply.header.type);
        ASSERT_EQ(STATUS_OK, reply.header.status);
        ASSERT_NE(nullptr, mKept.get());
    }

    static void expectRelease(const Received& m, uint32_t count) {
        ASSERT_TRUE(m.ok) << "no release came";
        EXPECT_EQ(MessageType::kRelease, m.header.type);
        EXPECT_EQ(kPeerHandle, m.header.handle);
        EXPECT_EQ(count, m.header.code);
    }

    UniqueFd mServiceEnd;
    Root mRootObject;
    ndk::SpAIBinder mRoot;
    ndk::SpAIBinder mKept;
    std::vector<ndk::SpAIBinder> mAlsoKept;
    bool mFillPrimaryAfterOneway = false;
    size_t mFiller = 0;
    std::shared_ptr<Session> mSession;
    RawSocket mPrimary;
    RawSocket mCall;
};

// A proxy named in a reply is kept until the peer's next message on that
// socket: a peer that reads its primary first must not see the release
// before it has read the reply that names the object.
TEST_F(ReleaseOrderTest, AProxyNamedInAReplyIsReleasedOnlyAfterThePeersNextMessageOnThatSocket) {
    sendServing();  // releases may go on the primary at once
    giveServiceAProxy();

    call(kReturnKept, 2);
    // The reply named the object and was the proxy's last holder; the peer
    // has not answered on the socket yet, so nothing may be on the primary.
    EXPECT_FALSE(readable(mPrimary)) << "the release went out before the reply was read";
    const Received reply = nextMessage(mCall);
    ASSERT_TRUE(reply.ok);
    ASSERT_EQ(MessageType::kReply, reply.header.type);
    const std::vector<WireObject> objects = reply.objects();
    ASSERT_EQ(1u, objects.size());
    EXPECT_EQ(WireKind::kReceiverBinder, objects[0].kind);
    EXPECT_EQ(kPeerHandle, objects[0].handle);

    // The peer's next message on the socket shows the reply was read: the
    // proxy goes, and its release comes.
    call(kNothing, 3);
    expectRelease(nextMessage(mPrimary), 1);
    const Received last = nextMessage(mCall);
    ASSERT_TRUE(last.ok);
    EXPECT_EQ(MessageType::kReply, last.header.type);
}

// A proxy named in a one-way call on the primary has its release sent on
// the primary behind that call: a peer that does not read its primary yet
// (it does not serve) must not get the release in front of a reply on a
// call socket, ahead of the one-way call still waiting in its primary.
TEST_F(ReleaseOrderTest, AProxyNamedInAOnewayCallIsReleasedOnThePrimaryBehindTheCall) {
    giveServiceAProxy();

    call(kOnewayThenDrop, 2);
    const Received reply = nextMessage(mCall);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(MessageType::kReply, reply.header.type)
            << "a release overtook the one-way call on the call socket";
    EXPECT_EQ(STATUS_OK, reply.header.status);

    const Received oneway = nextMessage(mPrimary);
    ASSERT_TRUE(oneway.ok);
    ASSERT_EQ(MessageType::kTransaction, oneway.header.type);
    EXPECT_EQ(kPeerHandle, oneway.header.handle);
    EXPECT_NE(0u, oneway.header.flags & FLAG_ONEWAY);
    const std::vector<WireObject> objects = oneway.objects();
    ASSERT_EQ(1u, objects.size());
    EXPECT_EQ(WireKind::kReceiverBinder, objects[0].kind);
    EXPECT_EQ(kPeerHandle, objects[0].handle);
    expectRelease(nextMessage(mPrimary), 1);
}

// A release for the primary that finds it full waits for the primary's
// writer: it goes out on the primary once there is room, never in front of
// a message on a call socket, and is not lost.
TEST_F(ReleaseOrderTest, AReleaseThatFindsThePrimaryFullWaitsForThePrimaryAndIsNotLost) {
    giveServiceAProxy();
    mFillPrimaryAfterOneway = true;

    call(kOnewayThenDrop, 2);
    const Received reply = nextMessage(mCall);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(MessageType::kReply, reply.header.type)
            << "the release left the full primary for a call socket";
    EXPECT_EQ(STATUS_OK, reply.header.status);

    const Received oneway = nextMessage(mPrimary);
    ASSERT_TRUE(oneway.ok);
    ASSERT_EQ(MessageType::kTransaction, oneway.header.type);
    EXPECT_EQ(kPeerHandle, oneway.header.handle);
    skipFiller();
    // The primary has room again; the next write there carries the release.
    sendServing();
    expectRelease(nextMessage(mPrimary), 1);
    call(kNothing, 3);
    const Received last = nextMessage(mCall);
    ASSERT_TRUE(last.ok);
    EXPECT_EQ(MessageType::kReply, last.header.type);
}

// Releases sent on the primary at once go through the primary's writer: one
// that comes while a one-way call is being written waits for it, and never
// lands inside it. Each call is larger than the socket holds; in the middle
// of each the peer reads part of it (room for a release) and drops a proxy.
TEST_F(ReleaseOrderTest, AReleaseNeverLandsInsideAOnewayCallBeingWritten) {
    constexpr uint32_t kCalls = 16;  // one proxy dropped in the middle of each
    constexpr size_t kCallBytes = 384 * 1024;
    constexpr size_t kPeek = 128 * 1024;  // more than the kernel keeps in one piece
    sendServing();  // releases go on the primary at once
    giveServiceAProxy();
    for (uint32_t i = 0; i < kCalls; ++i) {
        call(kKeep, 2 + i, true, kPeerHandle + 1 + i);
        const Received reply = nextMessage(mCall);
        ASSERT_TRUE(reply.ok);
        ASSERT_EQ(STATUS_OK, reply.header.status);
    }
    ASSERT_EQ(kCalls, mAlsoKept.size());

    std::atomic<int> failedCalls{0};
    std::thread writer([&] {
        const std::vector<int8_t> bytes(kCallBytes, 0x5a);
        for (uint32_t i = 0; i < kCalls; ++i) {
            AParcel* raw = nullptr;
            AParcel* reply = nullptr;
            if (AIBinder_prepareTransaction(mKept.get(), &raw) != STATUS_OK ||
                AParcel_writeByteArray(raw, bytes.data(), static_cast<int32_t>(bytes.size())) !=
                        STATUS_OK ||
                AIBinder_transact(mKept.get(), kOnewayCode, &raw, &reply, FLAG_ONEWAY) !=
                        STATUS_OK) {
                ++failedCalls;
            }
            AParcel_delete(raw);
            AParcel_delete(reply);
        }
    });

    uint32_t calls = 0;
    std::vector<bool> released(kCalls, false);
    auto allReleased = [&] {
        return std::all_of(released.begin(), released.end(), [](bool r) { return r; });
    };
    std::string fault;
    bool flushed = false;
    while (fault.empty() && (calls < kCalls || !allReleased())) {
        if (calls == kCalls && !flushed && !readable(mPrimary)) {
            // The releases that waited behind the last call go with the next
            // message on the primary.
            writer.join();
            sendServing();
            flushed = true;
        }
        uint8_t head[binder_host::kHeaderSize];
        if (!mPrimary.receive(head, sizeof head, std::chrono::milliseconds(5000))) {
            fault = "the primary ended or stalled";
            break;
        }
        const MessageHeader h = binder_host::decodeHeader(head);
        if (h.type == MessageType::kRelease && h.code == 1 && h.handle > kPeerHandle &&
            h.handle <= kPeerHandle + kCalls && !released[h.handle - kPeerHandle - 1]) {
            released[h.handle - kPeerHandle - 1] = true;
            continue;
        }
        if (h.type != MessageType::kTransaction || h.handle != kPeerHandle ||
            h.code != kOnewayCode || h.dataSize <= kCallBytes || h.payloadSize < h.dataSize ||
            h.payloadSize > 2 * kCallBytes) {
            fault = "a message no writer sent: type " + std::to_string(static_cast<uint32_t>(h.type)) +
                    ", handle " + std::to_string(h.handle) + ", code " + std::to_string(h.code);
            break;
        }
        std::vector<uint8_t> payload(h.payloadSize);
        size_t got = 0;
        if (!mAlsoKept.empty()) {
            // The writer is in the middle of the call (it is larger than the
            // socket holds); reading part of it makes room for a release.
            if (!mPrimary.receive(payload.data(), kPeek)) {
                fault = "the primary ended or stalled";
                break;
            }
            got = kPeek;
            mAlsoKept.pop_back();  // its release is due now, in the middle of the call
        }
        if (!mPrimary.receive(payload.data() + got, payload.size() - got, std::chrono::milliseconds(5000))) {
            fault = "the primary ended or stalled";
            break;
        }
        // The array is the end of the data: any byte but the writer's is a
        // release that landed inside the call.
        const uint8_t* array = payload.data() + h.dataSize - kCallBytes;
        if (std::any_of(array, array + kCallBytes, [](uint8_t b) { return b != 0x5a; })) {
            fault = "foreign bytes inside one-way call " + std::to_string(calls);
            break;
        }
        ++calls;
    }
    if (!fault.empty()) {
        fault += " (" + std::to_string(calls) + " calls, " +
                 std::to_string(std::count(released.begin(), released.end(), true)) +
                 " releases read)";
        mPrimary.close();  // ends the session, so the writer stops
    }
    if (writer.joinable()) writer.join();
    EXPECT_EQ("", fault);
    EXPECT_EQ(kCalls, calls);
    EXPECT_TRUE(allReleased());
    if (fault.empty()) {
        EXPECT_EQ(0, failedCalls.load());
    }
}

}  // namespace
