// Messages on a connection (the long form is docs/wire-format.md).
//
// A connection is one Unix stream socket. Each message is a 44-byte header,
// then the parcel's data bytes, then its object table; the descriptors of the
// table travel as SCM_RIGHTS with the message's first byte. All numbers are
// little-endian.
//
//   header: u32 type | u32 payloadSize | u32 id | u32 nestedIn | u32 handle |
//           u32 code | u32 flags | i32 status | u32 dataSize | u32 objectCount |
//           u32 fdCount
//   object: u32 offset | u8 kind | u8 stability | u16 zero | u32 handle
//
// payloadSize = dataSize + 12 * objectCount. The kinds: a binder that the
// sender exports (handle in the sender's table), a binder that the receiver
// exported (handle in the receiver's table), a descriptor (the next one of the
// message's descriptors, in order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <android/binder_status.h>

#include "transport/unique_fd.h"

namespace binder_host {

enum class MessageType : uint32_t {
    kTransaction = 1,  // id: sender's transaction id; handle: receiver's object
    kReply = 2,        // id: the transaction replied to; status: its result
    kRelease = 3,      // handle: receiver's object; code: references dropped
    kSocket = 4,       // one descriptor: a new call socket of the sender's
    kServing = 5,      // the sender reads its primary socket from now on
};

enum class WireKind : uint8_t {
    kSenderBinder = 1,
    kReceiverBinder = 2,
    kFd = 3,
};

struct MessageHeader {
    MessageType type = MessageType::kTransaction;
    uint32_t payloadSize = 0;
    uint32_t id = 0;
    uint32_t nestedIn = 0;
    uint32_t handle = 0;
    uint32_t code = 0;
    uint32_t flags = 0;
    int32_t status = 0;
    uint32_t dataSize = 0;
    uint32_t objectCount = 0;
    uint32_t fdCount = 0;
};

struct WireObject {
    uint32_t offset = 0;
    WireKind kind = WireKind::kFd;
    uint8_t stability = 0;
    uint32_t handle = 0;
};

constexpr size_t kHeaderSize = 44;
constexpr size_t kWireObjectSize = 12;

// Exported for the tests that write messages by hand.
BINDER_HOST_EXPORT void encodeHeader(const MessageHeader& header, uint8_t out[kHeaderSize]);
BINDER_HOST_EXPORT void encodeObject(const WireObject& object, uint8_t out[kWireObjectSize]);
MessageHeader decodeHeader(const uint8_t in[kHeaderSize]);

struct Message {
    MessageHeader header;
    std::vector<uint8_t> data;
    std::vector<WireObject> objects;
    std::vector<UniqueFd> fds;
};

// Turns the byte stream and the descriptors received on a connection into
// messages, checking everything a peer could get wrong: the type, the
// declared sizes against each other and against the limits, the object
// kinds, the number of descriptors declared against the number received. It
// never allocates more than the limit for one message and owns every
// descriptor it was given until a message takes it.
class MessageDecoder {
  public:
    MessageDecoder(uint32_t maxPayloadBytes, uint32_t maxFds);

    // Space for the next read: at least `min` writable bytes. Call commit()
    // with the number of bytes actually read into it.
    uint8_t* reserve(size_t min, size_t* available);
    void commit(size_t n);
    void addFd(UniqueFd fd);

    enum class Result { kMessage, kNeedMore, kError };
    // The next complete message. kError leaves `error` naming the fault; the
    // decoder is then unusable.
    Result next(Message* out, std::string* error);

    // Bytes buffered but not yet returned as messages.
    size_t buffered() const { return mEnd - mBegin; }

  private:
    bool checkHeader(const MessageHeader& header, std::string* error) const;

    const uint32_t mMaxPayloadBytes;
    const uint32_t mMaxFds;
    std::vector<uint8_t> mBuffer;
    size_t mBegin = 0;
    size_t mEnd = 0;
    std::deque<UniqueFd> mFds;
    bool mFailed = false;
};

}  // namespace binder_host
