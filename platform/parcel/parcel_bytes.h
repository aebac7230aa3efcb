// The bytes of a parcel: a buffer that grows without initialising what it
// adds, because the parcel's writers fill every byte they reserve (and zero
// their padding themselves). Growth doubles the capacity, so appends are
// amortised O(1); clear() keeps the capacity, so a parcel that is reused
// writes into the memory it already has. Allocation failure is reported, never
// thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "parcel/wire_format.h"

namespace binder_host {

class ParcelBytes {
  public:
    ParcelBytes() = default;
    ~ParcelBytes() { std::free(mData); }
    ParcelBytes(ParcelBytes&& other) noexcept { swap(other); }
    ParcelBytes& operator=(ParcelBytes&& other) noexcept {
        ParcelBytes(std::move(other)).swap(*this);
        return *this;
    }
    ParcelBytes(const ParcelBytes&) = delete;
    ParcelBytes& operator=(const ParcelBytes&) = delete;

    uint8_t* data() { return mData; }
    const uint8_t* data() const { return mData; }
    const uint8_t* begin() const { return mData; }
    const uint8_t* end() const { return mData + mSize; }
    size_t size() const { return mSize; }
    size_t capacity() const { return mCapacity; }
    bool empty() const { return mSize == 0; }

    // Size 0; the storage stays for the next writes.
    void clear() { mSize = 0; }

    // Gives the storage back too.
    void freeStorage() { ParcelBytes().swap(*this); }

    // Makes the size `n`. Bytes past the old size are left uninitialised: the
    // caller writes them. False, with nothing changed, when memory runs out.
    bool resizeUninitialised(size_t n) {
        if (n > mCapacity && !grow(n)) return false;
        mSize = n;
        return true;
    }

    // resizeUninitialised for an `n` known to be within the capacity.
    void resizeWithinCapacity(size_t n) { mSize = n; }

    // A copy of [first, last); false, with the content unchanged, when memory
    // runs out.
    bool assign(const uint8_t* first, const uint8_t* last) {
        const size_t n = static_cast<size_t>(last - first);
        if (n > mCapacity && !grow(n)) return false;
        if (n > 0) std::memmove(mData, first, n);
        mSize = n;
        return true;
    }

    void swap(ParcelBytes& other) noexcept {
        std::swap(mData, other.mData);
        std::swap(mSize, other.mSize);
        std::swap(mCapacity, other.mCapacity);
    }

  private:
    static constexpr size_t kMinCapacity = 64;

    bool grow(size_t atLeast) {
        size_t want = mCapacity * 2;
        if (want < kMinCapacity) want = kMinCapacity;
        if (want > wire::kMaxDataSize) want = wire::kMaxDataSize;  // no parcel is larger
        if (want < atLeast) want = atLeast;
        void* bigger = std::realloc(mData, want);
        if (bigger == nullptr) return false;
        mData = static_cast<uint8_t*>(bigger);
        mCapacity = want;
        return true;
    }

    uint8_t* mData = nullptr;
    size_t mSize = 0;
    size_t mCapacity = 0;
};

}  // namespace binder_host
