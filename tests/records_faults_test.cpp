// The record writers and readers when a parcel call fails: every step of a
// frame, the size patch and the final seek included, is checked, and the
// first failure is what the record's writer or reader returns.
//
// AParcel_writeInt32 and AParcel_setDataPosition are interposed by this
// program (definitions below): they fail on demand at the n-th call and
// otherwise pass the call on to the runtime.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <aidl/android/hardware/common/NativeHandle.h>
#include <aidl/vendor/tavix/hardware/audioremote/InfoData.h>
#include <aidl/vendor/tavix/hardware/audioremote/OptResult.h>
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <gtest/gtest.h>

using aidl::android::hardware::common::NativeHandle;
using aidl::vendor::tavix::hardware::audioremote::InfoData;
using aidl::vendor::tavix::hardware::audioremote::OptResult;

namespace {

// A code no parcel call of these records returns by itself.
constexpr binder_status_t kInjected = STATUS_NO_INIT;

// While armed, interposed calls are counted, and the one numbered `failAt`
// (from 1) fails with kInjected instead of running.
struct Injection {
    bool armed = false;
    int calls = 0;
    int failAt = 0;
} gInjection;

bool injectHere() {
    if (!gInjection.armed) return false;
    return ++gInjection.calls == gInjection.failAt;
}

template <typename F>
F realFunction(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Default visibility: the build hides symbols, and only exported definitions
// take the place of the runtime's for the libraries under test.
#define INTERPOSED extern "C" __attribute__((visibility("default")))

INTERPOSED binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value) {
    using Real = binder_status_t (*)(AParcel*, int32_t);
    static const Real real = realFunction<Real>("AParcel_writeInt32");
    if (injectHere()) return kInjected;
    return real(parcel, value);
}

INTERPOSED binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position) {
    using Real = binder_status_t (*)(const AParcel*, int32_t);
    static const Real real = realFunction<Real>("AParcel_setDataPosition");
    if (injectHere()) return kInjected;
    return real(parcel, position);
}

namespace {

// Runs `step` armed, failing the call numbered `failAt` (0: none), and
// returns its result; the number of interposed calls it made goes to *calls.
binder_status_t runArmed(const std::function<binder_status_t()>& step, int failAt, int* calls) {
    gInjection = {true, 0, failAt};
    const binder_status_t result = step();
    *calls = gInjection.calls;
    gInjection = {};
    return result;
}

struct Record {
    const char* name;
    std::function<binder_status_t(AParcel*)> write;
    std::function<binder_status_t(const AParcel*)> read;
};

std::vector<Record> records() {
    auto handle = [] {
        NativeHandle h;
        h.fds.emplace_back(::dup(0));
        h.ints = {1, 2};
        return h;
    };
    return {
            {"OptResult", [](AParcel* p) { return OptResult{5, "five"}.writeToParcel(p); },
             [](const AParcel* p) {
                 OptResult r;
                 return r.readFromParcel(p);
             }},
            {"InfoData",
             [handle](AParcel* p) {
                 InfoData d;
                 d.tag = "tag";
                 d.value = 3;
                 d.handle = handle();
                 d.buffer = {1, 2, 3};
                 return d.writeToParcel(p);
             },
             [](const AParcel* p) {
                 InfoData d;
                 return d.readFromParcel(p);
             }},
            {"NativeHandle", [handle](AParcel* p) { return handle().writeToParcel(p); },
             [](const AParcel* p) {
                 NativeHandle h;
                 return h.readFromParcel(p);
             }},
    };
}

// Each write of a frame, the size placeholder, the fields, the two seeks and
// the size patch, fails the writer with its code when it fails.
TEST(RecordFaults, EveryStepOfAWriterIsChecked) {
    for (const Record& record : records()) {
        SCOPED_TRACE(record.name);
        int steps = 0;
        {
            ndk::ScopedAParcel parcel(AParcel_create());
            ASSERT_EQ(STATUS_OK, runArmed([&] { return record.write(parcel.get()); }, 0, &steps));
        }
        ASSERT_GE(steps, 4);  // at least the placeholder and the size patch's three
        for (int failAt = 1; failAt <= steps; ++failAt) {
            SCOPED_TRACE("failing call " + std::to_string(failAt) + " of " + std::to_string(steps));
            ndk::ScopedAParcel parcel(AParcel_create());
            int calls = 0;
            EXPECT_EQ(kInjected,
                      runArmed([&] { return record.write(parcel.get()); }, failAt, &calls));
            EXPECT_EQ(failAt, calls);  // nothing runs after the failure
        }
    }
}

// A reader's final seek to the frame's end is checked too.
TEST(RecordFaults, TheReadersFinalSeekIsChecked) {
    for (const Record& record : records()) {
        SCOPED_TRACE(record.name);
        ndk::ScopedAParcel parcel(AParcel_create());
        ASSERT_EQ(STATUS_OK, record.write(parcel.get()));
        int steps = 0;
        ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), 0));
        ASSERT_EQ(STATUS_OK, runArmed([&] { return record.read(parcel.get()); }, 0, &steps));
        ASSERT_GE(steps, 1);
        ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), 0));
        int calls = 0;
        EXPECT_EQ(kInjected, runArmed([&] { return record.read(parcel.get()); }, steps, &calls));
    }
}

}  // namespace
