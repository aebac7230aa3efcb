// BINDER_HOST_SEAM marks the few internals of the runtime that libbinder_ndk
// exports for one library only: the test support of binder_host/testing.h
// (libbinder_host_testing), built from this tree together with it. They are
// no API: nothing else may use them, and they change with the runtime.
// tests/install/check_exports.cmake allows exactly what carries the mark.
#pragma once

#define BINDER_HOST_SEAM __attribute__((visibility("default")))
