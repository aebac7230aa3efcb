// RAII owners for the runtime's handles (namespace ndk).
//
//   ndk::SpAIBinder binder(AIBinder_new(clazz, args));   // adopts the reference
//   ndk::ScopedAStatus status = ndk::ScopedAStatus::ok();
//   ndk::ScopedFileDescriptor fd(open(path, O_RDONLY));  // closed on destruction
//
// Each owner holds one handle and releases it when destroyed or reset. Copy
// is deleted for every owner but SpAIBinder, whose copy adds a reference.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

namespace ndk {

// Owns one strong reference to a binder object (or holds null).
class SpAIBinder {
  public:
    SpAIBinder() : mBinder(nullptr) {}
    SpAIBinder(std::nullptr_t) : SpAIBinder() {}  // NOLINT(google-explicit-constructor)
    // Adopts the reference that `binder` stands for.
    explicit SpAIBinder(AIBinder* binder) : mBinder(binder) {}
    SpAIBinder(const SpAIBinder& other) : mBinder(other.mBinder) {
        if (mBinder != nullptr) AIBinder_incStrong(mBinder);
    }
    SpAIBinder(SpAIBinder&& other) noexcept : mBinder(other.mBinder) { other.mBinder = nullptr; }
    SpAIBinder& operator=(const SpAIBinder& other) {
        if (this != &other) {
            if (other.mBinder != nullptr) AIBinder_incStrong(other.mBinder);
            set(other.mBinder);
        }
        return *this;
    }
    SpAIBinder& operator=(SpAIBinder&& other) noexcept {
        if (this != &other) {
            set(other.mBinder);
            other.mBinder = nullptr;
        }
        return *this;
    }
    ~SpAIBinder() { set(nullptr); }

    AIBinder* get() const { return mBinder; }
    // Adopts `binder` and releases the reference held before.
    void set(AIBinder* binder) {
        AIBinder* old = mBinder;
        mBinder = binder;
        if (old != nullptr) AIBinder_decStrong(old);
    }
    // The address of the raw pointer, for out-parameters. Releases what was
    // held first, so the callee can store a new reference there.
    AIBinder** getR() {
        set(nullptr);
        return &mBinder;
    }

    bool operator==(const SpAIBinder& rhs) const { return mBinder == rhs.mBinder; }
    bool operator!=(const SpAIBinder& rhs) const { return mBinder != rhs.mBinder; }
    bool operator<(const SpAIBinder& rhs) const { return mBinder < rhs.mBinder; }
    bool operator<=(const SpAIBinder& rhs) const { return mBinder <= rhs.mBinder; }
    bool operator>(const SpAIBinder& rhs) const { return mBinder > rhs.mBinder; }
    bool operator>=(const SpAIBinder& rhs) const { return mBinder >= rhs.mBinder; }

  private:
    AIBinder* mBinder;
};

namespace impl {

// Move-only owner of one raw handle of type T, released with Destroy; DEFAULT
// is the empty value.
template <typename T, void (*Destroy)(T), T DEFAULT>
class ScopedAResource {
  public:
    explicit ScopedAResource(T t = DEFAULT) : mT(t) {}
    ~ScopedAResource() { set(DEFAULT); }

    ScopedAResource(const ScopedAResource&) = delete;
    ScopedAResource& operator=(const ScopedAResource&) = delete;
    ScopedAResource(ScopedAResource&& other) noexcept : mT(other.release()) {}
    ScopedAResource& operator=(ScopedAResource&& other) noexcept {
        if (this != &other) set(other.release());
        return *this;
    }

    const T get() const { return mT; }
    T get() { return mT; }
    // The address of the held handle, for out-parameters and for functions
    // that take a handle over (such as AIBinder_transact's request). A callee
    // that stores a new handle there must have released the old one.
    T* getR() { return &mT; }
    // Takes `t` and releases what was held before.
    void set(T t) {
        T old = mT;
        mT = t;
        if (old != DEFAULT) Destroy(old);
    }
    // Gives up ownership without releasing.
    T release() {
        T t = mT;
        mT = DEFAULT;
        return t;
    }

    bool operator==(const ScopedAResource& rhs) const { return mT == rhs.mT; }
    bool operator!=(const ScopedAResource& rhs) const { return mT != rhs.mT; }
    bool operator<(const ScopedAResource& rhs) const { return mT < rhs.mT; }
    bool operator<=(const ScopedAResource& rhs) const { return mT <= rhs.mT; }
    bool operator>(const ScopedAResource& rhs) const { return mT > rhs.mT; }
    bool operator>=(const ScopedAResource& rhs) const { return mT >= rhs.mT; }

  protected:
    T mT;
};

inline void closeFd(int fd) { (void)::close(fd); }

}  // namespace impl

class ScopedAParcel : public impl::ScopedAResource<AParcel*, AParcel_delete, nullptr> {
  public:
    explicit ScopedAParcel(AParcel* a = nullptr) : ScopedAResource(a) {}
};

// Owns one AStatus. A default-constructed status is OK (it holds no object).
class ScopedAStatus : public impl::ScopedAResource<AStatus*, AStatus_delete, nullptr> {
  public:
    explicit ScopedAStatus(AStatus* a = nullptr) : ScopedAResource(a) {}

    bool isOk() const { return get() == nullptr || AStatus_isOk(get()); }
    binder_exception_t getExceptionCode() const {
        return get() == nullptr ? EX_NONE : AStatus_getExceptionCode(get());
    }
    int32_t getServiceSpecificError() const {
        return get() == nullptr ? 0 : AStatus_getServiceSpecificError(get());
    }
    binder_status_t getStatus() const {
        return get() == nullptr ? STATUS_OK : AStatus_getStatus(get());
    }
    const char* getMessage() const { return get() == nullptr ? "" : AStatus_getMessage(get()); }
    std::string getDescription() const {
        if (get() == nullptr) return "OK";
        const char* d = AStatus_getDescription(get());
        std::string out = d != nullptr ? d : "";
        AStatus_deleteDescription(d);
        return out;
    }

    static ScopedAStatus ok() { return ScopedAStatus(AStatus_newOk()); }
    static ScopedAStatus fromExceptionCode(binder_exception_t exception) {
        return ScopedAStatus(AStatus_fromExceptionCode(exception));
    }
    static ScopedAStatus fromExceptionCodeWithMessage(binder_exception_t exception,
                                                      const char* message) {
        return ScopedAStatus(AStatus_fromExceptionCodeWithMessage(exception, message));
    }
    static ScopedAStatus fromServiceSpecificError(int32_t serviceSpecific) {
        return ScopedAStatus(AStatus_fromServiceSpecificError(serviceSpecific));
    }
    static ScopedAStatus fromServiceSpecificErrorWithMessage(int32_t serviceSpecific,
                                                             const char* message) {
        return ScopedAStatus(AStatus_fromServiceSpecificErrorWithMessage(serviceSpecific, message));
    }
    static ScopedAStatus fromStatus(binder_status_t status) {
        return ScopedAStatus(AStatus_fromStatus(status));
    }
};

class ScopedAIBinder_DeathRecipient
    : public impl::ScopedAResource<AIBinder_DeathRecipient*, AIBinder_DeathRecipient_delete,
                                   nullptr> {
  public:
    explicit ScopedAIBinder_DeathRecipient(AIBinder_DeathRecipient* a = nullptr)
        : ScopedAResource(a) {}
};

class ScopedAIBinder_Weak
    : public impl::ScopedAResource<AIBinder_Weak*, AIBinder_Weak_delete, nullptr> {
  public:
    explicit ScopedAIBinder_Weak(AIBinder_Weak* a = nullptr) : ScopedAResource(a) {}
    // A strong reference, or null once the object is gone.
    SpAIBinder promote() const { return SpAIBinder(AIBinder_Weak_promote(mT)); }
};

// Owns one file descriptor (-1 when empty), closed on destruction.
class ScopedFileDescriptor : public impl::ScopedAResource<int, impl::closeFd, -1> {
  public:
    explicit ScopedFileDescriptor(int fd = -1) : ScopedAResource(fd) {}
    // A new owner of a duplicate (fcntl F_DUPFD_CLOEXEC); empty when this is
    // empty or the duplicate fails.
    ScopedFileDescriptor dup() const {
        return ScopedFileDescriptor(get() < 0 ? -1 : ::fcntl(get(), F_DUPFD_CLOEXEC, 0));
    }
};

}  // namespace ndk
