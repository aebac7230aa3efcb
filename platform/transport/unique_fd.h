// A move-only owner of one file descriptor; closing it goes through
// closeOwnedDescriptor (base/closer.h).
#pragma once

#include "base/closer.h"

namespace binder_host {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : mFd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : mFd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return mFd; }
    bool valid() const { return mFd >= 0; }
    int release() {
        int fd = mFd;
        mFd = -1;
        return fd;
    }
    void reset(int fd = -1) {
        // Off the serving threads, as every close of the runtime's.
        closeOwnedDescriptor(mFd);
        mFd = fd;
    }

  private:
    int mFd = -1;
};

}  // namespace binder_host
