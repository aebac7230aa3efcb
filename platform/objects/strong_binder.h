// A move-only owner of one strong reference to an AIBinder, so that no
// reference is taken or dropped by hand:
//
//   StrongBinder kept = StrongBinder::retain(binder);   // +1, dropped with `kept`
//   StrongBinder adopted = StrongBinder::adopt(AIBinder_Weak_promote(weak));
//   AIBinder* out = kept.release();                     // handed on to a caller
//
// Destroying it (or reset()) drops the reference, which may destroy the
// object: do that outside locks that the object's destruction could take.
#pragma once

#include <utility>

#include <android/binder_ibinder.h>

namespace binder_host {

class StrongBinder {
  public:
    StrongBinder() = default;
    ~StrongBinder() { reset(); }
    StrongBinder(StrongBinder&& other) noexcept : mBinder(other.release()) {}
    StrongBinder& operator=(StrongBinder&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    StrongBinder(const StrongBinder&) = delete;
    StrongBinder& operator=(const StrongBinder&) = delete;

    // Takes over a reference the caller owns (null gives an empty owner).
    static StrongBinder adopt(AIBinder* binder) { return StrongBinder(binder); }
    // Adds a reference of its own to `binder` (null gives an empty owner).
    static StrongBinder retain(AIBinder* binder) {
        AIBinder_incStrong(binder);
        return StrongBinder(binder);
    }

    AIBinder* get() const { return mBinder; }
    explicit operator bool() const { return mBinder != nullptr; }
    // Gives the reference up to the caller.
    AIBinder* release() { return std::exchange(mBinder, nullptr); }
    // Drops the reference held, if any, and adopts `binder`.
    void reset(AIBinder* binder = nullptr) {
        AIBinder* old = std::exchange(mBinder, binder);
        if (old != nullptr) AIBinder_decStrong(old);
    }

  private:
    explicit StrongBinder(AIBinder* binder) : mBinder(binder) {}
    AIBinder* mBinder = nullptr;
};

}  // namespace binder_host
