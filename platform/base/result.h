// The outcome of an internal operation that can fail: a status code and, on
// failure, the reason, for the log, the trace and the session that dies of
// it. Success carries nothing and costs no allocation; a caller must look at
// the result ([[nodiscard]]).
//
//   Result checkHeader(const MessageHeader& header) {
//       if (header.size > mLimit) return Result::fail(STATUS_BAD_VALUE, "message over the limit");
//       return {};
//   }
//   if (Result r = checkHeader(header); !r) return die(r);
#pragma once

#include <android/binder_status.h>

#include <string>
#include <utility>

namespace binder_host {

class [[nodiscard]] Result {
  public:
    Result() = default;  // success

    // A failure: `status` must not be STATUS_OK.
    static Result fail(binder_status_t status, std::string reason) {
        Result r;
        r.mStatus = status == STATUS_OK ? STATUS_UNKNOWN_ERROR : status;
        r.mReason = std::move(reason);
        return r;
    }

    bool ok() const { return mStatus == STATUS_OK; }
    explicit operator bool() const { return ok(); }
    binder_status_t status() const { return mStatus; }
    // Empty on success.
    const std::string& reason() const { return mReason; }

  private:
    binder_status_t mStatus = STATUS_OK;
    std::string mReason;
};

}  // namespace binder_host
