# Checks that the interface library and its public headers call only the
# platform's C API as the device spells it, and only what docs/api.md lists
# as provided: every AIBinder_*, AParcel_*, AStatus_*, AServiceManager_* and
# ABinderProcess_* function that src/ or include/ names must appear in
# docs/api.md (as `name`) and be declared in one of the device's headers,
# platform/include/android/*.h. A call that only this host provides (a
# binder_host/ function) or that the documentation leaves out fails here.
#
#   cmake -DSOURCE_DIR=<source> -P device_api.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "device_api: SOURCE_DIR is not set")
endif()

file(GLOB_RECURSE sources "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.h"
     "${SOURCE_DIR}/include/*.h")
file(READ "${SOURCE_DIR}/docs/api.md" api)
file(GLOB device_headers "${SOURCE_DIR}/platform/include/android/*.h")
set(declared "")
foreach(h IN LISTS device_headers)
  file(READ "${h}" text)
  string(APPEND declared "${text}")
endforeach()

set(used "")
foreach(f IN LISTS sources)
  file(READ "${f}" text)
  if(text MATCHES "binder_host/")
    file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
    message(SEND_ERROR "device_api: ${rel} includes a host-only header (binder_host/)")
  endif()
  string(REGEX MATCHALL "A(IBinder|Parcel|Status|ServiceManager|BinderProcess)_[A-Za-z0-9_]+[ \t\n]*\\("
         calls "${text}")
  foreach(c IN LISTS calls)
    string(REGEX REPLACE "[ \t\n]*\\($" "" name "${c}")
    list(APPEND used ${name})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES used)
list(SORT used)

# docs/api.md names the parcel's typed readers and writers once per line:
# "`AParcel_writeInt32`, `Uint32`, ... and the matching `AParcel_read…`".
string(REPLACE "\n" ";" api_lines "${api}")
function(documented name out)
  string(FIND "${api}" "`${name}`" at)
  if(NOT at EQUAL -1)
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  if(name MATCHES "^AParcel_(read|write)(.+)$")
    set(kind "${CMAKE_MATCH_1}")
    set(type "${CMAKE_MATCH_2}")
    foreach(line IN LISTS api_lines)
      if(line MATCHES "`AParcel_write" AND
         (line MATCHES "`${type}`" OR line MATCHES "`AParcel_write${type}`") AND
         (kind STREQUAL "write" OR line MATCHES "the matching `AParcel_read"))
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endif()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

set(undocumented "")
set(undeclared "")
foreach(name IN LISTS used)
  documented(${name} found)
  if(NOT found)
    list(APPEND undocumented ${name})
  endif()
  if(NOT declared MATCHES "[^A-Za-z0-9_]${name}[ \t\n]*\\(")
    list(APPEND undeclared ${name})
  endif()
endforeach()
if(undocumented)
  string(REPLACE ";" "\n  " undocumented "${undocumented}")
  message(SEND_ERROR "device_api: used by src/ or include/ but not in docs/api.md:\n  ${undocumented}")
endif()
if(undeclared)
  string(REPLACE ";" "\n  " undeclared "${undeclared}")
  message(SEND_ERROR "device_api: used by src/ or include/ but not declared in android/*.h:\n  ${undeclared}")
endif()
if(NOT undocumented AND NOT undeclared)
  list(LENGTH used count)
  message(STATUS "device_api: ${count} platform functions used, each documented and declared")
endif()
