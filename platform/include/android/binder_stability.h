// Stability of binder objects.
//
// A vendor library marks its local objects as part of the stable vendor
// interface and sets FLAG_PRIVATE_VENDOR on every transaction; the runtime
// accepts that flag beside FLAG_ONEWAY.
#pragma once

#include <android/binder_ibinder.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { FLAG_PRIVATE_VENDOR = 0x10000000 };

// Marks a local object as part of the stable vendor interface (VINTF). The
// marking travels with the object's references to other processes.
BINDER_HOST_EXPORT void AIBinder_markVintfStability(AIBinder* binder);

#ifdef __cplusplus
}  // extern "C"
#endif
