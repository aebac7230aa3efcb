# Builds outside_program.cpp against an installed prefix, the way a user
# outside this project would, and runs it.
#
#   cmake -DMODE=<command_line|pkg_config|cmake_package> -DPREFIX=<dir>
#         -DSOURCE=<outside_program.cpp> -DWORK_DIR=<dir> -DCXX=<compiler>
#         [-DEXTRA_FLAGS=a|b] [-DEMULATOR=a|b] [-DPKG_CONFIG=<pkg-config>]
#         [-DGENERATOR=<name>] [-DTOOLCHAIN_FILE=<file>] -P outside_program.cmake
#
# Lists are passed with '|' between elements. EXTRA_FLAGS holds only what the
# configuration's compiler itself needs to link with the installed libraries
# (the sanitizer flags of a sanitized build), never a path of this project.
#
#   command_line   c++ -std=c++17 prog.cpp -I<p>/include -L<p>/lib
#                  -lvendor.tavix.hardware.audioremote-V1-ndk
#                  -landroid.hardware.common-V2-ndk -lbinder_ndk
#                  run with LD_LIBRARY_PATH=<p>/lib
#   pkg_config     the flags pkg-config gives for
#                  vendor.tavix.hardware.audioremote-V1-ndk
#   cmake_package  find_package(AudioRemote CONFIG) and the exported targets

cmake_minimum_required(VERSION 3.25)

foreach(var MODE PREFIX SOURCE WORK_DIR CXX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "outside_program: ${var} is not set")
  endif()
endforeach()
foreach(var EXTRA_FLAGS EMULATOR)
  string(REPLACE "|" ";" ${var} "${${var}}")
endforeach()

function(run what)
  string(REPLACE ";" " " shown "${ARGN}")
  message(STATUS "${what}: ${shown}")
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${WORK_DIR}"
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(out)
    message(STATUS "${out}")
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${err}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(program "${WORK_DIR}/outside_program")
set(libs -lvendor.tavix.hardware.audioremote-V1-ndk -landroid.hardware.common-V2-ndk -lbinder_ndk)

if(MODE STREQUAL "command_line")
  run(compile ${CXX} -std=c++17 "${SOURCE}" -o "${program}"
      -I${PREFIX}/include -L${PREFIX}/lib ${libs} ${EXTRA_FLAGS})
  run(run ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${PREFIX}/lib ${EMULATOR} "${program}")

elseif(MODE STREQUAL "pkg_config")
  if(NOT PKG_CONFIG)
    message(FATAL_ERROR "outside_program: PKG_CONFIG is not set")
  endif()
  # Only the installed .pc files count, not the machine's.
  set(pc_env PKG_CONFIG_LIBDIR=${PREFIX}/lib/pkgconfig PKG_CONFIG_PATH=)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${pc_env}
            ${PKG_CONFIG} --cflags --libs vendor.tavix.hardware.audioremote-V1-ndk
    OUTPUT_VARIABLE flags ERROR_VARIABLE err RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config failed (${rc}): ${err}")
  endif()
  message(STATUS "pkg-config --cflags --libs: ${flags}")
  separate_arguments(flags UNIX_COMMAND "${flags}")
  foreach(lib IN LISTS libs)
    if(NOT lib IN_LIST flags)
      message(FATAL_ERROR "pkg-config flags lack ${lib}")
    endif()
  endforeach()
  run(compile ${CXX} -std=c++17 "${SOURCE}" -o "${program}" ${flags} ${EXTRA_FLAGS})
  run(run ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${PREFIX}/lib ${EMULATOR} "${program}")

elseif(MODE STREQUAL "cmake_package")
  set(project_dir "${WORK_DIR}/project")
  file(MAKE_DIRECTORY "${project_dir}")
  file(WRITE "${project_dir}/CMakeLists.txt" "
cmake_minimum_required(VERSION 3.16)
project(outside_program LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(AudioRemote 1 REQUIRED CONFIG)
foreach(t binder_ndk android.hardware.common-V2-ndk vendor.tavix.hardware.audioremote-V1-ndk)
  if(NOT TARGET AudioRemote::\${t})
    message(FATAL_ERROR \"AudioRemote::\${t} is not exported\")
  endif()
endforeach()
add_executable(outside_program \"${SOURCE}\")
target_link_libraries(outside_program PRIVATE AudioRemote::vendor.tavix.hardware.audioremote-V1-ndk)
")
  string(REPLACE ";" " " flags "${EXTRA_FLAGS}")
  set(configure ${CMAKE_COMMAND} -S "${project_dir}" -B "${WORK_DIR}/build"
      "-DCMAKE_CXX_FLAGS=${flags}"
      # Named directly: a cross toolchain limits package search to its sysroot.
      -DAudioRemote_DIR=${PREFIX}/lib/cmake/AudioRemote)
  if(GENERATOR)
    list(APPEND configure -G "${GENERATOR}")
  endif()
  if(TOOLCHAIN_FILE)
    list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
  else()
    list(APPEND configure -DCMAKE_CXX_COMPILER=${CXX})
  endif()
  run(configure ${configure})
  run(build ${CMAKE_COMMAND} --build "${WORK_DIR}/build")
  # The build tree's runpath points at the imported libraries.
  run(run ${EMULATOR} "${WORK_DIR}/build/outside_program")

else()
  message(FATAL_ERROR "outside_program: unknown MODE ${MODE}")
endif()
