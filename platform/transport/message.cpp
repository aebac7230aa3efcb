#include "transport/message.h"

#include <algorithm>
#include <cstring>

#include "parcel/endian.h"

namespace binder_host {
namespace {

using wire::load32;
using wire::store32;

}  // namespace

MessageHeader decodeHeader(const uint8_t* p) {
    MessageHeader h;
    h.type = static_cast<MessageType>(load32(p));
    h.payloadSize = load32(p + 4);
    h.id = load32(p + 8);
    h.nestedIn = load32(p + 12);
    h.handle = load32(p + 16);
    h.code = load32(p + 20);
    h.flags = load32(p + 24);
    h.status = static_cast<int32_t>(load32(p + 28));
    h.dataSize = load32(p + 32);
    h.objectCount = load32(p + 36);
    h.fdCount = load32(p + 40);
    return h;
}

namespace {

// The read size that keeps system calls few without holding much memory.
constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

void encodeHeader(const MessageHeader& h, uint8_t out[kHeaderSize]) {
    store32(out, static_cast<uint32_t>(h.type));
    store32(out + 4, h.payloadSize);
    store32(out + 8, h.id);
    store32(out + 12, h.nestedIn);
    store32(out + 16, h.handle);
    store32(out + 20, h.code);
    store32(out + 24, h.flags);
    store32(out + 28, static_cast<uint32_t>(h.status));
    store32(out + 32, h.dataSize);
    store32(out + 36, h.objectCount);
    store32(out + 40, h.fdCount);
}

void encodeObject(const WireObject& o, uint8_t out[kWireObjectSize]) {
    store32(out, o.offset);
    out[4] = static_cast<uint8_t>(o.kind);
    out[5] = o.stability;
    out[6] = 0;
    out[7] = 0;
    store32(out + 8, o.handle);
}

MessageDecoder::MessageDecoder(uint32_t maxPayloadBytes, uint32_t maxFds)
    : mMaxPayloadBytes(maxPayloadBytes), mMaxFds(maxFds) {}

uint8_t* MessageDecoder::reserve(size_t min, size_t* available) {
    min = std::max(min, kReadChunk);
    if (mBuffer.size() - mEnd < min) {
        if (mBegin > 0) {
            std::memmove(mBuffer.data(), mBuffer.data() + mBegin, mEnd - mBegin);
            mEnd -= mBegin;
            mBegin = 0;
        }
        if (mBuffer.size() - mEnd < min) mBuffer.resize(mEnd + min);
    }
    *available = mBuffer.size() - mEnd;
    return mBuffer.data() + mEnd;
}

void MessageDecoder::commit(size_t n) { mEnd += std::min(n, mBuffer.size() - mEnd); }

void MessageDecoder::addFd(UniqueFd fd) { mFds.push_back(std::move(fd)); }

bool MessageDecoder::checkHeader(const MessageHeader& h, std::string* error) const {
    const uint64_t expected =
            static_cast<uint64_t>(h.dataSize) + static_cast<uint64_t>(h.objectCount) * kWireObjectSize;
    switch (h.type) {
        case MessageType::kTransaction:
        case MessageType::kReply:
            break;
        case MessageType::kRelease:
            // No payload means no data either: next() copies dataSize bytes.
            if (h.payloadSize != 0 || h.dataSize != 0 || h.objectCount != 0 || h.fdCount != 0 ||
                h.code == 0) {
                *error = "malformed release";
                return false;
            }
            return true;
        default:
            *error = "unknown message type " + std::to_string(static_cast<uint32_t>(h.type));
            return false;
    }
    if (h.payloadSize > mMaxPayloadBytes) {
        *error = "message of " + std::to_string(h.payloadSize) + " bytes exceeds the limit of " +
                 std::to_string(mMaxPayloadBytes);
        return false;
    }
    if (expected != h.payloadSize) {
        *error = "payload size does not match data and object table";
        return false;
    }
    if (h.fdCount > mMaxFds || h.fdCount > h.objectCount) {
        *error = "too many descriptors declared";
        return false;
    }
    return true;
}

MessageDecoder::Result MessageDecoder::next(Message* out, std::string* error) {
    if (mFailed) {
        *error = "decoder failed before";
        return Result::kError;
    }
    auto fail = [&](std::string why) {
        mFailed = true;
        *error = std::move(why);
        mFds.clear();
        return Result::kError;
    };
    // One message's descriptors, plus those of the next one that a single
    // read may bring along, is all an honest peer can have pending.
    if (mFds.size() > 2 * static_cast<size_t>(mMaxFds)) return fail("too many descriptors pending");
    const size_t have = mEnd - mBegin;
    if (have < kHeaderSize) {
        // Descriptors travel with a message's first byte, so with no bytes
        // pending every descriptor received must have been claimed.
        if (have == 0 && !mFds.empty()) return fail("descriptors without a message");
        return Result::kNeedMore;
    }
    const uint8_t* p = mBuffer.data() + mBegin;
    const MessageHeader header = decodeHeader(p);
    std::string why;
    if (!checkHeader(header, &why)) return fail(why);
    const size_t total = kHeaderSize + header.payloadSize;
    if (have < total) return Result::kNeedMore;
    if (mFds.size() < header.fdCount) return fail("fewer descriptors received than declared");

    Message message;
    message.header = header;
    p += kHeaderSize;
    message.data.assign(p, p + header.dataSize);
    p += header.dataSize;
    message.objects.reserve(header.objectCount);
    uint32_t fdObjects = 0;
    for (uint32_t i = 0; i < header.objectCount; ++i, p += kWireObjectSize) {
        WireObject o;
        o.offset = load32(p);
        o.kind = static_cast<WireKind>(p[4]);
        o.stability = p[5];
        o.handle = load32(p + 8);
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
        message.objects.push_back(o);
    }
    if (fdObjects != header.fdCount) return fail("descriptor entries do not match the count");
    message.fds.reserve(header.fdCount);
    for (uint32_t i = 0; i < header.fdCount; ++i) {
        message.fds.push_back(std::move(mFds.front()));
        mFds.pop_front();
    }
    mBegin += total;
    if (mBegin == mEnd) {
        mBegin = mEnd = 0;
        if (!mFds.empty()) return fail("more descriptors received than declared");
    }
    *out = std::move(message);
    return Result::kMessage;
}

}  // namespace binder_host
