# The static stack: the runtime, NativeHandle, the interface library and the
# test support as object files linked straight into a program, for the
# programs that reach into the runtime's internals (tests of its parts,
# fuzzers, benchmarks). libbinder_ndk exports only the platform's C API, the
# documented host API (binder_host/*.h) and the seam of the test support
# (base/seam.h), so these programs link the objects instead of the shared
# libraries, and never both: a process holds one copy of the runtime's
# globals.
#
#   audioremote_link_static_stack(<target>)
#
# The objects go in the order of the shared libraries' link (runtime,
# NativeHandle, interface library), so static initialisation runs in the
# same order as with the shared libraries.

add_library(audioremote_common_objects OBJECT
    $<TARGET_PROPERTY:android.hardware.common-V2-ndk,SOURCES>)
target_link_libraries(audioremote_common_objects PUBLIC binder_host_public_headers)

add_library(audioremote_interface_objects OBJECT
    $<TARGET_PROPERTY:vendor.tavix.hardware.audioremote-V1-ndk,SOURCES>)
target_include_directories(audioremote_interface_objects PUBLIC
    $<TARGET_PROPERTY:vendor.tavix.hardware.audioremote-V1-ndk,INCLUDE_DIRECTORIES>)
target_link_libraries(audioremote_interface_objects PUBLIC binder_host_public_headers)

function(audioremote_link_static_stack target)
  target_link_libraries(${target} PRIVATE
      ${BINDER_HOST_LAYER_TARGETS} audioremote_common_objects audioremote_interface_objects
      binder_host_testing_objects)
endfunction()
