#include "transport/channel.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "parcel/endian.h"

namespace binder_host {
namespace {

// What one recvmsg() asks for at least: big enough that a message of the
// sizes calls usually have arrives in one read, small enough that a socket
// costs little while it is read.
constexpr size_t kReadChunk = 64 * 1024;
// The most descriptors a message can declare (the kernel's SCM_MAX_FD).
constexpr size_t kMaxFdsAtOnce = 253;

// A control buffer big enough for the most descriptors a recvmsg() can
// bring; on the reader's stack (a thread-local would cost a TLS lookup per
// receive).
constexpr size_t kControlSize = CMSG_SPACE(kMaxFdsAtOnce * sizeof(int));

}  // namespace

ssize_t sendWithDescriptors(int socket, const iovec* pieces, size_t count, const int* fds,
                            size_t fdCount, int flags) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(pieces);
    msg.msg_iovlen = count;
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxFdsAtOnce * sizeof(int))];
    if (fdCount > 0) {
        if (fdCount > kMaxFdsAtOnce) {
            errno = EINVAL;
            return -1;
        }
        const size_t bytes = fdCount * sizeof(int);
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(bytes);
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(bytes);
        std::memcpy(CMSG_DATA(cmsg), fds, bytes);
    }
    ssize_t n;
    do {
        n = ::sendmsg(socket, &msg, MSG_NOSIGNAL | flags);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool sendAllWithDescriptors(int socket, const iovec* pieces, size_t count, const int* fds,
                            size_t fdCount) {
    // A copy of the piece list that partial writes can advance.
    constexpr size_t kMaxPieces = 8;
    iovec local[kMaxPieces];
    if (count > kMaxPieces) {
        errno = EINVAL;
        return false;
    }
    size_t left = 0;
    for (size_t i = 0; i < count; ++i) {
        local[i] = pieces[i];
        left += pieces[i].iov_len;
    }
    iovec* first = local;
    while (left > 0) {
        while (count > 0 && first->iov_len == 0) {
            ++first;
            --count;
        }
        const ssize_t n = sendWithDescriptors(socket, first, count, fds, fdCount);
        if (n <= 0) {
            if (n == 0) errno = EPIPE;
            return false;
        }
        fds = nullptr;  // they went with the first bytes
        fdCount = 0;
        size_t sent = static_cast<size_t>(n);
        left -= sent;
        while (count > 0 && sent >= first->iov_len) {
            sent -= first->iov_len;
            ++first;
            --count;
        }
        if (count > 0) {
            first->iov_base = static_cast<uint8_t*>(first->iov_base) + sent;
            first->iov_len -= sent;
        }
    }
    return true;
}

ReceivedBytes receiveWithDescriptors(int socket, void* buffer, size_t size,
                                     std::vector<UniqueFd>* fds, size_t maxFds, int flags) {
    iovec iov{buffer, size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[kControlSize];
    msg.msg_control = control;
    // Room for every descriptor one message can carry, whatever `maxFds`:
    // the ones beyond it are taken and closed here rather than left to the
    // kernel's truncation (which an emulator may not carry out).
    msg.msg_controllen = sizeof control;
    ReceivedBytes result;
    do {
        result.bytes = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC | flags);
    } while (result.bytes < 0 && errno == EINTR);
    if (result.bytes < 0) return result;
    size_t taken = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds->emplace_back(fd);
            ++taken;
        }
    }
    result.fdsTruncated = (msg.msg_flags & MSG_CTRUNC) != 0 || taken > maxFds;
    return result;
}

// --- Channel ----------------------------------------------------------------------------

Channel::Channel(UniqueFd socket, const TransportLimits& limits)
    : mSocket(std::move(socket)),
      mMaxPayloadBytes(limits.maxTransactionBytes),
      mMaxFds(limits.maxFdsPerTransaction) {}

bool Channel::send(const std::vector<uint8_t>& prefix, MessageHeader header, const uint8_t* data,
                   size_t dataSize, const std::vector<uint8_t>& table, const std::vector<int>& fds) {
    header.dataSize = static_cast<uint32_t>(dataSize);
    header.objectCount = static_cast<uint32_t>(table.size() / kWireObjectSize);
    header.payloadSize = static_cast<uint32_t>(dataSize + table.size());
    header.fdCount = static_cast<uint32_t>(fds.size());
    uint8_t encoded[kHeaderSize];
    encodeHeader(header, encoded);
    iovec pieces[4] = {
            {const_cast<uint8_t*>(prefix.data()), prefix.size()},
            {encoded, kHeaderSize},
            {const_cast<uint8_t*>(data), dataSize},
            {const_cast<uint8_t*>(table.data()), table.size()},
    };
    if (!fds.empty() && !prefix.empty()) {
        // Descriptors travel with the first byte of their own message, so
        // the prefix goes on its own.
        iovec first = pieces[0];
        if (!sendAllWithDescriptors(mSocket.get(), &first, 1, nullptr, 0)) return false;
        pieces[0].iov_len = 0;
    }
    return sendAllWithDescriptors(mSocket.get(), pieces, 4, fds.data(), fds.size());
}

Result Channel::checkHeader(const MessageHeader& h) const {
    switch (h.type) {
        case MessageType::kTransaction:
        case MessageType::kReply:
            break;
        case MessageType::kRelease:
            // No payload means no data either: decode() copies dataSize bytes.
            if (h.payloadSize != 0 || h.dataSize != 0 || h.objectCount != 0 || h.fdCount != 0 ||
                h.code == 0) {
                return Result::fail(STATUS_BAD_VALUE, "malformed release");
            }
            return {};
        case MessageType::kSocket:
            if (h.payloadSize != 0 || h.dataSize != 0 || h.objectCount != 0 || h.fdCount != 1) {
                return Result::fail(STATUS_BAD_VALUE, "malformed socket message");
            }
            return {};
        case MessageType::kServing:
            if (h.payloadSize != 0 || h.dataSize != 0 || h.objectCount != 0 || h.fdCount != 0) {
                return Result::fail(STATUS_BAD_VALUE, "malformed serving message");
            }
            return {};
        default:
            return Result::fail(STATUS_BAD_VALUE, "unknown message type " +
                                                          std::to_string(static_cast<uint32_t>(h.type)));
    }
    const uint64_t expected =
            static_cast<uint64_t>(h.dataSize) + static_cast<uint64_t>(h.objectCount) * kWireObjectSize;
    if (h.payloadSize > mMaxPayloadBytes) {
        return Result::fail(STATUS_FAILED_TRANSACTION,
                            "message of " + std::to_string(h.payloadSize) +
                                    " bytes exceeds the limit of " + std::to_string(mMaxPayloadBytes));
    }
    if (expected != h.payloadSize) {
        return Result::fail(STATUS_BAD_VALUE, "payload size does not match data and object table");
    }
    if (h.fdCount > mMaxFds || h.fdCount > h.objectCount) {
        return Result::fail(STATUS_FAILED_TRANSACTION, "too many descriptors declared");
    }
    return {};
}

Channel::Decoded Channel::decode(IncomingMessage* out, std::string* error) {
    auto fail = [&](std::string why) {
        mFailed = true;
        *error = std::move(why);
        mFds.clear();
        mFdHead = 0;
        return Decoded::kError;
    };
    const size_t pendingFds = mFds.size() - mFdHead;
    // One message's descriptors, plus those of the next one that a single
    // read may bring along, is all an honest peer can have pending.
    if (pendingFds > 2 * static_cast<size_t>(std::max<uint32_t>(mMaxFds, 1))) {
        return fail("too many descriptors pending");
    }
    const size_t have = mEnd - mBegin;
    if (have < kHeaderSize) {
        // Descriptors travel with a message's first byte, so with no bytes
        // pending every descriptor received must have been claimed.
        if (have == 0 && pendingFds > 0) return fail("descriptors without a message");
        return Decoded::kNeedMore;
    }
    const uint8_t* p = mBuffer.data() + mBegin;
    const MessageHeader header = decodeHeader(p);
    if (Result r = checkHeader(header); !r) return fail(r.reason());
    const size_t total = kHeaderSize + header.payloadSize;
    if (have < total) return Decoded::kNeedMore;
    if (pendingFds < header.fdCount) return fail("fewer descriptors received than declared");

    out->header = header;
    p += kHeaderSize;
    out->data = p;
    p += header.dataSize;
    out->objects.clear();
    uint32_t fdObjects = 0;
    for (uint32_t i = 0; i < header.objectCount; ++i, p += kWireObjectSize) {
        WireObject o;
        o.offset = wire::load32(p);
        o.kind = static_cast<WireKind>(p[4]);
        o.stability = p[5];
        o.handle = wire::load32(p + 8);
        if (p[6] != 0 || p[7] != 0 || o.stability > 1) return fail("malformed object entry");
        switch (o.kind) {
            case WireKind::kSenderBinder:
            case WireKind::kReceiverBinder:
                break;
            case WireKind::kFd:
                ++fdObjects;
                break;
            default:
                return fail("unknown object kind");
        }
        out->objects.push_back(o);
    }
    if (header.type != MessageType::kSocket && fdObjects != header.fdCount) {
        return fail("descriptor entries do not match the count");
    }
    out->fds.clear();
    for (uint32_t i = 0; i < header.fdCount; ++i) out->fds.push_back(std::move(mFds[mFdHead++]));
    if (mFdHead == mFds.size()) {
        mFds.clear();
        mFdHead = 0;
    }
    mBegin += total;
    // A message that follows starts its own clock.
    mPartialTimed = false;
    if (mBegin == mEnd && mFds.size() > mFdHead) {
        return fail("more descriptors received than declared");
    }
    return Decoded::kMessage;
}

size_t Channel::readRoom() const {
    // A chunk, or, for a larger message, room for the rest of it but at most
    // as much again as has arrived of it: the buffer grows with the bytes
    // that came (doubling per read), never with what a header declares, so
    // headers alone cost a chunk per socket whatever size they claim.
    const size_t have = mEnd - mBegin;
    if (have < kHeaderSize) return kReadChunk;
    const MessageHeader h = decodeHeader(mBuffer.data() + mBegin);
    const size_t rest = kHeaderSize + static_cast<size_t>(h.payloadSize) - have;
    return std::max(kReadChunk, std::min(rest, have));
}

Channel::Status Channel::receive(Mode mode, IncomingMessage* out, std::string* error) {
    if (mFailed) {
        *error = "the channel failed before";
        return Status::kBadInput;
    }
    for (;;) {
        switch (decode(out, error)) {
            case Decoded::kMessage:
                return Status::kMessage;
            case Decoded::kError:
                return Status::kBadInput;
            case Decoded::kNeedMore:
                break;
        }
        const size_t want = readRoom();
        if (mBegin == mEnd) {
            mBegin = mEnd = 0;
        } else if (mBuffer.size() - mEnd < want && mBegin > 0) {
            std::memmove(mBuffer.data(), mBuffer.data() + mBegin, mEnd - mBegin);
            mEnd -= mBegin;
            mBegin = 0;
        }
        if (mBuffer.size() - mEnd < want) mBuffer.resize(mEnd + want);

        const size_t fdsBefore = mFds.size();
        const ReceivedBytes r = receiveWithDescriptors(
                mSocket.get(), mBuffer.data() + mEnd, mBuffer.size() - mEnd, &mFds,
                std::max<uint32_t>(mMaxFds, 1), mode == kNoWait ? MSG_DONTWAIT : 0);
        if (r.fdsTruncated) {
            mFailed = true;
            mFds.clear();
            mFdHead = 0;
            *error = "descriptors beyond the limit were sent";
            return Status::kBadInput;
        }
        if (r.bytes < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (hasPartialMessage() && !mPartialTimed) {
                    mPartialTimed = true;
                    mPartialSince = std::chrono::steady_clock::now();
                }
                return Status::kNoMessage;
            }
            *error = std::string("read failed: ") + std::strerror(errno);
            return Status::kClosed;
        }
        if (r.bytes == 0) {
            // Descriptors that came with no byte belong to no message.
            mFds.resize(fdsBefore);
            *error = "end of file";
            return Status::kClosed;
        }
        mEnd += static_cast<size_t>(r.bytes);
    }
}

void Channel::trim() {
    if (mBegin == mEnd && mFds.empty()) {
        mBegin = mEnd = 0;
        std::vector<uint8_t>().swap(mBuffer);
    }
}

void Channel::shutdown() { ::shutdown(mSocket.get(), SHUT_RDWR); }

}  // namespace binder_host
