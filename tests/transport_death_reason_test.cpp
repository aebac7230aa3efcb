// A session keeps why it ended: the peer closed, or sent what no correct
// peer sends (naming the message or the limit); and a traced call that fails
// because its session died carries that reason beside STATUS_DEAD_OBJECT.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <gtest/gtest.h>

#include "objects/trace.h"
#include "transport/channel.h"
#include "transport/message.h"
#include "transport/session.h"
#include "transport_test_util.h"

namespace {

using binder_host::MessageHeader;
using binder_host::MessageType;
using binder_host::Session;
using binder_host::UniqueFd;

// A session not served by the pool, whose peer is the test's raw socket.
struct RawPeer {
    // Splits a connected socket pair: the session owns fds[0], and the test keeps fds[1] to write
    // raw bytes or hang up.
    explicit RawPeer(Session::Side side) {
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        Session::Options options;
        // Without the pool, what the peer sends waits in the socket until the test calls
        // pumpForTesting, so each test decides when the session sees it.
        options.pooled = false;
        session = Session::create(UniqueFd(fds[0]), nullptr, side, options);
        peer = UniqueFd(fds[1]);
    }
    ~RawPeer() {
        if (session) session->close();
    }
    // Sends a bare header with no body or descriptors, and returns false if the write fails.
    bool send(MessageHeader header) {
        uint8_t bytes[binder_host::kHeaderSize];
        binder_host::encodeHeader(header, bytes);
        iovec piece{bytes, sizeof bytes};
        return binder_host::sendAllWithDescriptors(peer.get(), &piece, 1, nullptr, 0);
    }

    std::shared_ptr<Session> session;
    UniqueFd peer;
};

// With the default flags of 0, a kTransaction counts as a two-way call, which is what the second
// protocol error case relies on.
MessageHeader message(MessageType type, uint32_t handle = 0, uint32_t flags = 0) {
    MessageHeader h;
    h.type = type;
    h.id = 7;
    h.handle = handle;
    h.flags = flags;
    h.code = 1;
    return h;
}

TEST(DeathReasonTest, ASessionTellsWhyItEnded) {
    struct Case {
        const char* name;
        // When true, `header` is left default and never sent.
        bool closes;  // the peer closes instead of sending `header`
        MessageHeader header;
        std::string reason;
    };
    const std::vector<Case> cases = {
            {"peer closes", true, {}, "peer closed: end of file"},
            {"reply on the primary", false, message(MessageType::kReply),
             "protocol error: reply on the control socket"},
            {"two-way call on the primary", false, message(MessageType::kTransaction),
             "protocol error: two-way call on the control socket"},
            {"release of a handle never sent", false, message(MessageType::kRelease, 5),
             "protocol error: release of handle 5 beyond what was sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh session, because every one of them ends it.
        RawPeer p(Session::Side::kAccepted);
        ASSERT_NE(nullptr, p.session);
        EXPECT_EQ("", p.session->deathReason());
        if (c.closes) {
            // Closing the test's end makes the session read end of file.
            p.peer.reset();
        } else {
            ASSERT_TRUE(p.send(c.header));
        }
        EXPECT_FALSE(p.session->pumpForTesting());
        EXPECT_FALSE(p.session->alive());
        EXPECT_EQ(c.reason, p.session->deathReason());
    }
}

TEST(DeathReasonTest, ACallThatFailsOfADeadSessionIsTracedWithTheReason) {
    // A writable array, since mkstemp replaces the X's in place; only the resulting name is used
    // afterwards.
    char pattern[] = "/tmp/binder-trace.XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string trace = pattern;
    setenv("BINDER_TRACE", trace.c_str(), 1);
    // Has to follow setenv, so that the new value of BINDER_TRACE is the one picked up.
    binder_host::rereadTraceForTesting();
    {
        RawPeer p(Session::Side::kConnected);
        ASSERT_NE(nullptr, p.session);
        // Taken while the session is still alive; declared after `p`, it is released before
        // ~RawPeer closes the session.
        ndk::SpAIBinder proxy(p.session->rootProxy());
        ASSERT_NE(nullptr, proxy.get());
        // The stray reply ends the session before the call is made, so the transaction below fails
        // without a peer to answer it.
        ASSERT_TRUE(p.send(message(MessageType::kReply)));
        EXPECT_FALSE(p.session->pumpForTesting());

        AParcel* in = nullptr;
        // Preparing the parcel still succeeds on the dead session; only the transact reports the
        // death. AIBinder_transact takes ownership of `in`, so just `out` is deleted here.
        ASSERT_EQ(STATUS_OK, AIBinder_prepareTransaction(proxy.get(), &in));
        AParcel* out = nullptr;
        EXPECT_EQ(STATUS_DEAD_OBJECT,
                  AIBinder_transact(proxy.get(), FIRST_CALL_TRANSACTION, &in, &out, 0));
        AParcel_delete(out);
    }
    unsetenv("BINDER_TRACE");
    binder_host::rereadTraceForTesting();
    const std::string lines = ttest::fileText(trace);
    // The traced line must hold the status name, its number and the session's death reason
    // together, for example -32 followed by the stray reply's error.
    EXPECT_NE(std::string::npos,
              lines.find("STATUS_DEAD_OBJECT (-32) (protocol error: reply on the control socket)"))
            << lines;
    unlink(trace.c_str());
}

}  // namespace
