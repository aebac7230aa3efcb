// The socket channel over a socketpair: messages with their data, object
// tables and descriptors arrive as they were sent, several in one write or
// one across many; a message that no correct peer sends is refused without
// leaking a descriptor; partial messages, timeouts and end of file are told
// apart.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "transport/channel.h"
#include "transport_test_util.h"

namespace {

using binder_host::Channel;
using binder_host::IncomingMessage;
using binder_host::MessageHeader;
using binder_host::MessageType;
using binder_host::TransportLimits;
using binder_host::UniqueFd;
using binder_host::WireKind;
using binder_host::WireObject;

// The bad-input cases below are built around these two numbers: a payload limit of 1048576 bytes
// and at most four descriptors. The large message of 900 KiB has to fit under the first. Change a
// limit here and those cases must move with it.
TransportLimits smallLimits() {
    TransportLimits limits = binder_host::transportLimits();
    limits.maxTransactionBytes = 1 << 20;
    limits.maxFdsPerTransaction = 4;
    return limits;
}

// Only one end is a Channel. The other stays a bare descriptor so that a test can write any bytes
// at all, including ones that break the format.
struct Pair {
    Pair() {
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        near = std::make_unique<Channel>(UniqueFd(fds[0]), smallLimits());
        far = fds[1];
    }
    // A test that closes the far end itself sets far to -1. Closing the number a second time could
    // hit an unrelated descriptor that has been given the same number since.
    ~Pair() {
        if (far >= 0) close(far);
    }
    std::unique_ptr<Channel> near;
    int far = -1;
};

// Entries lie back to back, so object i starts at i * kWireObjectSize. No objects give an empty
// table.
std::vector<uint8_t> encodeTable(const std::vector<WireObject>& objects) {
    std::vector<uint8_t> table(objects.size() * binder_host::kWireObjectSize);
    for (size_t i = 0; i < objects.size(); ++i) {
        binder_host::encodeObject(objects[i], &table[i * binder_host::kWireObjectSize]);
    }
    return table;
}

// The bytes of one message as a peer would write them.
std::vector<uint8_t> rawMessage(MessageHeader header, const std::vector<uint8_t>& data,
                                const std::vector<WireObject>& objects) {
    const std::vector<uint8_t> table = encodeTable(objects);
    // The sizes are computed here and replace whatever the caller put in its header; fdCount is
    // left as given. The payload counts data and table but not the header: 16 data bytes without
    // objects give dataSize 16, objectCount 0 and payloadSize 16.
    header.dataSize = static_cast<uint32_t>(data.size());
    header.objectCount = static_cast<uint32_t>(objects.size());
    header.payloadSize = static_cast<uint32_t>(data.size() + table.size());
    std::vector<uint8_t> bytes(binder_host::kHeaderSize);
    binder_host::encodeHeader(header, bytes.data());
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.insert(bytes.end(), table.begin(), table.end());
    return bytes;
}

bool writeRaw(int fd, const std::vector<uint8_t>& bytes, const std::vector<int>& fds = {}) {
    // iovec has no const form, hence the cast; sending only reads the bytes.
    iovec piece{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    return binder_host::sendAllWithDescriptors(fd, &piece, 1, fds.data(), fds.size());
}

// Each call opens a new descriptor, which the caller has to close.
int devNull() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(ChannelTest, MessagesArriveWithTheirDataTablesAndDescriptors) {
    Pair pair;
    // The channel closes the descriptor it is given, and Pair closes far, so the channel gets a
    // duplicate.
    Channel far(UniqueFd(dup(pair.far)), smallLimits());
    const std::vector<uint8_t> data = {'B', 'N', 'D', 'R', 1, 2, 3, 4, 'F', 'D', 'E', 'S'};
    WireObject binder;
    // The two objects name offsets 0 and 8, both inside the 12 data bytes above.
    binder.offset = 0;
    binder.kind = WireKind::kSenderBinder;
    binder.stability = 1;
    binder.handle = 7;
    WireObject fd;
    fd.offset = 8;
    fd.kind = WireKind::kFd;
    UniqueFd null(devNull());
    MessageHeader header;
    header.type = MessageType::kTransaction;
    header.id = 3;
    header.handle = 9;
    header.code = 42;
    header.flags = 0x10;
    // A release goes in front of it, in the same write.
    MessageHeader release;
    release.type = MessageType::kRelease;
    release.handle = 5;
    release.code = 2;
    std::vector<uint8_t> prefix(binder_host::kHeaderSize);
    binder_host::encodeHeader(release, prefix.data());
    // The encoded release is passed as the prefix, so both messages leave through one send.
    ASSERT_TRUE(far.send(prefix, header, data.data(), data.size(), encodeTable({binder, fd}),
                         {null.get()}));

    IncomingMessage in;
    std::string error;
    // The first receive must end exactly where the release ends and leave the transaction for the
    // second, although both may already have been read from the socket together.
    ASSERT_EQ(Channel::Status::kMessage, pair.near->receive(Channel::kBlock, &in, &error)) << error;
    EXPECT_EQ(MessageType::kRelease, in.header.type);
    EXPECT_EQ(5u, in.header.handle);
    EXPECT_EQ(2u, in.header.code);
    ASSERT_EQ(Channel::Status::kMessage, pair.near->receive(Channel::kBlock, &in, &error)) << error;
    EXPECT_EQ(MessageType::kTransaction, in.header.type);
    EXPECT_EQ(3u, in.header.id);
    EXPECT_EQ(9u, in.header.handle);
    EXPECT_EQ(42u, in.header.code);
    EXPECT_EQ(0x10u, in.header.flags);
    ASSERT_EQ(data.size(), in.header.dataSize);
    EXPECT_EQ(0, std::memcmp(data.data(), in.data, data.size()));
    ASSERT_EQ(2u, in.objects.size());
    EXPECT_EQ(WireKind::kSenderBinder, in.objects[0].kind);
    EXPECT_EQ(7u, in.objects[0].handle);
    EXPECT_EQ(1, in.objects[0].stability);
    EXPECT_EQ(WireKind::kFd, in.objects[1].kind);
    EXPECT_EQ(8u, in.objects[1].offset);
    ASSERT_EQ(1u, in.fds.size());
    EXPECT_TRUE(in.fds[0].valid());
    EXPECT_NE(null.get(), in.fds[0].get());  // a descriptor of its own
    // With both messages taken, no bytes may be left over.
    EXPECT_FALSE(pair.near->hasPartialMessage());
}

TEST(ChannelTest, ALargeMessageCrossesInManyWritesAndReads) {
    Pair pair;
    std::vector<uint8_t> data(900 * 1024);
    // As 7 is odd, the pattern runs through all 256 byte values before it repeats: index 36 gives
    // 252, index 37 gives 259, stored as 3. A lost or shifted chunk therefore shows up in the
    // comparison unless the shift is a multiple of 256.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    MessageHeader header;
    header.type = MessageType::kReply;
    header.id = 1;
    // Sending needs its own thread: once the socket's buffers are full, the writer blocks until
    // the other side reads, and on a single thread nobody would.
    std::thread writer([&] {
        Channel far(UniqueFd(dup(pair.far)), smallLimits());
        EXPECT_TRUE(far.send({}, header, data.data(), data.size(), {}, {}));
    });
    IncomingMessage in;
    std::string error;
    ASSERT_EQ(Channel::Status::kMessage, pair.near->receive(Channel::kBlock, &in, &error)) << error;
    writer.join();
    ASSERT_EQ(data.size(), in.header.dataSize);
    EXPECT_EQ(0, std::memcmp(data.data(), in.data, data.size()));
}

TEST(ChannelTest, PartialMessagesTimeoutsAndEndOfFileAreToldApart) {
    Pair pair;
    MessageHeader header;
    header.type = MessageType::kTransaction;
    header.id = 1;
    const std::vector<uint8_t> whole = rawMessage(header, std::vector<uint8_t>(16, 'x'), {});
    IncomingMessage in;
    std::string error;

    // Nothing yet.
    EXPECT_EQ(Channel::Status::kNoMessage, pair.near->receive(Channel::kNoWait, &in, &error));
    // A receive that found no bytes must not count as the start of a message.
    EXPECT_FALSE(pair.near->hasPartialMessage());

    // Half a header, then the rest of the message.
    ASSERT_TRUE(writeRaw(pair.far, std::vector<uint8_t>(whole.begin(), whole.begin() + 20)));
    // The status is the same as for an empty socket. Only hasPartialMessage() tells that 20 bytes
    // have been read and kept.
    EXPECT_EQ(Channel::Status::kNoMessage, pair.near->receive(Channel::kNoWait, &in, &error));
    EXPECT_TRUE(pair.near->hasPartialMessage());
    const auto since = pair.near->partialSince();
    EXPECT_LE(since, std::chrono::steady_clock::now());
    // The rest starts at byte 20, so the message is whole only if the channel joins it to the
    // bytes it kept.
    ASSERT_TRUE(writeRaw(pair.far, std::vector<uint8_t>(whole.begin() + 20, whole.end())));
    ASSERT_EQ(Channel::Status::kMessage, pair.near->receive(Channel::kNoWait, &in, &error));
    EXPECT_EQ(16u, in.header.dataSize);
    EXPECT_FALSE(pair.near->hasPartialMessage());

    // A blocking receive ends at the socket's receive timeout.
    timeval timeout{0, 20 * 1000};
    // The timeout is 20000 microseconds, 20 ms. Without it the blocking receive on a quiet socket
    // would never return.
    ASSERT_EQ(0, setsockopt(pair.near->fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout));
    EXPECT_EQ(Channel::Status::kNoMessage, pair.near->receive(Channel::kBlock, &in, &error));

    // End of file, with or without a partial message.
    ASSERT_TRUE(writeRaw(pair.far, std::vector<uint8_t>(whole.begin(), whole.begin() + 4)));
    // The four bytes written before the close can still be read, so the channel meets end of file
    // with a header begun.
    close(pair.far);
    pair.far = -1;
    EXPECT_EQ(Channel::Status::kClosed, pair.near->receive(Channel::kBlock, &in, &error));
}

TEST(ChannelTest, InputNoCorrectPeerSendsIsRefusedAndItsDescriptorsClosed) {
    struct Case {
        const char* what;
        MessageHeader header;
        std::vector<uint8_t> data;
        std::vector<WireObject> objects;
        // How many descriptors really travel with the bytes, whatever number the header declares.
        size_t fdsSent;
        bool asIs;  // the header's sizes as given, not computed
        // Zero bytes sent after the header when asIs is set. It may be less than the header
        // declares: the oversized case sends none, so the refusal has to come from the header
        // alone.
        size_t payload;
    };
    auto header = [](MessageType type) {
        MessageHeader h;
        h.type = type;
        h.id = 1;
        h.code = 1;
        return h;
    };
    WireObject fd;
    fd.kind = WireKind::kFd;
    WireObject badKind;
    badKind.kind = static_cast<WireKind>(9);
    WireObject badStability;
    badStability.kind = WireKind::kSenderBinder;
    badStability.stability = 2;
    MessageHeader tooLarge = header(MessageType::kTransaction);
    // 1048580 bytes, four beyond the limit. Both sizes are equal, so they do not also disagree.
    tooLarge.payloadSize = tooLarge.dataSize = (1 << 20) + 4;
    MessageHeader disagree = header(MessageType::kTransaction);
    // The data accounts for 4 of the 8 payload bytes. All 8 are sent, so the receiver is not
    // merely waiting for more.
    disagree.payloadSize = 8;
    disagree.dataSize = 4;
    MessageHeader releaseWithData = header(MessageType::kRelease);
    releaseWithData.dataSize = 4096;
    MessageHeader socketWithoutFd = header(MessageType::kSocket);
    socketWithoutFd.fdCount = 0;
    MessageHeader servingWithData = header(MessageType::kServing);
    servingWithData.payloadSize = servingWithData.dataSize = 4;
    MessageHeader manyFds = header(MessageType::kTransaction);
    // One above the limit of four. None is sent, so the declared number is what gets refused.
    manyFds.fdCount = 5;
    const Case cases[] = {
            {"an unknown type", header(static_cast<MessageType>(9)), {}, {}, 0, false, 0},
            {"a payload beyond the limit", tooLarge, {}, {}, 0, true, 0},
            {"sizes that disagree", disagree, {}, {}, 0, true, 8},
            {"a release that declares data", releaseWithData, {}, {}, 0, true, 0},
            {"a socket message without its descriptor", socketWithoutFd, {}, {}, 0, true, 0},
            {"a serving message with data", servingWithData, {}, {}, 0, true, 4},
            {"more descriptors declared than allowed", manyFds, std::vector<uint8_t>(4), {}, 0,
             true, 4},
            {"a descriptor declared, none sent", header(MessageType::kTransaction),
             std::vector<uint8_t>(4), {fd}, 0, false, 0},
            {"a descriptor sent, none declared", header(MessageType::kTransaction),
             std::vector<uint8_t>(4), {}, 1, false, 0},
            {"more descriptors sent than the limit", header(MessageType::kTransaction),
             std::vector<uint8_t>(4), {fd}, 6, false, 0},
            {"an unknown object kind", header(MessageType::kTransaction), std::vector<uint8_t>(4),
             {badKind}, 0, false, 0},
            {"a stability that does not exist", header(MessageType::kTransaction),
             std::vector<uint8_t>(4), {badStability}, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken before the sockets exist and compared after the inner block has closed everything
        // it owns. A descriptor that the channel received and failed to close would be an extra
        // entry.
        const std::set<std::string> before = ttest::openFds();
        {
            Pair pair;
            std::vector<uint8_t> bytes;
            if (c.asIs) {
                bytes.resize(binder_host::kHeaderSize + c.payload);
                binder_host::encodeHeader(c.header, bytes.data());
            } else {
                bytes = rawMessage(c.header, c.data, c.objects);
                // Here the header declares one descriptor for each kFd object: a table with one
                // declares 1 even if none is sent, and an empty table declares 0 even if one is.
                // The count is patched into the bytes already encoded.
                if (c.header.fdCount == 0) {
                    MessageHeader h = binder_host::decodeHeader(bytes.data());
                    for (const WireObject& o : c.objects) h.fdCount += o.kind == WireKind::kFd;
                    binder_host::encodeHeader(h, bytes.data());
                }
            }
            std::vector<UniqueFd> sent;
            std::vector<int> numbers;
            for (size_t i = 0; i < c.fdsSent; ++i) {
                // sent keeps the descriptors open until the block ends; numbers holds the same
                // ones as plain integers for the call.
                sent.emplace_back(devNull());
                numbers.push_back(sent.back().get());
            }
            ASSERT_TRUE(writeRaw(pair.far, bytes, numbers));
            IncomingMessage in;
            std::string error;
            // All the bytes are already waiting, so kNoMessage here would mean that the channel
            // took bad input for an unfinished message.
            EXPECT_EQ(Channel::Status::kBadInput, pair.near->receive(Channel::kNoWait, &in, &error));
            EXPECT_FALSE(error.empty());
            // A channel that failed stays failed.
            EXPECT_EQ(Channel::Status::kBadInput, pair.near->receive(Channel::kNoWait, &in, &error));
        }
        EXPECT_EQ(before, ttest::openFds());
    }
}

TEST(ChannelTest, TheRawHelpersCarryDescriptorsBothWays) {
    Pair pair;
    UniqueFd null(devNull());
    // The same number twice still arrives as two separate descriptors.
    const int fds[] = {null.get(), null.get()};
    char text[] = "hello";
    iovec piece{text, 5};
    ASSERT_EQ(5, binder_host::sendWithDescriptors(pair.far, &piece, 1, fds, 2));
    char buffer[16];
    std::vector<UniqueFd> received;
    binder_host::ReceivedBytes r =
            binder_host::receiveWithDescriptors(pair.near->fd(), buffer, sizeof buffer, &received, 4);
    ASSERT_EQ(5, r.bytes);
    EXPECT_FALSE(r.fdsTruncated);
    EXPECT_EQ(2u, received.size());

    // More than the receiver accepts: flagged, and every one still owned
    // (closed with the vector).
    ASSERT_EQ(5, binder_host::sendWithDescriptors(pair.far, &piece, 1, fds, 2));
    // Closes the two from the first round, so that the count below is for the second alone.
    received.clear();
    r = binder_host::receiveWithDescriptors(pair.near->fd(), buffer, sizeof buffer, &received, 1);
    EXPECT_TRUE(r.fdsTruncated);
    EXPECT_EQ(2u, received.size());
}

}  // namespace
