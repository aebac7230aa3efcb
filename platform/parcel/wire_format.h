// The parcel encoding (the long form is docs/wire-format.md).
//
// Data is a sequence of items, each starting on a 4-byte boundary; an item
// whose width is not a multiple of 4 is followed by zero bytes up to the next
// boundary. Every number is little-endian, whatever the host.
//
//   int32, uint32, float, bool (0/1), char16 (zero-extended),
//   byte (sign-extended)                    4 bytes
//   int64, uint64, double                   8 bytes
//   string                                  int32 byte count (-1: null), the
//                                           UTF-8 bytes, one NUL, padding
//   array                                   int32 element count (-1: null), the
//                                           elements at their natural width
//                                           (byte 1, char16 2, 32-bit 4, 64-bit
//                                           8), padding
//   binder / file descriptor                one 4-byte tag (below); a present
//                                           object also has an entry in the
//                                           parcel's object table at the tag's
//                                           offset
//
// Objects never live in the bytes alone: a tag without a table entry is not an
// object, so bytes from a peer cannot forge a reference or a descriptor.
#pragma once

#include <cstdint>

namespace binder_host::wire {

constexpr uint32_t kAlignment = 4;

// Tags, chosen so that no small integer is mistaken for an object.
constexpr uint32_t kTagBinder = 0x52444e42;      // "BNDR"
constexpr uint32_t kTagNullBinder = 0x4c554e42;  // "BNUL"
constexpr uint32_t kTagFd = 0x53454446;          // "FDES"
constexpr uint32_t kTagNullFd = 0x4c554e46;      // "FNUL"
constexpr uint32_t kObjectSize = 4;

// The largest data size of one parcel.
constexpr uint32_t kMaxDataSize = 0x7fffffff;

constexpr uint32_t padded(uint32_t n) { return (n + (kAlignment - 1)) & ~(kAlignment - 1); }

}  // namespace binder_host::wire
