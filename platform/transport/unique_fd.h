// A move-only owner of one file descriptor.
#pragma once

#include <unistd.h>

#include <cerrno>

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
        if (mFd >= 0) {
            // close() is not retried on EINTR: on Linux the descriptor is
            // released whatever it returns.
            const int saved = errno;
            ::close(mFd);
            errno = saved;
        }
        mFd = fd;
    }

  private:
    int mFd = -1;
};

}  // namespace binder_host
