// Parcel storage, scalars, strings, arrays and objects.
//
// Every reader checks the full padded width of its item against the bytes
// left before touching the target or calling an allocator, so a hostile length
// can neither read out of bounds nor make the reader allocate more than the
// parcel holds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>

#include "base/closer.h"
#include "base/fast_tls.h"
#include "parcel/binder_refs.h"
#include "parcel/endian.h"
#include "parcel/errno_status.h"
#include "parcel/parcel_impl.h"
#include "base/utf8.h"
#include "parcel/wire_format.h"

using binder_host::ParcelObject;
namespace wire = binder_host::wire;

namespace binder_host {

// Gives back the reference or descriptor that the entry owns and blanks the field, but leaves the
// entry itself in its table; clear and dropObjects erase it afterwards.
void releaseObject(ParcelObject& object) {
    if (object.kind == ParcelObject::Kind::kBinder) {
        if (object.binder != nullptr) binder_host::releaseBinder(object.binder);
        object.binder = nullptr;
    } else {
        // Off the serving threads when they delete the parcel, and off every
        // thread for a descriptor that crossed (base/closer.h).
        if (object.closeLater) {
            closeDescriptorLater(object.fd);
        } else {
            closeOwnedDescriptor(object.fd);
        }
        object.fd = -1;
        object.closeLater = false;
    }
}

// The table's references and descriptors pass to this call on every path: a null parcel releases
// them here, and adopt either keeps or releases them, so a caller has nothing to undo after a
// failure.
binder_status_t adoptParcel(AParcel* parcel, std::vector<uint8_t> bytes,
                            std::vector<ParcelObject> table) {
    if (parcel == nullptr) {
        for (ParcelObject& o : table) releaseObject(o);
        return STATUS_UNEXPECTED_NULL;
    }
    return parcel->adopt(bytes, std::move(table));
}

}  // namespace binder_host

namespace {

using wire::load16;
using wire::load32;
using wire::load64;
using wire::store16;
using wire::store32;
using wire::store64;

// Rounds up to a multiple of kAlignment, which must be a power of two for the mask to work. With
// an alignment of 4, 9 becomes (9 + 3) & ~3 = 12 and 8 stays 8. The sum is made in 64 bits so that
// a size near the top of a 32-bit size_t does not wrap to a small one.
inline uint64_t padded64(uint64_t n) {
    return (n + (wire::kAlignment - 1)) & ~static_cast<uint64_t>(wire::kAlignment - 1);
}

// Fixed-width element codecs for the array functions.
template <typename T>
struct Element;
// The width of 1 lets writeArray and readArray move the whole body with one memcpy. A single byte
// does not come through here: AParcel_writeByte widens it to an int32.
template <>
struct Element<int8_t> {
    static constexpr size_t kWidth = 1;
    static void store(uint8_t* p, int8_t v) { p[0] = static_cast<uint8_t>(v); }
    static int8_t load(const uint8_t* p) { return static_cast<int8_t>(p[0]); }
};
// Serves character arrays, whose elements lie packed two bytes apart; a single character is
// written as a uint32 instead.
template <>
struct Element<char16_t> {
    static constexpr size_t kWidth = 2;
    static void store(uint8_t* p, char16_t v) { store16(p, static_cast<uint16_t>(v)); }
    static char16_t load(const uint8_t* p) { return static_cast<char16_t>(load16(p)); }
};
template <>
struct Element<int32_t> {
    static constexpr size_t kWidth = 4;
    static void store(uint8_t* p, int32_t v) { store32(p, static_cast<uint32_t>(v)); }
    static int32_t load(const uint8_t* p) { return static_cast<int32_t>(load32(p)); }
};
template <>
struct Element<uint32_t> {
    static constexpr size_t kWidth = 4;
    static void store(uint8_t* p, uint32_t v) { store32(p, v); }
    static uint32_t load(const uint8_t* p) { return load32(p); }
};
template <>
struct Element<int64_t> {
    static constexpr size_t kWidth = 8;
    static void store(uint8_t* p, int64_t v) { store64(p, static_cast<uint64_t>(v)); }
    static int64_t load(const uint8_t* p) { return static_cast<int64_t>(load64(p)); }
};
template <>
struct Element<uint64_t> {
    static constexpr size_t kWidth = 8;
    static void store(uint8_t* p, uint64_t v) { store64(p, v); }
    static uint64_t load(const uint8_t* p) { return load64(p); }
};
// The bit pattern is carried through memcpy, because reading a float through an integer pointer is
// undefined in C++. 1.0f has the bits 0x3F800000 and goes out as the bytes 00 00 80 3F.
template <>
struct Element<float> {
    static constexpr size_t kWidth = 4;
    static void store(uint8_t* p, float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        store32(p, bits);
    }
    static float load(const uint8_t* p) {
        uint32_t bits = load32(p);
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
};
template <>
struct Element<double> {
    static constexpr size_t kWidth = 8;
    static void store(uint8_t* p, double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        store64(p, bits);
    }
    static double load(const uint8_t* p) {
        uint64_t bits = load64(p);
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
};

// AParcel::writeSpace, with its common case inlined into every writer: an
// append at the end, within the capacity. Every object lies inside the data,
// so an append overwrites none. Anything else (growth, a gap, a write over
// old bytes, a size past the limit) takes writeSpace.
__attribute__((always_inline)) inline uint8_t* reserve(AParcel* parcel, size_t n) {
    // The position has to be read before the bytes are claimed, since it is both the start of the
    // item and the value that the append test compares with the data size.
    const size_t position = parcel->position;
    const size_t width = (n + (wire::kAlignment - 1)) & ~static_cast<size_t>(wire::kAlignment - 1);
    const size_t end = position + width;
    binder_host::ParcelBytes& data = parcel->data;
    // For a huge n the width and end computed above may have wrapped; the test of n comes first,
    // so such a request goes to writeSpace, which computes both again in 64 bits.
    if (n > wire::kMaxDataSize || position != data.size() || end > data.capacity()) {
        return parcel->writeSpace(n);
    }
    data.resizeWithinCapacity(end);
    uint8_t* p = data.data() + position;
    // For n = 5 the width is 8: the word at p + 4 becomes zero, the caller then fills its first
    // byte, and the last three stay zero.
    if (width > n) store32(p + width - wire::kAlignment, 0);  // the padding (writeSpace)
    parcel->position = end;
    return p;
}

// A null from reserve means that the size limit was passed or the storage could not grow; both are
// reported as STATUS_NO_MEMORY, with the position where it was.
template <typename T>
binder_status_t writeScalar(AParcel* parcel, T value) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    uint8_t* p = reserve(parcel, Element<T>::kWidth);
    if (p == nullptr) return STATUS_NO_MEMORY;
    Element<T>::store(p, value);
    return STATUS_OK;
}

// On failure neither the target nor the position changes. Reading moves the position even though
// the parcel is const, so two threads must not read one parcel at the same time.
template <typename T>
binder_status_t readScalar(const AParcel* parcel, T* value) {
    if (parcel == nullptr || value == nullptr) return STATUS_UNEXPECTED_NULL;
    const uint8_t* p = parcel->peek(Element<T>::kWidth);
    if (p == nullptr) return STATUS_NOT_ENOUGH_DATA;
    *value = Element<T>::load(p);
    parcel->position += wire::padded(Element<T>::kWidth);
    return STATUS_OK;
}

// Lays out an int32 count and then the elements with no gaps between them; only the end of the
// whole item is padded. Three char16_t values take 4 + 6 = 10 bytes, padded to 12. A count of -1
// stands for a null array, which stays distinct from an empty one with count 0.
template <typename T>
binder_status_t writeArray(AParcel* parcel, const T* array, int32_t length) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    if (length == -1) return writeScalar<int32_t>(parcel, -1);
    if (length < -1 || (array == nullptr && length > 0)) return STATUS_BAD_VALUE;
    // 2147483647 elements of eight bytes make 17179869176 bytes, more than 32 bits hold, so the
    // limit is tested on the 64-bit value before it is narrowed to size_t.
    const uint64_t bytes = static_cast<uint64_t>(length) * Element<T>::kWidth;
    if (4 + bytes > wire::kMaxDataSize) return STATUS_NO_MEMORY;
    uint8_t* p = reserve(parcel, static_cast<size_t>(4 + bytes));
    if (p == nullptr) return STATUS_NO_MEMORY;
    store32(p, static_cast<uint32_t>(length));
    p += 4;
    if constexpr (Element<T>::kWidth == 1) {
        if (length > 0) std::memcpy(p, array, static_cast<size_t>(length));
    } else {
        // Going through the codec keeps the byte order of the wire on any host, and needs no
        // alignment of the destination, since the stores are made byte by byte.
        for (int32_t i = 0; i < length; ++i) Element<T>::store(p + i * Element<T>::kWidth, array[i]);
    }
    return STATUS_OK;
}

template <typename T>
binder_status_t readArray(const AParcel* parcel, void* arrayData,
                          bool (*allocator)(void*, int32_t, T**)) {
    if (parcel == nullptr || allocator == nullptr) return STATUS_UNEXPECTED_NULL;
    // A peek moves nothing. The position advances only on the two successful exits, so after an
    // error the parcel still stands at the array's count.
    const uint8_t* p = parcel->peek(4);
    if (p == nullptr) return STATUS_NOT_ENOUGH_DATA;
    const int32_t length = static_cast<int32_t>(load32(p));
    if (length < -1) return STATUS_BAD_VALUE;
    // The allocator is told -1 and decides whether its owner can represent a null array; if it
    // returns false, the read fails and the item is not consumed.
    if (length == -1) {
        T* unused = nullptr;
        if (!allocator(arrayData, -1, &unused)) return STATUS_UNEXPECTED_NULL;
        parcel->position += 4;
        return STATUS_OK;
    }
    const uint64_t bytes = static_cast<uint64_t>(length) * Element<T>::kWidth;
    // This second peek covers the count and the body together, which is why body is moved on by 4
    // below. Where size_t has 32 bits, the clamp turns an oversized sum into a length that peek
    // refuses, instead of a wrapped, small one that it might accept.
    const uint8_t* body = parcel->peek(static_cast<size_t>(std::min<uint64_t>(4 + bytes, SIZE_MAX)));
    if (body == nullptr) return STATUS_NOT_ENOUGH_DATA;
    T* out = nullptr;
    if (!allocator(arrayData, length, &out)) return STATUS_NO_MEMORY;
    // An empty array needs no storage, so a null pointer from the allocator is an error only when
    // there are elements to copy.
    if (out == nullptr && length > 0) return STATUS_NO_MEMORY;
    body += 4;
    if constexpr (Element<T>::kWidth == 1) {
        if (length > 0) std::memcpy(out, body, static_cast<size_t>(length));
    } else {
        for (int32_t i = 0; i < length; ++i) out[i] = Element<T>::load(body + i * Element<T>::kWidth);
    }
    parcel->position += static_cast<size_t>(padded64(4 + bytes));
    return STATUS_OK;
}

// The object entry at `offset`, or nullptr.
ParcelObject* findObject(const AParcel* parcel, size_t offset, ParcelObject::Kind kind) {
    // The table is sorted by offset, so a binary search finds the entry. The match must be exact
    // in offset and kind: a reader standing in the middle of an object, or asking for the other
    // kind, gets null.
    auto& objects = const_cast<AParcel*>(parcel)->objects;
    auto it = std::lower_bound(objects.begin(), objects.end(), offset,
                               [](const ParcelObject& o, size_t off) { return o.offset < off; });
    if (it == objects.end() || it->offset != offset || it->kind != kind) return nullptr;
    return &*it;
}

// The entry's reference or descriptor becomes the parcel's. No check is made for an entry already
// at that offset: callers free the range first, through writeTag or dropObjects.
void insertObject(AParcel* parcel, ParcelObject object) {
    auto& objects = parcel->objects;
    // Objects are mostly written in order: then the new one goes last.
    if (objects.empty() || objects.back().offset < object.offset) {
        // An append keeps the table sorted without a search.
        objects.push_back(object);
        return;
    }
    auto it = std::lower_bound(
            objects.begin(), objects.end(), object.offset,
            [](const ParcelObject& o, uint32_t off) { return o.offset < off; });
    objects.insert(it, object);
}

// Writes a 4-byte object tag at the position; returns its offset or -1.
int64_t writeTag(AParcel* parcel, uint32_t tag) {
    // Taken before reserve, which moves the position past the tag.
    const size_t offset = parcel->position;
    uint8_t* p = reserve(parcel, wire::kObjectSize);
    if (p == nullptr) return -1;
    store32(p, tag);
    return static_cast<int64_t>(offset);
}

}  // namespace

// --- AParcel storage ------------------------------------------------------------------

AParcel::~AParcel() {
    clear();
    if (target != nullptr) binder_host::releaseBinder(target);
}

// The target is left alone, so a parcel that is reset stays bound to its binder, which
// AIBinder_transact compares with the one it is called on.
void AParcel::clear() {
    for (ParcelObject& o : objects) binder_host::releaseObject(o);
    objects.clear();
    data.clear();
    position = 0;
}

// Removes the table entries that overlap the bytes from begin up to, not including, end. The bytes
// themselves are not touched; the caller is about to overwrite them.
void AParcel::dropObjects(size_t begin, size_t end) {
    if (objects.empty() || begin >= end) return;
    // An object that starts shortly before begin can still reach into the range. With 4-byte
    // objects and begin = 10 the search starts at 7: the object at 8 covers bytes 8 to 11 and is
    // dropped, while one at 4 ends at 7 and stays.
    const size_t from = begin >= wire::kObjectSize ? begin - (wire::kObjectSize - 1) : 0;
    auto first = std::lower_bound(objects.begin(), objects.end(), from,
                                  [](const ParcelObject& o, size_t off) { return o.offset < off; });
    auto last = first;
    while (last != objects.end() && last->offset < end) {
        binder_host::releaseObject(*last);
        ++last;
    }
    objects.erase(first, last);
}

uint8_t* AParcel::writeSpace(size_t n) {
    const uint64_t width = padded64(n);
    // AParcel_setDataPosition accepts any position that is not negative, so this is where a write
    // far past the end meets the limit. The sum is in 64 bits, and nothing has changed yet when it
    // is refused.
    const uint64_t end = static_cast<uint64_t>(position) + width;
    if (end > wire::kMaxDataSize) return nullptr;
    const size_t oldSize = data.size();
    // A write that ends inside the old data leaves the size as it is, so rewinding and rewriting a
    // field keeps whatever follows it.
    if (end > oldSize) {
        if (!data.resizeUninitialised(static_cast<size_t>(end))) return nullptr;
        // A position past the end leaves a gap, which goes out as zeros.
        if (position > oldSize) std::memset(data.data() + oldSize, 0, position - oldSize);
    }
    // Objects are sorted and do not overlap: a write after the last one, the
    // usual case, overwrites none.
    if (!objects.empty() && position < objects.back().offset + wire::kObjectSize) {
        // The full padded width counts as overwritten. An int32 written over a binder's tag drops
        // the parcel's reference on that binder, and a later read there finds no object.
        dropObjects(position, static_cast<size_t>(end));
    }
    uint8_t* p = data.data() + position;
    // The padding is zero: the item's last word is zeroed before the caller
    // writes its bytes over the front of it.
    if (width > n) store32(p + width - wire::kAlignment, 0);
    position = static_cast<size_t>(end);
    return p;
}

const uint8_t* AParcel::peek(size_t n) const {
    const uint64_t width = padded64(n);
    // The position is compared first because it may lie past the end, where the subtraction would
    // wrap. The padded width must be present: with 10 bytes of data and the position at 8, a
    // 2-byte item needs 4 and is refused.
    if (position > data.size() || data.size() - position < width) return nullptr;
    return data.data() + position;
}

namespace {

// The placement rules of a received object table (docs/wire-format.md,
// "Objects").
bool validTable(const binder_host::ParcelBytes& bytes, const std::vector<ParcelObject>& table) {
    bool valid = bytes.size() <= wire::kMaxDataSize;
    // Requiring each offset to be at or after the end of the object before it makes the table
    // sorted and free of overlaps, which the binary searches and dropObjects rely on.
    uint64_t previousEnd = 0;
    for (const ParcelObject& o : table) {
        if (!valid) break;
        const uint64_t end = static_cast<uint64_t>(o.offset) + wire::kObjectSize;
        const bool isBinder = o.kind == ParcelObject::Kind::kBinder;
        // The range test has to come before load32, which reads the tag at that offset. An entry
        // must hold a real binder or descriptor, because null ones are written as tags of their
        // own with no entry.
        valid = o.offset % wire::kAlignment == 0 && o.offset >= previousEnd &&
                end <= bytes.size() &&
                load32(bytes.data() + o.offset) == (isBinder ? wire::kTagBinder : wire::kTagFd) &&
                (isBinder ? o.binder != nullptr : o.fd >= 0);
        previousEnd = end;
    }
    return valid;
}

}  // namespace

binder_status_t AParcel::adopt(const std::vector<uint8_t>& bytes, std::vector<ParcelObject> table) {
    clear();
    if (!data.assign(bytes.data(), bytes.data() + bytes.size())) {
        // The entries are not in the parcel yet, so the clear above did not reach them and they
        // have to be released here.
        for (ParcelObject& o : table) binder_host::releaseObject(o);
        return STATUS_NO_MEMORY;
    }
    // From here the parcel owns the entries, so when checkReceived refuses the content its clear
    // releases them too.
    objects = std::move(table);
    return checkReceived();
}

// Judges content that is already in place: it is either accepted and ready to be read from the
// start, or dropped whole, so that no half-valid parcel remains.
binder_status_t AParcel::checkReceived() {
    position = 0;
    if (validTable(data, objects)) return STATUS_OK;
    clear();
    return STATUS_BAD_VALUE;
}

// After the swaps this parcel holds the other's emptied storage, so both keep a buffer to reuse.
// Targets are not exchanged. The destination must be another parcel: passing this one would clear
// the content before it could be moved.
void AParcel::moveContentTo(AParcel* to) {
    to->clear();
    data.swap(to->data);
    objects.swap(to->objects);
    position = 0;
}

// --- lifetime and position ------------------------------------------------------------

namespace {

// Parcels are made and deleted on every call (request and reply on each
// side), so each thread keeps a few deleted ones, with their buffers, for
// the next AParcel_create: a call in the steady state allocates nothing.
// Buffers above kKeptCapacity are freed rather than kept.
//
// The cache itself is trivially destructible and constant-initialised, so it
// can be used at any time, also while the thread or the process exits after
// its guard emptied it: from then on it keeps nothing, and parcels are made
// and freed directly.
class ParcelCache {
  public:
    // Hands out the parcel that was kept last.
    AParcel* take() { return mCount > 0 ? mParcels[--mCount] : nullptr; }
    bool empty() const { return mCount == 0; }
    void trim() {
        while (mCount > 0) delete mParcels[--mCount];
    }
    // False when full or closed (the caller deletes the parcel).
    bool keep(AParcel* parcel) {
        // Ownership passes to the cache only when this returns true.
        if (mClosed || mCount == kSize) return false;
        mParcels[mCount++] = parcel;
        return true;
    }
    void close() {
        // Set before trimming, so that nothing can be put back once the cache is being emptied for
        // good.
        mClosed = true;
        trim();
    }

  private:
    static constexpr size_t kSize = 8;
    // There are no initialisers here: the cache relies on thread storage starting as zeros, and an
    // instance on the stack would start with garbage. Slots at mCount and above may hold stale
    // pointers and must not be read.
    AParcel* mParcels[kSize];
    size_t mCount;
    bool mClosed;
};

// With eight slots, an idle thread holds at most 8 * 64 KiB = 512 KiB of data buffers in its
// cache.
constexpr size_t kKeptCapacity = 64 * 1024;

BINDER_FAST_TLS thread_local ParcelCache tParcelCache;  // zero-initialised: empty, open

// Empties and closes this thread's cache when the thread ends.
struct ParcelCacheGuard {
    ~ParcelCacheGuard() { tParcelCache.close(); }
};

// Leaves the guard alone, so a thread that merely takes or trims parcels registers no destructor
// for its exit.
ParcelCache& parcelCache() { return tParcelCache; }

// The cache of a thread that keeps a parcel, with its guard in place.
ParcelCache& keepingParcelCache() {
    // The first pass on a thread constructs the guard and so registers its destructor.
    // AParcel_delete comes through here because it is what puts parcels into the cache; without
    // the guard they would leak when the thread ends.
    BINDER_FAST_TLS static thread_local ParcelCacheGuard guard;
    (void)guard;
    return tParcelCache;
}

}  // namespace

namespace binder_host {

// Affects the calling thread's cache alone, and leaves it open for later parcels.
void trimParcelCache() { parcelCache().trim(); }
bool threadKeepsParcels() { return !parcelCache().empty(); }

// Writes the same layout as AParcel_writeString without checking the text, so the caller must know
// that it is valid UTF-8 and that the parcel is not null. "abcd" takes 4 + 4 + 1 = 9 bytes, padded
// to 12; the stored length is 4, without the terminator.
binder_status_t writeCheckedString(AParcel* parcel, const std::string& text) {
    const size_t n = text.size();
    if (4 + static_cast<uint64_t>(n) + 1 > wire::kMaxDataSize) return STATUS_NO_MEMORY;
    uint8_t* p = reserve(parcel, 4 + n + 1);
    if (p == nullptr) return STATUS_NO_MEMORY;
    store32(p, static_cast<uint32_t>(n));
    if (n > 0) std::memcpy(p + 4, text.data(), n);
    p[4 + n] = 0;
    return STATUS_OK;
}

}  // namespace binder_host

AParcel* AParcel_create() {
    // AParcel_delete emptied a kept parcel before storing it, so it has no content, no target and
    // position 0, just like a new one.
    if (AParcel* kept = parcelCache().take()) return kept;
    return new (std::nothrow) AParcel();
}

void AParcel_delete(AParcel* parcel) {
    if (parcel == nullptr) return;
    // Content and target go before the parcel is cached; otherwise an idle thread would keep
    // binders alive and descriptors open.
    parcel->clear();
    if (parcel->target != nullptr) {
        binder_host::releaseBinder(parcel->target);
        // Code that binds a parcel, such as newBoundParcel, stores its target without releasing an
        // earlier one, so a reused parcel must come back with none.
        parcel->target = nullptr;
    }
    if (parcel->data.capacity() > kKeptCapacity) parcel->data.freeStorage();
    if (!keepingParcelCache().keep(parcel)) delete parcel;
}

binder_status_t AParcel_reset(AParcel* parcel) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    parcel->clear();
    return STATUS_OK;
}

int32_t AParcel_getDataSize(const AParcel* parcel) {
    return parcel == nullptr ? 0 : static_cast<int32_t>(parcel->data.size());
}

int32_t AParcel_getDataPosition(const AParcel* parcel) {
    return parcel == nullptr ? 0 : static_cast<int32_t>(parcel->position);
}

binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    if (position < 0) return STATUS_BAD_VALUE;
    // A position past the end is allowed: a later write fills the gap with zeros, and a later read
    // reports STATUS_NOT_ENOUGH_DATA.
    parcel->position = static_cast<size_t>(position);
    return STATUS_OK;
}

// Works in stages: check the range, take a reference or duplicate for each object in it, grow the
// destination, copy the bytes, and add the entries. The destination's bytes and table are not
// touched until all duplicates exist.
binder_status_t AParcel_appendFrom(const AParcel* from, AParcel* to, int32_t start, int32_t size) {
    if (from == nullptr || to == nullptr) return STATUS_UNEXPECTED_NULL;
    if (start < 0 || size < 0) return STATUS_BAD_VALUE;
    const uint64_t begin = static_cast<uint64_t>(start);
    const uint64_t end = begin + static_cast<uint64_t>(size);
    if (end > from->data.size()) return STATUS_BAD_VALUE;

    std::vector<ParcelObject> carried;
    for (const ParcelObject& o : from->objects) {
        const uint64_t objectEnd = static_cast<uint64_t>(o.offset) + wire::kObjectSize;
        if (objectEnd <= begin || o.offset >= end) continue;
        if (o.offset < begin || objectEnd > end) return STATUS_BAD_VALUE;  // cut through
        // The copied entry still borrows what the source owns. That is why the two checks after
        // this loop can return without releasing anything.
        carried.push_back(o);
    }
    const uint64_t destination = to->position;
    // Moving the range must keep its objects on aligned offsets, which validTable demands. An
    // object at 8 in a range from 4 would land at 14 for destination 10, and is refused;
    // destination 12 puts it at 16. The subtraction may wrap, but the remainder stays right for a
    // power of two.
    if (!carried.empty() && (destination - begin) % wire::kAlignment != 0) return STATUS_BAD_VALUE;
    if (destination + size > wire::kMaxDataSize) return STATUS_NO_MEMORY;

    for (ParcelObject& o : carried) {
        if (o.kind == ParcelObject::Kind::kBinder) {
            binder_host::retainBinder(o.binder);
        } else {
            o.fd = ::fcntl(o.fd, F_DUPFD_CLOEXEC, 0);
            o.closeLater = false;  // this parcel's own copy
            if (o.fd < 0) {
                // Saved first, because closing descriptors during the undo may change errno.
                const int error = errno;
                // Undoes the entries before the failed one and stops there: those behind it still
                // hold the source's own binders and descriptors, and releasing them would take
                // these away from the source.
                for (ParcelObject& r : carried) {
                    if (&r == &o) break;
                    binder_host::releaseObject(r);
                }
                return binder_host::statusFromErrno(error);
            }
        }
        // Keeps the object's distance from the start of the range: offset 12 in a range from 8,
        // copied to 20, becomes 24.
        o.offset = static_cast<uint32_t>(destination + (o.offset - begin));
    }
    // An unpadded copy: the range is taken byte for byte. `from` and `to` may
    // be the same parcel, so the source is found again after `to` grew (its
    // storage may have moved) and may overlap the destination.
    const size_t oldSize = to->data.size();
    if (destination + size > oldSize) {
        if (!to->data.resizeUninitialised(static_cast<size_t>(destination + size))) {
            // By now every carried entry owns its reference or duplicate, so all of them are
            // released.
            for (ParcelObject& o : carried) binder_host::releaseObject(o);
            return STATUS_NO_MEMORY;
        }
        if (destination > oldSize) {
            std::memset(to->data.data() + oldSize, 0, static_cast<size_t>(destination - oldSize));
        }
    }
    // Must run before the new entries go in, or it would drop those as well. When a parcel is
    // appended to itself, the carried entries have their own references and duplicates and outlive
    // the originals dropped here.
    to->dropObjects(static_cast<size_t>(destination), static_cast<size_t>(destination + size));
    if (size > 0) {
        std::memmove(to->data.data() + destination, from->data.data() + begin,
                     static_cast<size_t>(size));
    }
    // With no padding added, the position may end up unaligned: 5 bytes copied to 0 leave it at 5,
    // and the next write starts there.
    to->position = static_cast<size_t>(destination + size);
    for (ParcelObject& o : carried) insertObject(to, o);
    return STATUS_OK;
}

binder_status_t AParcel_marshal(const AParcel* parcel, uint8_t* buffer, size_t start, size_t len) {
    if (parcel == nullptr || (buffer == nullptr && len > 0)) return STATUS_UNEXPECTED_NULL;
    // Raw bytes cannot carry a reference or a descriptor, so a parcel with any object is refused,
    // even when the requested range holds none.
    if (!parcel->objects.empty()) return STATUS_INVALID_OPERATION;
    // Comparing with what is left after start avoids the sum start + len, which could wrap.
    if (start > parcel->data.size() || len > parcel->data.size() - start) return STATUS_BAD_VALUE;
    if (len > 0) std::memcpy(buffer, parcel->data.data() + start, len);
    return STATUS_OK;
}

binder_status_t AParcel_unmarshal(AParcel* parcel, const uint8_t* buffer, size_t len) {
    if (parcel == nullptr || (buffer == nullptr && len > 0)) return STATUS_UNEXPECTED_NULL;
    if (len > wire::kMaxDataSize) return STATUS_BAD_VALUE;
    binder_host::ParcelBytes bytes;
    // The copy is made before the old content goes, so a failed allocation leaves the parcel as it
    // was, and the buffer may even point into the parcel's own data.
    if (!bytes.assign(buffer, buffer + len)) return STATUS_NO_MEMORY;
    parcel->clear();
    // The object table stays empty, so a binder or descriptor tag among these bytes matches no
    // entry and reads as STATUS_BAD_TYPE.
    parcel->data.swap(bytes);
    return STATUS_OK;
}

// --- scalars ------------------------------------------------------------------------------

binder_status_t AParcel_writeInt32(AParcel* p, int32_t v) { return writeScalar<int32_t>(p, v); }
binder_status_t AParcel_writeUint32(AParcel* p, uint32_t v) { return writeScalar<uint32_t>(p, v); }
binder_status_t AParcel_writeInt64(AParcel* p, int64_t v) { return writeScalar<int64_t>(p, v); }
binder_status_t AParcel_writeUint64(AParcel* p, uint64_t v) { return writeScalar<uint64_t>(p, v); }
binder_status_t AParcel_writeFloat(AParcel* p, float v) { return writeScalar<float>(p, v); }
binder_status_t AParcel_writeDouble(AParcel* p, double v) { return writeScalar<double>(p, v); }
binder_status_t AParcel_writeBool(AParcel* p, bool v) { return writeScalar<int32_t>(p, v ? 1 : 0); }
binder_status_t AParcel_writeChar(AParcel* p, char16_t v) {
    // The value is extended with zeros, so the upper half of the word is 0.
    return writeScalar<uint32_t>(p, static_cast<uint16_t>(v));
}
// The sign is extended: -1 goes out as four bytes of FF.
binder_status_t AParcel_writeByte(AParcel* p, int8_t v) { return writeScalar<int32_t>(p, v); }

binder_status_t AParcel_readInt32(const AParcel* p, int32_t* v) { return readScalar(p, v); }
binder_status_t AParcel_readUint32(const AParcel* p, uint32_t* v) { return readScalar(p, v); }
binder_status_t AParcel_readInt64(const AParcel* p, int64_t* v) { return readScalar(p, v); }
binder_status_t AParcel_readUint64(const AParcel* p, uint64_t* v) { return readScalar(p, v); }
binder_status_t AParcel_readFloat(const AParcel* p, float* v) { return readScalar(p, v); }
binder_status_t AParcel_readDouble(const AParcel* p, double* v) { return readScalar(p, v); }

binder_status_t AParcel_readBool(const AParcel* p, bool* v) {
    // Tested here because readScalar is given the local variable and would not notice a null
    // target.
    if (v == nullptr) return STATUS_UNEXPECTED_NULL;
    int32_t raw = 0;
    binder_status_t status = readScalar(p, &raw);
    // Any value other than 0 counts as true, not just the 1 that AParcel_writeBool writes.
    if (status == STATUS_OK) *v = raw != 0;
    return status;
}

binder_status_t AParcel_readChar(const AParcel* p, char16_t* v) {
    if (v == nullptr) return STATUS_UNEXPECTED_NULL;
    uint32_t raw = 0;
    binder_status_t status = readScalar(p, &raw);
    // The low 16 bits are kept and the rest is dropped without an error: 0x10041 reads as 0x0041.
    if (status == STATUS_OK) *v = static_cast<char16_t>(raw);
    return status;
}

binder_status_t AParcel_readByte(const AParcel* p, int8_t* v) {
    if (v == nullptr) return STATUS_UNEXPECTED_NULL;
    int32_t raw = 0;
    binder_status_t status = readScalar(p, &raw);
    // Keeps the low 8 bits, so a word holding 300 reads as 44.
    if (status == STATUS_OK) *v = static_cast<int8_t>(raw);
    return status;
}

// --- strings -----------------------------------------------------------------------------

binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    // A null pointer means a null string only together with length -1; with another length it is
    // taken for a mistake and nothing is written.
    if (string == nullptr) {
        if (length != -1) return STATUS_UNEXPECTED_NULL;
        return writeScalar<int32_t>(parcel, -1);
    }
    if (length < 0) return STATUS_BAD_VALUE;
    const size_t n = static_cast<size_t>(length);
    // Checked before any space is reserved, so refused text leaves the parcel unchanged.
    if (!binder_host::isValidUtf8(string, n)) return STATUS_BAD_VALUE;
    if (4 + static_cast<uint64_t>(n) + 1 > wire::kMaxDataSize) return STATUS_NO_MEMORY;
    uint8_t* p = reserve(parcel, 4 + n + 1);
    if (p == nullptr) return STATUS_NO_MEMORY;
    store32(p, static_cast<uint32_t>(length));
    if (n > 0) std::memcpy(p + 4, string, n);
    p[4 + n] = 0;
    return STATUS_OK;
}

binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                   AParcel_stringAllocator allocator) {
    if (parcel == nullptr || allocator == nullptr) return STATUS_UNEXPECTED_NULL;
    const uint8_t* p = parcel->peek(4);
    if (p == nullptr) return STATUS_NOT_ENOUGH_DATA;
    const int32_t length = static_cast<int32_t>(load32(p));
    if (length < -1) return STATUS_BAD_VALUE;
    if (length == -1) {
        char* unused = nullptr;
        if (!allocator(stringData, -1, &unused)) return STATUS_UNEXPECTED_NULL;
        parcel->position += 4;
        return STATUS_OK;
    }
    const size_t n = static_cast<size_t>(length);
    // The length alone was peeked so far; this asks for the length, the text and its terminator
    // together before any of the text is looked at.
    p = parcel->peek(4 + n + 1);
    if (p == nullptr) return STATUS_NOT_ENOUGH_DATA;
    const char* text = reinterpret_cast<const char*>(p + 4);
    // Both checks run before the allocator, so the caller's storage is not touched for a malformed
    // string.
    if (text[n] != '\0' || !binder_host::isValidUtf8(text, n)) return STATUS_BAD_VALUE;
    char* out = nullptr;
    // The size passed includes the terminator: an empty string asks for 1 byte, which keeps it
    // apart from the -1 of a null string.
    if (!allocator(stringData, length + 1, &out) || out == nullptr) return STATUS_NO_MEMORY;
    std::memcpy(out, text, n);
    out[n] = '\0';
    parcel->position += static_cast<size_t>(padded64(4 + n + 1));
    return STATUS_OK;
}

// --- arrays ------------------------------------------------------------------------------

binder_status_t AParcel_writeByteArray(AParcel* p, const int8_t* a, int32_t n) {
    // The pointer type selects the codec, and with it the width of an element on the wire.
    return writeArray(p, a, n);
}
binder_status_t AParcel_writeInt32Array(AParcel* p, const int32_t* a, int32_t n) {
    return writeArray(p, a, n);
}
binder_status_t AParcel_writeUint32Array(AParcel* p, const uint32_t* a, int32_t n) {
    return writeArray(p, a, n);
}
binder_status_t AParcel_writeInt64Array(AParcel* p, const int64_t* a, int32_t n) {
    return writeArray(p, a, n);
}
binder_status_t AParcel_writeUint64Array(AParcel* p, const uint64_t* a, int32_t n) {
    return writeArray(p, a, n);
}
binder_status_t AParcel_writeFloatArray(AParcel* p, const float* a, int32_t n) {
    return writeArray(p, a, n);
}
binder_status_t AParcel_writeDoubleArray(AParcel* p, const double* a, int32_t n) {
    return writeArray(p, a, n);
}
binder_status_t AParcel_writeCharArray(AParcel* p, const char16_t* a, int32_t n) {
    return writeArray(p, a, n);
}

binder_status_t AParcel_readByteArray(const AParcel* p, void* d, AParcel_byteArrayAllocator a) {
    // Here the element type is deduced from the allocator's signature, as the data pointer is
    // untyped.
    return readArray(p, d, a);
}
binder_status_t AParcel_readInt32Array(const AParcel* p, void* d, AParcel_int32ArrayAllocator a) {
    return readArray(p, d, a);
}
binder_status_t AParcel_readUint32Array(const AParcel* p, void* d,
                                        AParcel_uint32ArrayAllocator a) {
    return readArray(p, d, a);
}
binder_status_t AParcel_readInt64Array(const AParcel* p, void* d, AParcel_int64ArrayAllocator a) {
    return readArray(p, d, a);
}
binder_status_t AParcel_readUint64Array(const AParcel* p, void* d,
                                        AParcel_uint64ArrayAllocator a) {
    return readArray(p, d, a);
}
binder_status_t AParcel_readFloatArray(const AParcel* p, void* d, AParcel_floatArrayAllocator a) {
    return readArray(p, d, a);
}
binder_status_t AParcel_readDoubleArray(const AParcel* p, void* d,
                                        AParcel_doubleArrayAllocator a) {
    return readArray(p, d, a);
}
binder_status_t AParcel_readCharArray(const AParcel* p, void* d, AParcel_charArrayAllocator a) {
    return readArray(p, d, a);
}

// --- objects ----------------------------------------------------------------------------

binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    const int64_t offset = writeTag(parcel, binder == nullptr ? wire::kTagNullBinder
                                                              : wire::kTagBinder);
    // A failure here comes before the reference is taken, so there is none to give back.
    if (offset < 0) return STATUS_NO_MEMORY;
    if (binder != nullptr) {
        // The parcel takes a reference of its own; the caller's is not consumed.
        binder_host::retainBinder(binder);
        ParcelObject object;
        object.offset = static_cast<uint32_t>(offset);
        object.kind = ParcelObject::Kind::kBinder;
        object.binder = binder;
        insertObject(parcel, object);
    }
    return STATUS_OK;
}

binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder) {
    if (parcel == nullptr || binder == nullptr) return STATUS_UNEXPECTED_NULL;
    const uint8_t* p = parcel->peek(wire::kObjectSize);
    if (p == nullptr) return STATUS_NOT_ENOUGH_DATA;
    const uint32_t tag = load32(p);
    AIBinder* read = nullptr;
    if (tag == wire::kTagBinder) {
        // The tag alone proves nothing, since a plain int32 may have the same value. An entry at
        // exactly this offset is what yields a binder.
        ParcelObject* object = findObject(parcel, parcel->position, ParcelObject::Kind::kBinder);
        if (object == nullptr) return STATUS_BAD_TYPE;
        read = object->binder;
        // The caller receives its own reference and has to drop it; the binder then stays usable
        // after the parcel is gone.
        binder_host::retainBinder(read);
    } else if (tag != wire::kTagNullBinder) {
        return STATUS_BAD_TYPE;
    }
    parcel->position += wire::kObjectSize;
    *binder = read;
    return STATUS_OK;
}

binder_status_t AParcel_writeParcelFileDescriptor(AParcel* parcel, int fd) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    if (fd < 0) return writeTag(parcel, wire::kTagNullFd) < 0 ? STATUS_NO_MEMORY : STATUS_OK;
    // Duplicating before the tag is written means that a failure leaves the parcel unchanged. The
    // caller keeps its descriptor and may close it at once.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return binder_host::statusFromErrno(errno);
    const int64_t offset = writeTag(parcel, wire::kTagFd);
    if (offset < 0) {
        ::close(copy);
        // The duplicate never reached the object table, so the parcel would not have closed it.
        return STATUS_NO_MEMORY;
    }
    ParcelObject object;
    object.offset = static_cast<uint32_t>(offset);
    object.kind = ParcelObject::Kind::kFd;
    object.fd = copy;
    insertObject(parcel, object);
    return STATUS_OK;
}

binder_status_t AParcel_readParcelFileDescriptor(const AParcel* parcel, int* fd) {
    if (parcel == nullptr || fd == nullptr) return STATUS_UNEXPECTED_NULL;
    const uint8_t* p = parcel->peek(wire::kObjectSize);
    if (p == nullptr) return STATUS_NOT_ENOUGH_DATA;
    const uint32_t tag = load32(p);
    int read = -1;
    if (tag == wire::kTagFd) {
        ParcelObject* object = findObject(parcel, parcel->position, ParcelObject::Kind::kFd);
        if (object == nullptr) return STATUS_BAD_TYPE;
        // The reader gets a separate descriptor that it must close, while the parcel keeps its
        // own; rewinding and reading again yields another one.
        read = ::fcntl(object->fd, F_DUPFD_CLOEXEC, 0);
        // The position still stands on the item, so the read can be repeated once descriptors are
        // available again.
        if (read < 0) return binder_host::statusFromErrno(errno);
    } else if (tag != wire::kTagNullFd) {
        return STATUS_BAD_TYPE;
    }
    parcel->position += wire::kObjectSize;
    *fd = read;
    return STATUS_OK;
}
