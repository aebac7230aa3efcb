/*
 * Packs message headers and object-table entries into their fixed byte layouts, and unpacks
 * headers again. The two header functions mirror each other offset by offset, so a changed field
 * must change in both. Neither checks a value: what a received header claims is for the caller to
 * validate.
 */
#include "transport/message.h"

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
    h.callerThread = load32(p + 12);
    h.handle = load32(p + 16);
    h.code = load32(p + 20);
    h.flags = load32(p + 24);
    // A negative status crosses as its two's complement bits: -32 travels as 0xFFFFFFE0 and the
    // cast brings it back.
    h.status = static_cast<int32_t>(load32(p + 28));
    h.dataSize = load32(p + 32);
    h.objectCount = load32(p + 36);
    h.fdCount = load32(p + 40);
    return h;
}


void encodeHeader(const MessageHeader& h, uint8_t out[kHeaderSize]) {
    store32(out, static_cast<uint32_t>(h.type));
    store32(out + 4, h.payloadSize);
    store32(out + 8, h.id);
    store32(out + 12, h.callerThread);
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
    // Written explicitly, since out may still hold bytes of an earlier entry.
    out[6] = 0;
    out[7] = 0;
    store32(out + 8, o.handle);
}

}  // namespace binder_host
