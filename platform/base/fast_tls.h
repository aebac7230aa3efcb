// Thread-locals on the call path.
//
// BINDER_FAST_TLS gives a thread-local the initial-exec TLS model: the
// runtime reaches it at a fixed offset from the thread pointer, without a
// call to __tls_get_addr on every access (the default for a shared library).
// Only small variables carry it (a few hundred bytes in all), so that a
// program that loads the runtime with dlopen still finds room for them in
// the static TLS block the C library keeps spare for that.
#pragma once

#define BINDER_FAST_TLS __attribute__((tls_model("initial-exec")))
