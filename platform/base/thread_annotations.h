// Clang's thread-safety annotations (checked with -Wthread-safety in the
// Clang builds; empty elsewhere).
//
//   Mutex mMutex;
//   int mCount GUARDED_BY(mMutex);          // read or written only with mMutex held
//   void bumpLocked() REQUIRES(mMutex);     // the caller holds mMutex
//   void bump() EXCLUDES(mMutex);           // the caller must not hold it
//
// Mutex, MutexLock and CondVar (base/mutex.h) carry the capability
// annotations that make these checks work; std::mutex does not.
#pragma once

#if defined(__clang__)
#define BINDER_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BINDER_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) BINDER_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BINDER_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) BINDER_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) BINDER_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) BINDER_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) BINDER_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) BINDER_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) BINDER_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BINDER_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BINDER_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) BINDER_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) BINDER_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) BINDER_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS BINDER_THREAD_ANNOTATION(no_thread_safety_analysis)
