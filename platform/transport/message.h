// The messages of the transport (the long form is docs/wire-format.md); the
// channel (channel.h) sends and receives them.
//
// A connection is a set of Unix stream sockets (session.h). Each message is
// a 44-byte header, then the parcel's data bytes, then its object table; the
// descriptors of the table travel as SCM_RIGHTS with the message's first
// byte. All numbers are little-endian.
//
//   header: u32 type | u32 payloadSize | u32 id | u32 caller | u32 handle |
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

#include <android/binder_status.h>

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
    // A two-way transaction: the sender's calling thread (its id), whose
    // scheduling the receiver reads for the call (scheduling.h); else 0.
    uint32_t callerThread = 0;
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

// The encoders and the header decoder, also for the tests and benchmarks
// that write messages by hand.
void encodeHeader(const MessageHeader& header, uint8_t out[kHeaderSize]);
void encodeObject(const WireObject& object, uint8_t out[kWireObjectSize]);
MessageHeader decodeHeader(const uint8_t in[kHeaderSize]);

}  // namespace binder_host
