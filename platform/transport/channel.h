// A socket channel: the one place that sends and receives the transport's
// messages, with their descriptors (docs/wire-format.md, "Messages between
// processes").
//
// A Channel owns one end of a connected Unix stream socket. send() writes
// one message (plus any messages queued in front of it) with one sendmsg()
// when the socket's buffer has room, the descriptors travelling as
// SCM_RIGHTS with the first byte. receive() returns the next message: with
// one recvmsg() when the whole message is already there, which is the case
// for every message that fits the socket's buffer. The receive buffer grows
// with the bytes that arrived, never ahead of them. Nothing is allocated in
// the steady state: the receive buffer, the object entries and the
// descriptor list are reused from message to message.
//
// A Channel is not thread-safe: at any time one thread sends and one thread
// receives on it (the transport's sessions decide which, see session.h).
//
//   Channel channel(std::move(socket), transportLimits());
//   channel.send(header, data, table, fds);
//   IncomingMessage message;
//   std::string error;
//   if (channel.receive(Channel::kBlock, &message, &error) == Channel::Status::kMessage) ...
//
// sendWithDescriptors() and receiveWithDescriptors() are the system calls
// underneath, for the benchmarks' raw baseline and for test peers, so that
// no other code builds an SCM_RIGHTS message by hand.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "transport/limits.h"
#include "transport/message.h"
#include "transport/unique_fd.h"

namespace binder_host {

// One sendmsg() of `pieces` with `fdCount` descriptors as SCM_RIGHTS (none
// when 0). Returns what sendmsg returns (bytes sent, or -1 with errno);
// retried on EINTR. `flags` are added to MSG_NOSIGNAL.
ssize_t sendWithDescriptors(int socket, const iovec* pieces, size_t count, const int* fds,
                            size_t fdCount, int flags = 0);

// Sends all of `pieces`, the descriptors with the first byte, looping over
// partial writes. False (errno set) when the socket fails or, with a send
// timeout set on it, stays full for that long.
bool sendAllWithDescriptors(int socket, const iovec* pieces, size_t count, const int* fds,
                            size_t fdCount);

struct ReceivedBytes {
    ssize_t bytes = 0;        // what recvmsg returned (-1 with errno)
    bool fdsTruncated = false;  // the kernel dropped descriptors (MSG_CTRUNC)
};
// One recvmsg() into `buffer` (close-on-exec descriptors); the descriptors
// received are appended to *fds, owned. More than `maxFds` in one call set
// fdsTruncated (they are in *fds all the same, to be closed). Retried on
// EINTR.
ReceivedBytes receiveWithDescriptors(int socket, void* buffer, size_t size,
                                     std::vector<UniqueFd>* fds, size_t maxFds, int flags = 0);

// A message as received: valid until the next receive() on its channel.
struct IncomingMessage {
    MessageHeader header;
    const uint8_t* data = nullptr;  // header.dataSize bytes
    std::vector<WireObject> objects;
    std::vector<UniqueFd> fds;  // the message's descriptors, in table order
};

class Channel {
  public:
    Channel(UniqueFd socket, const TransportLimits& limits);
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    int fd() const { return mSocket.get(); }
    bool valid() const { return mSocket.valid(); }

    // Sends `prefix` (encoded messages to go first, such as releases; may be
    // empty), then one message: `header` (its sizes are filled in here),
    // `data`, the encoded object `table` and `fds`. Blocks while the socket
    // is full. False when the socket fails (the peer is gone).
    bool send(const std::vector<uint8_t>& prefix, MessageHeader header, const uint8_t* data,
              size_t dataSize, const std::vector<uint8_t>& table, const std::vector<int>& fds);
    bool send(const MessageHeader& header) {
        static const std::vector<uint8_t> kNone;
        static const std::vector<int> kNoFds;
        return send(kNone, header, nullptr, 0, kNone, kNoFds);
    }

    enum Mode { kBlock, kNoWait };
    enum class Status {
        kMessage,    // *out holds the next message
        kNoMessage,  // kNoWait: nothing complete yet; kBlock: the socket's receive timeout passed
        kClosed,     // end of file or a socket error: the peer is gone
        kBadInput,   // the peer sent what no correct peer sends; *error names it
    };
    // The next message. The decoder checks every declared size against the
    // limits before it allocates, and every descriptor against the
    // declarations; after kBadInput the channel is unusable.
    Status receive(Mode mode, IncomingMessage* out, std::string* error);

    // Whether part of a message is buffered, and since when (the first
    // receive() that ended without completing it).
    bool hasPartialMessage() const { return mEnd > mBegin || mFds.size() > mFdHead; }
    std::chrono::steady_clock::time_point partialSince() const { return mPartialSince; }
    // Whether bytes are buffered that the socket no longer has (complete
    // messages among them): a reader calls receive() again before it hands
    // the socket to a wait for readiness.
    bool hasBufferedBytes() const { return mEnd > mBegin; }

    // Frees the receive buffer when nothing is buffered (idle sockets then
    // cost no memory beyond the kernel's).
    void trim();
    // The bytes the receive buffer holds room for.
    size_t bufferCapacity() const { return mBuffer.capacity(); }

    // Wakes a thread blocked on the socket: its receive() returns kClosed.
    void shutdown();

  private:
    enum class Decoded { kMessage, kNeedMore, kError };
    Decoded decode(IncomingMessage* out, std::string* error);
    Result checkHeader(const MessageHeader& header) const;
    // How much the next read asks for.
    size_t readRoom() const;

    UniqueFd mSocket;
    const uint32_t mMaxPayloadBytes;
    const uint32_t mMaxFds;

    // [mBegin, mEnd) of mBuffer is received and not yet returned; the
    // message returned last lies just before mBegin.
    std::vector<uint8_t> mBuffer;
    size_t mBegin = 0;
    size_t mEnd = 0;
    std::vector<UniqueFd> mFds;  // received, not yet given to a message
    size_t mFdHead = 0;          // mFds[0, mFdHead) were given away
    bool mFailed = false;
    std::chrono::steady_clock::time_point mPartialSince{};
    bool mPartialTimed = false;
};

}  // namespace binder_host
