// The primary's writer against a socketpair peer: a release never overtakes
// the message that named its object, primary-only releases go on the primary
// alone, and releases that met a full primary stay for the primary.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "transport/channel.h"
#include "transport/primary_writer.h"

namespace {

using binder_host::Channel;
using binder_host::IncomingMessage;
using binder_host::MessageHeader;
using binder_host::MessageType;
using binder_host::MutexLock;
using binder_host::PrimaryWriter;
using binder_host::TransportLimits;
using binder_host::UniqueFd;

TransportLimits limits() {
    TransportLimits l = binder_host::transportLimits();
    l.maxTransactionBytes = 1 << 20;
    return l;
}

// A writer on one end of a socketpair and a channel that reads the other.
struct Primary {
    explicit Primary(bool peerAlwaysReads) {
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        near = std::make_unique<Channel>(UniqueFd(fds[0]), limits());
        far = std::make_unique<Channel>(UniqueFd(fds[1]), limits());
        writer = std::make_unique<PrimaryWriter>(*near, peerAlwaysReads);
    }
    // The next message the peer reads: its type and its handle.
    std::pair<MessageType, uint32_t> next() {
        std::string error;
        EXPECT_EQ(Channel::Status::kMessage, far->receive(Channel::kBlock, &in, &error)) << error;
        return {in.header.type, in.header.handle};
    }
    bool nothingMore() {
        std::string error;
        return far->receive(Channel::kNoWait, &in, &error) == Channel::Status::kNoMessage;
    }

    std::unique_ptr<Channel> near;
    std::unique_ptr<Channel> far;
    std::unique_ptr<PrimaryWriter> writer;
    IncomingMessage in;
};

MessageHeader transaction(uint32_t handle) {
    MessageHeader h;
    h.type = MessageType::kTransaction;
    h.id = 1;
    h.handle = handle;
    return h;
}

// The releases encoded in `bytes`, as handles.
std::vector<uint32_t> handlesIn(const std::vector<uint8_t>& bytes) {
    std::vector<uint32_t> handles;
    for (size_t at = 0; at + binder_host::kHeaderSize <= bytes.size(); at += binder_host::kHeaderSize) {
        const MessageHeader h = binder_host::decodeHeader(bytes.data() + at);
        EXPECT_EQ(MessageType::kRelease, h.type);
        handles.push_back(h.handle);
    }
    return handles;
}

// Holds the writer from another thread until release().
class Holder {
  public:
    explicit Holder(PrimaryWriter& writer) : mThread([this, &writer] {
        MutexLock lock(writer.mutex());
        mHeld = true;
        while (!mLetGo) std::this_thread::yield();
    }) {
        while (!mHeld) std::this_thread::yield();
    }
    void release() {
        mLetGo = true;
        mThread.join();
    }

  private:
    std::atomic<bool> mHeld{false};
    std::atomic<bool> mLetGo{false};
    std::thread mThread;
};

TEST(PrimaryWriterTest, AReleaseQueuedWhileAMessageIsWrittenFollowsIt) {
    Primary p(true);
    // Larger than the socket holds: the writer blocks inside the message
    // until the peer reads, holding the primary meanwhile.
    const std::vector<uint8_t> data(512 * 1024, 0x5a);
    std::atomic<bool> writing{false};
    std::atomic<bool> letGo{false};
    std::thread writer([&] {
        MutexLock lock(p.writer->mutex());
        p.writer->scratch().table.clear();
        writing = true;
        EXPECT_TRUE(p.writer->send(transaction(9), data.data(), data.size()));
        while (!letGo) std::this_thread::yield();  // still the primary's writer
    });
    while (!writing) std::this_thread::yield();
    // Once bytes of the message are on the socket, the writer has taken what
    // was queued before it: a release queued from now on is behind it.
    pollfd ready{p.far->fd(), POLLIN, 0};
    ASSERT_EQ(1, poll(&ready, 1, 30000));
    p.writer->queueRelease(9, 1, true);  // cannot take the writer: queued
    const auto first = p.next();
    EXPECT_EQ(std::make_pair(MessageType::kTransaction, 9u), first);
    if (first.first != MessageType::kTransaction) p.next();  // lets the writer finish
    // The socket has room now, but the primary still has its writer: a flush
    // must not write.
    p.writer->tryFlush();
    EXPECT_TRUE(p.nothingMore());
    letGo = true;
    writer.join();
    EXPECT_TRUE(p.nothingMore());
    p.writer->tryFlush();
    EXPECT_EQ(std::make_pair(MessageType::kRelease, 9u), p.next());
}

TEST(PrimaryWriterTest, PrimaryOnlyReleasesNeverGoOnAnotherSocket) {
    Primary p(false);
    Holder holder(*p.writer);
    p.writer->queueRelease(7, 1, false);
    p.writer->queueRelease(8, 1, true);
    EXPECT_TRUE(p.writer->haveReleasesFor(false));
    std::vector<uint8_t> callSocket;
    p.writer->takeReleases(&callSocket, false);
    EXPECT_EQ(std::vector<uint32_t>{7}, handlesIn(callSocket));
    EXPECT_FALSE(p.writer->haveReleasesFor(false));
    EXPECT_TRUE(p.writer->haveReleasesFor(true));
    holder.release();

    // The next message on the primary carries it in front.
    {
        MutexLock lock(p.writer->mutex());
        p.writer->scratch().table.clear();
        EXPECT_TRUE(p.writer->send(transaction(3), nullptr, 0));
    }
    EXPECT_EQ(std::make_pair(MessageType::kRelease, 8u), p.next());
    EXPECT_EQ(std::make_pair(MessageType::kTransaction, 3u), p.next());
    EXPECT_FALSE(p.writer->haveReleasesFor(true));
}

TEST(PrimaryWriterTest, ReleasesThatMetAFullPrimaryStayForThePrimary) {
    Primary p(true);
    // Fill the socket with whole header-only messages until it takes no more.
    MessageHeader filler;
    filler.type = MessageType::kServing;
    std::vector<uint8_t> bytes(binder_host::kHeaderSize);
    binder_host::encodeHeader(filler, bytes.data());
    size_t fillers = 0;
    std::vector<uint8_t> rest;
    for (;;) {
        iovec piece{bytes.data(), bytes.size()};
        const ssize_t n = binder_host::sendWithDescriptors(p.near->fd(), &piece, 1, nullptr, 0,
                                                           MSG_DONTWAIT);
        if (n < 0) break;
        ++fillers;
        if (static_cast<size_t>(n) < bytes.size()) {
            rest.assign(bytes.begin() + n, bytes.end());
            break;
        }
    }
    p.writer->queueRelease(5, 2, false);  // the flush finds the socket full
    EXPECT_FALSE(p.writer->haveReleasesFor(false));
    EXPECT_TRUE(p.writer->haveReleasesFor(true));

    std::thread reader([&] {
        for (size_t i = 0; i < fillers; ++i) EXPECT_EQ(MessageType::kServing, p.next().first);
        EXPECT_EQ(std::make_pair(MessageType::kRelease, 5u), p.next());
        EXPECT_EQ(2u, p.in.header.code);
    });
    if (!rest.empty()) {
        iovec piece{rest.data(), rest.size()};
        EXPECT_TRUE(binder_host::sendAllWithDescriptors(p.near->fd(), &piece, 1, nullptr, 0));
    }
    // Each flush that finds the socket still full puts them back again.
    while (p.writer->haveReleasesFor(true)) {
        p.writer->tryFlush();
        std::this_thread::yield();
    }
    reader.join();
}

}  // namespace
