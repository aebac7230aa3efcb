// The size-prefixed frame shared by the records of this package (layout in
// docs/wire-format.md, "Records"). Internal to the library.
//
//   FrameWriter frame(parcel);
//   if (binder_status_t s = frame.begin(); s != STATUS_OK) return s;
//   ... write the fields, returning the first failure ...
//   return frame.finish();
//
//   FrameReader frame(parcel);
//   if (binder_status_t s = frame.begin(); s != STATUS_OK) return s;
//   if (frame.hasRoom()) { ... read one field, returning a failure ... }
//   return frame.finish();
#pragma once

#include <cstdint>

#include <android/binder_parcel.h>
#include <android/binder_status.h>

namespace aidl {
namespace vendor {
namespace tavix {
namespace hardware {
namespace audioremote {
namespace internal {

class FrameWriter {
  public:
    explicit FrameWriter(AParcel* parcel) : mParcel(parcel) {}

    // Writes the size placeholder 0; a failed field write leaves it 0.
    binder_status_t begin() {
        mStart = AParcel_getDataPosition(mParcel);
        return AParcel_writeInt32(mParcel, 0);
    }
    // Patches the size to the frame's length and moves back to its end. Each
    // step is checked: the first failure is returned, and the frame must then
    // be taken as not written (its size may still be 0).
    binder_status_t finish() {
        const int32_t end = AParcel_getDataPosition(mParcel);
        binder_status_t status = AParcel_setDataPosition(mParcel, mStart);
        if (status != STATUS_OK) return status;
        status = AParcel_writeInt32(mParcel, end - mStart);
        if (status != STATUS_OK) return status;
        return AParcel_setDataPosition(mParcel, end);
    }

  private:
    AParcel* mParcel;
    int32_t mStart = 0;
};

class FrameReader {
  public:
    explicit FrameReader(const AParcel* parcel) : mParcel(parcel) {}

    // Reads and checks the size. A size below 4 cannot hold its own item; a
    // start above INT32_MAX - size would put the frame's end out of range.
    // Both leave the position just behind the size item.
    binder_status_t begin() {
        mStart = AParcel_getDataPosition(mParcel);
        binder_status_t status = AParcel_readInt32(mParcel, &mSize);
        if (status != STATUS_OK) return status;
        if (mSize < 4) return STATUS_BAD_VALUE;
        if (mStart > INT32_MAX - mSize) return STATUS_BAD_VALUE;
        return STATUS_OK;
    }
    // True when the next field starts inside the frame. A field that starts
    // inside is read whole, even where it runs past the frame's end.
    bool hasRoom() const { return AParcel_getDataPosition(mParcel) - mStart < mSize; }
    // Moves to the frame's end, skipping fields this reader does not know;
    // begin() made sure that the end is a valid position.
    binder_status_t finish() { return AParcel_setDataPosition(mParcel, mStart + mSize); }

  private:
    const AParcel* mParcel;
    int32_t mStart = 0;
    int32_t mSize = 0;
};

}  // namespace internal
}  // namespace audioremote
}  // namespace hardware
}  // namespace tavix
}  // namespace vendor
}  // namespace aidl
