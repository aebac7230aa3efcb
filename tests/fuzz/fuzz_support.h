// Shared by the fuzz targets in this folder, their replay driver and the
// corpus generator: reading an input as a stream of choices, giving bytes the
// object table a peer could send with them, and checking that an input leaves
// no descriptor behind.
//
// Everything here is test code. It reaches into the runtime only through
// parcel/parcel_impl.h: adoptParcel, which binder_ndk exports for its tests,
// and a parcel's bytes and object table, read to compare and to record them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>

#include "parcel/parcel_impl.h"
#include "parcel/wire_format.h"

// A property that the runtime promises. A violation aborts, so libFuzzer
// saves the input exactly as it saves a sanitizer finding.
#define FUZZ_CHECK(condition)                                                              \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__,    \
                         #condition);                                                      \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

namespace fuzz {

// --- input -------------------------------------------------------------------------------

// An input read front to back. Past its end every read gives zeros, so a
// short input is simply an input whose remaining choices are all 0.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : mData(data), mSize(size) {}

    size_t left() const { return mSize - mPos; }

    uint8_t u8() { return mPos < mSize ? mData[mPos++] : 0; }
    uint16_t u16() {
        const uint16_t lo = u8();
        return static_cast<uint16_t>(lo | (u8() << 8));
    }
    uint32_t u32() {
        const uint32_t lo = u16();
        return lo | (static_cast<uint32_t>(u16()) << 16);
    }
    // The next `n` bytes, or as many as are left.
    std::vector<uint8_t> take(size_t n) {
        if (n > left()) n = left();
        std::vector<uint8_t> out(n);
        if (n > 0) std::memcpy(out.data(), mData + mPos, n);
        mPos += n;
        return out;
    }
    std::vector<uint8_t> rest() { return take(left()); }

  private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
};

// Appends little-endian numbers, for the corpus generator.
inline void put8(std::vector<uint8_t>* out, uint8_t v) { out->push_back(v); }
inline void put16(std::vector<uint8_t>* out, uint16_t v) {
    out->push_back(static_cast<uint8_t>(v));
    out->push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(std::vector<uint8_t>* out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v));
    put16(out, static_cast<uint16_t>(v >> 16));
}
inline void append(std::vector<uint8_t>* out, const std::vector<uint8_t>& bytes) {
    out->insert(out->end(), bytes.begin(), bytes.end());
}

inline uint32_t load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// --- descriptors -------------------------------------------------------------------------

// The open descriptors of this process, each with what it refers to, so that a
// descriptor closed and another opened under the same number is seen too.
inline std::map<int, std::string> openDescriptors() {
    std::map<int, std::string> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own) continue;
        char target[PATH_MAX];
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        fds[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
    }
    ::closedir(dir);
    return fds;
}

// Names every difference between two snapshots; empty when they agree.
inline std::string describeDifference(const std::map<int, std::string>& before,
                                      const std::map<int, std::string>& after) {
    std::string text;
    for (const auto& [fd, what] : after) {
        auto it = before.find(fd);
        if (it == before.end()) {
            text += "  left open: fd " + std::to_string(fd) + " -> " + what + "\n";
        } else if (it->second != what) {
            text += "  replaced: fd " + std::to_string(fd) + " was " + it->second + ", now " +
                    what + "\n";
        }
    }
    for (const auto& [fd, what] : before) {
        if (after.count(fd) == 0) {
            text += "  closed: fd " + std::to_string(fd) + " -> " + what + " (not ours)\n";
        }
    }
    return text;
}

// Declared first in a target's entry point: when the input is done (all of
// the target's locals destroyed), the process must hold exactly the
// descriptors it held before, or the run aborts naming the difference.
class DescriptorGuard {
  public:
    DescriptorGuard() : mBefore(openDescriptors()) {}
    ~DescriptorGuard() {
        const std::string difference = describeDifference(mBefore, openDescriptors());
        if (!difference.empty()) {
            std::fprintf(stderr, "descriptors differ after the input:\n%s", difference.c_str());
            std::abort();
        }
    }
    DescriptorGuard(const DescriptorGuard&) = delete;
    DescriptorGuard& operator=(const DescriptorGuard&) = delete;

  private:
    const std::map<int, std::string> mBefore;
};

// A new descriptor for the null device; the caller owns it.
inline int openNull() { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }

// --- parcels with objects ------------------------------------------------------------------

// At most this many objects per parcel, so that an input full of tags stays
// fast and far from the process's descriptor limit.
constexpr size_t kMaxObjects = 64;

// Makes one binder for an object entry: a new strong reference, or null for
// no entry.
using BinderMaker = std::function<AIBinder*()>;

// The object table that `bytes` would carry if every 4-aligned binder or
// descriptor tag in them were an object, as a peer could send them: a
// descriptor entry owns a new descriptor for the null device, a binder entry
// one strong reference from `makeBinder`. Tags beyond kMaxObjects, and binder
// tags when `makeBinder` is empty or gives null, get no entry.
inline std::vector<binder_host::ParcelObject> objectsForTags(const std::vector<uint8_t>& bytes,
                                                             size_t from,
                                                             const BinderMaker& makeBinder) {
    namespace wire = binder_host::wire;
    std::vector<binder_host::ParcelObject> table;
    for (size_t offset = from; offset + 4 <= bytes.size() && table.size() < kMaxObjects;
         offset += 4) {
        const uint32_t tag = load32(bytes.data() + offset);
        binder_host::ParcelObject object;
        object.offset = static_cast<uint32_t>(offset);
        if (tag == wire::kTagFd) {
            object.kind = binder_host::ParcelObject::Kind::kFd;
            object.fd = openNull();
            if (object.fd < 0) continue;
        } else if (tag == wire::kTagBinder && makeBinder) {
            object.kind = binder_host::ParcelObject::Kind::kBinder;
            object.binder = makeBinder();
            if (object.binder == nullptr) continue;
        } else {
            continue;
        }
        table.push_back(object);
    }
    return table;
}

// Replaces the content of `parcel` (its target is kept) with `bytes`, with
// objects for the tags at or after offset `from` when `withObjects`. The
// position goes to `position`.
inline binder_status_t fillParcel(AParcel* parcel, std::vector<uint8_t> bytes, bool withObjects,
                                  const BinderMaker& makeBinder, size_t from = 0,
                                  int32_t position = 0) {
    std::vector<binder_host::ParcelObject> table;
    if (withObjects) table = objectsForTags(bytes, from, makeBinder);
    const binder_status_t status =
            binder_host::adoptParcel(parcel, std::move(bytes), std::move(table));
    if (status != STATUS_OK) return status;
    return AParcel_setDataPosition(parcel, position);
}

// The data bytes of a parcel, objects' tags included, for the generator and
// for comparisons (AParcel_marshal refuses a parcel with objects).
inline std::vector<uint8_t> bytesOf(const AParcel* parcel) {
    return {parcel->data.begin(), parcel->data.end()};
}

}  // namespace fuzz
