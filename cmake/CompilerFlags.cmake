# The one place for compiler and linker flags of this project.
#
# Everything built from this tree (libraries, tests, benchmarks, tools) gets:
#   - C++17 without compiler extensions;
#   - -Wall -Wextra -Werror under GCC and Clang, and Clang's -Wthread-safety;
#   - hidden symbol visibility by default, inline functions hidden too, so a
#     shared library exports only what carries a visibility attribute
#     (BINDER_HOST_EXPORT for the C API, the library classes' own attribute);
#   - position-independent code;
#   - the sanitizers named by AUDIOREMOTE_SANITIZE, compiled and linked into
#     every target, so libraries and the executables that load them agree;
#   - with AUDIOREMOTE_FUZZ, libFuzzer's coverage instrumentation in every
#     target, so the fuzz programs of tests/fuzz see the libraries' branches.
#
# Third-party code built inside the tree (GoogleTest in the cross build) is
# added through cmake/third_party/, which drops the warning flags but keeps
# the language and sanitizer settings.

set(AUDIOREMOTE_SANITIZE "" CACHE STRING
    "Sanitizers to build with: empty, 'address;undefined' or 'thread'")
option(AUDIOREMOTE_FUZZ "Build the libFuzzer programs of tests/fuzz (Clang only)" OFF)

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
  message(FATAL_ERROR "Only GCC and Clang are supported, not ${CMAKE_CXX_COMPILER_ID}")
endif()

# Warnings: applied per directory, inherited by every subdirectory of ours.
set(AUDIOREMOTE_WARNING_FLAGS -Wall -Wextra -Werror)
# Clang checks the lock annotations of platform/base/thread_annotations.h:
# a field read without its mutex, a function called without the lock it
# requires, or two mutexes taken against their declared order
# (ACQUIRED_BEFORE/ACQUIRED_AFTER, checked by -Wthread-safety-beta) fails
# the build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND AUDIOREMOTE_WARNING_FLAGS -Wthread-safety -Wthread-safety-beta)
endif()
add_compile_options(${AUDIOREMOTE_WARNING_FLAGS})

# Shared libraries resolve every symbol at link time, so a missing definition
# fails the library's own link instead of a later executable's. Sanitized and
# fuzz-instrumented libraries leave the runtime's symbols to the executable,
# so not there.
if(NOT AUDIOREMOTE_SANITIZE AND NOT AUDIOREMOTE_FUZZ)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>:LINKER:-z,defs>)
endif()

# Shared libraries stay loaded once loaded (DF_1_NODELETE): a program that
# loads a plugin using them and unloads it may still hold binders, whose
# classes, dispatch and release run the libraries' code.
add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>:LINKER:-z,nodelete>)

# Sanitizers. AUDIOREMOTE_SANITIZER_FLAGS is also what an outside program
# must add to link against sanitized libraries (the install tests use it).
set(AUDIOREMOTE_SANITIZER_FLAGS "")
if(AUDIOREMOTE_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "AUDIOREMOTE_SANITIZE is supported with Clang only")
  endif()
  list(JOIN AUDIOREMOTE_SANITIZE "," _sanitizers)
  if(_sanitizers MATCHES "thread" AND _sanitizers MATCHES "address")
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
  endif()
  # No recovery: the first report aborts the process, so a test fails on it.
  set(AUDIOREMOTE_SANITIZER_FLAGS
      -fsanitize=${_sanitizers} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${AUDIOREMOTE_SANITIZER_FLAGS})
  add_link_options(${AUDIOREMOTE_SANITIZER_FLAGS})
  # Sanitized builds keep assertions on (Debug) but optimise a little, which
  # makes instrumented tests several times faster at no loss of reports.
  add_compile_options($<$<CONFIG:Debug>:-O1>)
endif()

# Fuzzing: coverage for libFuzzer everywhere; the fuzz programs add
# -fsanitize=fuzzer when they link (tests/fuzz/CMakeLists.txt).
if(AUDIOREMOTE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "AUDIOREMOTE_FUZZ is supported with Clang only")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
