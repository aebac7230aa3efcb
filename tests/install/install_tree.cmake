# Installs the build tree into a fresh prefix and checks the layout that
# outside programs rely on, and that the one version number reached every
# place that carries it.
#
#   cmake -DBUILD_DIR=<build> -DSOURCE_DIR=<source> -DGENERATED_DIR=<build>/generated/include
#         -DVERSION=<x.y.z> -DPREFIX=<dir> -P install_tree.cmake

cmake_minimum_required(VERSION 3.25)

foreach(var BUILD_DIR SOURCE_DIR GENERATED_DIR VERSION PREFIX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_tree: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(
  COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}\n${err}")
endif()

# Headers by the paths users include them.
set(expected
  include/android/binder_ibinder.h
  include/android/binder_parcel.h
  include/android/binder_status.h
  include/android/binder_auto_utils.h
  include/android/binder_interface_utils.h
  include/android/binder_parcel_utils.h
  include/android/binder_stability.h
  include/android/binder_manager.h
  include/android/binder_process.h
  include/aidl/android/hardware/common/NativeHandle.h
  include/binder_host/version.h
  lib/libbinder_ndk.so
  lib/libandroid.hardware.common-V2-ndk.so
  lib/libvendor.tavix.hardware.audioremote-V1-ndk.so
  lib/libbinder_host_testing.so
  lib/cmake/AudioRemote/AudioRemoteConfig.cmake
  lib/cmake/AudioRemote/AudioRemoteConfigVersion.cmake
  lib/cmake/AudioRemote/AudioRemoteTargets.cmake
  lib/pkgconfig/binder_ndk.pc
  lib/pkgconfig/android.hardware.common-V2-ndk.pc
  lib/pkgconfig/vendor.tavix.hardware.audioremote-V1-ndk.pc
  lib/pkgconfig/binder_host_testing.pc)
# Header sets that grow with the sources: every one in the tree is installed.
file(GLOB testing_headers RELATIVE "${SOURCE_DIR}/platform/include"
     "${SOURCE_DIR}/platform/include/binder_host/*.h")
file(GLOB package_headers RELATIVE "${SOURCE_DIR}/include"
     "${SOURCE_DIR}/include/aidl/vendor/tavix/hardware/audioremote/*.h")
foreach(h IN LISTS testing_headers package_headers)
  list(APPEND expected include/${h})
endforeach()

set(missing "")
foreach(f IN LISTS expected)
  if(NOT EXISTS "${PREFIX}/${f}")
    list(APPEND missing ${f})
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " listing)
  message(FATAL_ERROR "not installed under ${PREFIX}:\n  ${listing}")
endif()

# Only public headers: nothing of the runtime's internal headers.
file(GLOB_RECURSE installed_headers RELATIVE "${PREFIX}/include" "${PREFIX}/include/*")
set(unexpected "")
foreach(h IN LISTS installed_headers)
  if(NOT EXISTS "${SOURCE_DIR}/platform/include/${h}" AND NOT EXISTS "${SOURCE_DIR}/include/${h}"
     AND NOT EXISTS "${GENERATED_DIR}/${h}")
    list(APPEND unexpected ${h})
  endif()
endforeach()
if(unexpected)
  list(JOIN unexpected "\n  " listing)
  message(FATAL_ERROR "installed headers that are not public:\n  ${listing}")
endif()

# The version: the header macro, every .pc file and the CMake package.
file(STRINGS "${PREFIX}/include/binder_host/version.h" macro REGEX "define AUDIOREMOTE_VERSION ")
if(NOT macro MATCHES "\"${VERSION}\"")
  message(FATAL_ERROR "binder_host/version.h does not say ${VERSION}: ${macro}")
endif()
file(GLOB pc_files "${PREFIX}/lib/pkgconfig/*.pc")
foreach(pc IN LISTS pc_files)
  file(STRINGS "${pc}" line REGEX "^Version: ")
  if(NOT line STREQUAL "Version: ${VERSION}")
    message(FATAL_ERROR "${pc} says \"${line}\", not Version: ${VERSION}")
  endif()
endforeach()
set(PACKAGE_FIND_VERSION ${VERSION})
include("${PREFIX}/lib/cmake/AudioRemote/AudioRemoteConfigVersion.cmake")
if(NOT PACKAGE_VERSION STREQUAL VERSION OR NOT PACKAGE_VERSION_EXACT)
  message(FATAL_ERROR "the CMake package has version ${PACKAGE_VERSION}, not ${VERSION}")
endif()

list(LENGTH installed_headers n)
message(STATUS "installed ${n} headers and the libraries under ${PREFIX}")
