// Helpers shared by the interface tests: recording implementations of both
// interfaces, a scripted peer that counts the transactions it answers, reply
// writers, status expectations and descriptor helpers.
//
// Everything here goes through the public API and binder_host/testing.h.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnectCallback.h>
#include <aidl/vendor/tavix/hardware/audioremote/BpAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/BpAudioRemoteConnectCallback.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnectCallback.h>
#include <aidl/vendor/tavix/hardware/audioremote/InfoData.h>
#include <aidl/vendor/tavix/hardware/audioremote/OptResult.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_stability.h>
#include <android/binder_status.h>
#include <binder_host/testing.h>

namespace itest {

using ::aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnect;
using ::aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnectCallback;
using ::aidl::vendor::tavix::hardware::audioremote::BpAudioRemoteConnect;
using ::aidl::vendor::tavix::hardware::audioremote::BpAudioRemoteConnectCallback;
using ::aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnect;
using ::aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnectCallback;
using ::aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnectCallbackDefault;
using ::aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnectDefault;
using ::aidl::vendor::tavix::hardware::audioremote::InfoData;
using ::aidl::vendor::tavix::hardware::audioremote::OptResult;

constexpr transaction_code_t kVersionCode = 16777215;  // getInterfaceVersion
constexpr transaction_code_t kHashCode = 16777214;     // getInterfaceHash
constexpr const char* kHash = "7d04c9e15ab2f3608e4a1c7b92d5e0f3a6c81b47";

// --- statuses ---------------------------------------------------------------

struct ExpectedStatus {
    binder_exception_t exception;
    binder_status_t status;       // transport code, for EX_TRANSACTION_FAILED
    int32_t serviceSpecific;
    std::string message;
};

inline ExpectedStatus okStatus() { return {EX_NONE, STATUS_OK, 0, ""}; }
// What AStatus_fromStatus(code) holds.
inline ExpectedStatus transportStatus(binder_status_t code) {
    return {code == STATUS_OK ? EX_NONE : EX_TRANSACTION_FAILED, code, 0, ""};
}

inline void expectStatus(const ndk::ScopedAStatus& actual, const ExpectedStatus& expected) {
    EXPECT_EQ(expected.exception, actual.getExceptionCode()) << actual.getDescription();
    EXPECT_EQ(expected.status, actual.getStatus()) << actual.getDescription();
    EXPECT_EQ(expected.serviceSpecific, actual.getServiceSpecificError());
    EXPECT_EQ(expected.message, actual.getMessage());
    EXPECT_EQ(expected.exception == EX_NONE, actual.isOk());
}

// Makes a status that an implementation returns.
using StatusMaker = std::function<ndk::ScopedAStatus()>;
inline StatusMaker returnsOk() {
    return [] { return ndk::ScopedAStatus::ok(); };
}

// --- descriptors -------------------------------------------------------------

inline bool isOpen(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

// Open descriptors of this process, but for sockets and anonymous inodes:
// those are the runtime's own (its connections' sockets, which grow with the
// calls made, and its pool's epoll set and eventfd), while the descriptors
// that calls carry in these tests are pipes and files.
inline int openFdCount() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(dir)) continue;
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            (std::strncmp(target, "socket:", 7) == 0 || std::strncmp(target, "anon_inode:", 11) == 0)) {
            continue;
        }
        ++count;
    }
    ::closedir(dir);
    return count;
}

// Waits up to 10 s for the count to come back to `before`: across processes
// a peer closes its copies once the reply has left, and the runtime closes
// its own a moment after the call, off the calling thread.
inline int openFdCountSettlingTo(int before) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int now = openFdCount();
    while (now != before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        now = openFdCount();
    }
    return now;
}

// A non-blocking pipe, so that reading an empty one never waits.
struct Pipe {
    ndk::ScopedFileDescriptor readEnd;
    ndk::ScopedFileDescriptor writeEnd;
};
inline Pipe makePipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(0, ::pipe2(fds, O_CLOEXEC | O_NONBLOCK));
    return {ndk::ScopedFileDescriptor(fds[0]), ndk::ScopedFileDescriptor(fds[1])};
}
inline bool writeText(int fd, const std::string& text) {
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}
// Whatever the pipe holds now ("" when empty).
inline std::string readText(int fd) {
    std::string text;
    char chunk[256];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
    return text;
}

// An InfoData whose handle holds duplicates of `fds`.
inline InfoData makeInfo(std::string tag, int32_t value, const std::vector<int>& fds,
                         std::vector<int32_t> ints, std::vector<int8_t> buffer) {
    InfoData info;
    info.tag = std::move(tag);
    info.value = value;
    for (int fd : fds) info.handle.fds.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    info.handle.ints = std::move(ints);
    info.buffer = std::move(buffer);
    return info;
}

// --- recording implementations -------------------------------------------------

// A service that records every call and answers each with `result` and the
// status that `status` makes. Thread-safe.
class RecordingService : public BnAudioRemoteConnect {
  public:
    struct Call {
        std::string method;
        int32_t msgType = 0;
        std::string msg;
        std::shared_ptr<IAudioRemoteConnectCallback> callback;
        OptResult received;  // the out-parameter as the call found it
    };

    explicit RecordingService(std::function<void()> onDestroy = nullptr)
        : mOnDestroy(std::move(onDestroy)) {}
    ~RecordingService() override {
        if (mOnDestroy) mOnDestroy();
    }

    ndk::ScopedAStatus registerSessionCallback(
            const std::shared_ptr<IAudioRemoteConnectCallback>& callback,
            OptResult* out) override {
        Call call{"registerSessionCallback", 0, "", callback, *out};
        return answer(std::move(call), out);
    }
    ndk::ScopedAStatus unRegisterSessionCallback(OptResult* out) override {
        return answer({"unRegisterSessionCallback", 0, "", nullptr, *out}, out);
    }
    ndk::ScopedAStatus postMsg(int32_t msgType, const std::string& msg, OptResult* out) override {
        return answer({"postMsg", msgType, msg, nullptr, *out}, out);
    }

    void respond(OptResult result, StatusMaker status) {
        std::lock_guard<std::mutex> lock(mMutex);
        mResult = std::move(result);
        mStatus = std::move(status);
    }
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    void clearCalls() {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.clear();
    }

  private:
    ndk::ScopedAStatus answer(Call call, OptResult* out) {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back(std::move(call));
        *out = mResult;
        return mStatus();
    }

    mutable std::mutex mMutex;
    std::vector<Call> mCalls;
    OptResult mResult{5, "done"};
    StatusMaker mStatus = returnsOk();
    const std::function<void()> mOnDestroy;
};

// A callback that records every call, with the descriptors it received (their
// numbers, and whether they were open during the call), and answers each with
// `result` and the status that `status` makes. readStreamBuffer then applies
// `change` to its data. Thread-safe.
class RecordingCallback : public BnAudioRemoteConnectCallback {
  public:
    struct Call {
        std::string method;
        int32_t msgType = 0;
        std::string msg;
        std::string tag;
        int32_t value = 0;
        std::vector<int> fds;
        std::vector<bool> fdsOpen;
        std::vector<int32_t> ints;
        std::vector<int8_t> buffer;
        OptResult received;
    };

    ndk::ScopedAStatus readStreamBuffer(InfoData* data, OptResult* out) override {
        Call call = describe("readStreamBuffer", *data, *out);
        std::lock_guard<std::mutex> lock(mMutex);
        if (mChange) mChange(data);
        return answer(std::move(call), out);
    }
    ndk::ScopedAStatus writeStreamBuffer(const InfoData& data, OptResult* out) override {
        Call call = describe("writeStreamBuffer", data, *out);
        std::lock_guard<std::mutex> lock(mMutex);
        return answer(std::move(call), out);
    }
    ndk::ScopedAStatus onMsgRecived(int32_t msgType, const std::string& msg,
                                    OptResult* out) override {
        Call call{"onMsgRecived", msgType, msg, "", 0, {}, {}, {}, {}, *out};
        std::lock_guard<std::mutex> lock(mMutex);
        return answer(std::move(call), out);
    }

    void respond(OptResult result, StatusMaker status) {
        std::lock_guard<std::mutex> lock(mMutex);
        mResult = std::move(result);
        mStatus = std::move(status);
    }
    void changeData(std::function<void(InfoData*)> change) {
        std::lock_guard<std::mutex> lock(mMutex);
        mChange = std::move(change);
    }
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }

  private:
    static Call describe(const char* method, const InfoData& data, const OptResult& out) {
        Call call{method, 0, "", data.tag, data.value, {}, {}, data.handle.ints, data.buffer, out};
        for (const auto& fd : data.handle.fds) {
            call.fds.push_back(fd.get());
            call.fdsOpen.push_back(isOpen(fd.get()));
        }
        return call;
    }
    // Called with mMutex held.
    ndk::ScopedAStatus answer(Call call, OptResult* out) {
        mCalls.push_back(std::move(call));
        *out = mResult;
        return mStatus();
    }

    mutable std::mutex mMutex;
    std::vector<Call> mCalls;
    OptResult mResult{6, "heard"};
    StatusMaker mStatus = returnsOk();
    std::function<void(InfoData*)> mChange;
};

// --- scripted peers ---------------------------------------------------------------

// A scripted remote binder that counts the user transactions reaching its
// handler, per code. The counts outlive the binder.
class ScriptedPeer {
  public:
    ScriptedPeer(const char* descriptor, binder_host::TransactionHandler answer)
        : mCounts(std::make_shared<Counts>()) {
        auto counts = mCounts;
        binder = binder_host::makeScriptedRemote(
                descriptor, [counts, answer = std::move(answer)](transaction_code_t code,
                                                                 const AParcel* in, AParcel* out) {
                    {
                        std::lock_guard<std::mutex> lock(counts->mutex);
                        ++counts->byCode[code];
                    }
                    return answer(code, in, out);
                });
        EXPECT_NE(nullptr, binder.get());
    }

    int transactions(transaction_code_t code) const {
        std::lock_guard<std::mutex> lock(mCounts->mutex);
        auto it = mCounts->byCode.find(code);
        return it == mCounts->byCode.end() ? 0 : it->second;
    }
    int transactions() const {
        std::lock_guard<std::mutex> lock(mCounts->mutex);
        int total = 0;
        for (const auto& entry : mCounts->byCode) total += entry.second;
        return total;
    }

    ndk::SpAIBinder binder;

  private:
    struct Counts {
        std::mutex mutex;
        std::map<transaction_code_t, int> byCode;
    };
    std::shared_ptr<Counts> mCounts;
};

// --- reply writers -------------------------------------------------------------------

inline binder_status_t writeHeader(AParcel* out, const ndk::ScopedAStatus& status) {
    return AParcel_writeStatusHeader(out, status.get());
}
inline binder_status_t writeOkHeader(AParcel* out) {
    return writeHeader(out, ndk::ScopedAStatus::ok());
}
// An OK header, the marker 1 and the record.
inline binder_status_t writeOkResult(AParcel* out, const OptResult& result) {
    binder_status_t status = writeOkHeader(out);
    if (status == STATUS_OK) status = ndk::AParcel_writeData(out, result);
    return status;
}
// An OptResult frame whose size item says `size` bytes and which holds `code`
// and, when the size reaches it, nothing else: a reader takes the size.
inline binder_status_t writeShortFrame(AParcel* out, int32_t size, int32_t code) {
    binder_status_t status = AParcel_writeInt32(out, size);
    if (status == STATUS_OK) status = AParcel_writeInt32(out, code);
    return status;
}

// --- local transactions ------------------------------------------------------------------

struct LocalReply {
    binder_status_t status;
    ndk::ScopedAParcel reply;  // null when the transaction failed
};

// Sends `code` to `binder` with a request prepared for it (interface token
// included) and then filled by `writeArgs`.
inline LocalReply transact(const ndk::SpAIBinder& binder, transaction_code_t code,
                           const std::function<void(AParcel*)>& writeArgs) {
    AParcel* in = nullptr;
    binder_status_t status = AIBinder_prepareTransaction(binder.get(), &in);
    EXPECT_EQ(STATUS_OK, status);
    if (status != STATUS_OK) return {status, ndk::ScopedAParcel()};
    if (writeArgs) writeArgs(in);
    AParcel* out = nullptr;
    status = AIBinder_transact(binder.get(), code, &in, &out, FLAG_PRIVATE_VENDOR);
    return {status, ndk::ScopedAParcel(out)};
}

// Bytes of the reply that are left to read.
inline int32_t remaining(const AParcel* parcel) {
    return AParcel_getDataSize(parcel) - AParcel_getDataPosition(parcel);
}

}  // namespace itest
