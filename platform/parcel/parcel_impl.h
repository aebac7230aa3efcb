// The inside of AParcel, shared by the runtime's layers (objects, transport).
//
// A parcel is its bytes plus an object table: one entry for each binder or
// file descriptor in the bytes, sorted by offset. The parcel owns one strong
// reference to every binder in the table and every descriptor in it; they are
// released when the entry is overwritten or the parcel is reset or deleted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>

#include "base/seam.h"
#include "parcel/parcel_bytes.h"

namespace binder_host {

struct ParcelObject {
    enum class Kind : uint8_t { kBinder, kFd };
    uint32_t offset = 0;  // of the object's tag in the data
    Kind kind = Kind::kBinder;
    AIBinder* binder = nullptr;  // kBinder: one strong reference, never null
    int fd = -1;                 // kFd: owned, never negative
    // kFd: the descriptor crossed to or from a peer; the transport owns the
    // parcel's copy, whose close goes to the closer (base/closer.h) rather
    // than hold up the thread that deletes the parcel.
    bool closeLater = false;
};

// Releases the reference or closes the descriptor of `object`.
void releaseObject(ParcelObject& object);

}  // namespace binder_host

struct AParcel {
    AParcel() = default;
    AParcel(const AParcel&) = delete;
    AParcel& operator=(const AParcel&) = delete;
    BINDER_HOST_SEAM ~AParcel();

    // Drops all data and objects, the position goes to 0. `target` is kept.
    void clear();

    // Builds the content from a copy of `bytes` and an object table received
    // from a peer, taking ownership of the objects' references and descriptors
    // whatever the outcome. The table must be sorted, 4-aligned,
    // non-overlapping, inside the data, and each entry must sit on the tag of
    // its kind; otherwise the objects are released, the parcel is left empty
    // and STATUS_BAD_VALUE is returned (STATUS_NO_MEMORY when the copy cannot
    // be made).
    binder_status_t adopt(const std::vector<uint8_t>& bytes,
                          std::vector<binder_host::ParcelObject> table);

    // For the transports, which write a received message's bytes into `data`
    // and its translated object table into `objects` (reusing their storage):
    // checks the table as adopt() does and puts the position at 0. On failure
    // the objects are released, the parcel is left empty and STATUS_BAD_VALUE
    // is returned.
    BINDER_HOST_SEAM binder_status_t checkReceived();

    // Moves the content (the bytes and the object table with its references
    // and descriptors) into `to`, whose own content is released first. The two
    // parcels trade storage, so both keep their capacity for later writes.
    // This parcel is left empty at position 0; `to`'s position is 0 as well.
    BINDER_HOST_SEAM void moveContentTo(AParcel* to);

    // Low-level access for the parcel functions.
    // Reserves `n` padded bytes at the position and returns where they start,
    // or nullptr. Overwrites objects in the range. The caller writes all `n`
    // bytes; the padding after them, and any gap left by a position past the
    // end, is zeroed here, so no byte the parcel sends is uninitialised.
    uint8_t* writeSpace(size_t n);
    // The next `n` bytes without consuming them, or nullptr.
    const uint8_t* peek(size_t n) const;

    // Removes (and releases) the objects that intersect [begin, end).
    void dropObjects(size_t begin, size_t end);

    binder_host::ParcelBytes data;
    mutable size_t position = 0;
    std::vector<binder_host::ParcelObject> objects;

    // The binder this parcel was prepared for (one strong reference), or null.
    AIBinder* target = nullptr;
};

namespace binder_host {

// Frees the parcels this thread keeps for reuse (AParcel_delete keeps a few,
// with their buffers, for the next AParcel_create): for a thread that goes
// idle.
void trimParcelCache();
// Whether this thread keeps parcels for reuse now.
bool threadKeepsParcels();

// AParcel_writeString of text already known to be valid UTF-8 (a class's
// descriptor, checked when the class was defined): the same bytes, without
// checking them again.
binder_status_t writeCheckedString(AParcel* parcel, const std::string& text);

// AParcel::adopt as a function, for the runtime's tests and fuzzers.
binder_status_t adoptParcel(AParcel* parcel, std::vector<uint8_t> bytes,
                            std::vector<ParcelObject> table);

}  // namespace binder_host
