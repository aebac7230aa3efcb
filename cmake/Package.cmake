# The Debian packages of what `cmake --install` puts in place, one per
# install component (cmake/Install.cmake), installing under /usr:
#
#   vendor.tavix.hardware.audioremote       "runtime": the four libraries by
#                                           their versioned names and soname
#                                           links (the test doubles' among
#                                           them), and the tools of tools/
#   vendor.tavix.hardware.audioremote-dev   "development": the libNAME.so links,
#                                           headers, CMake package, pkg-config
#                                           files; depends on the runtime
#                                           package of the same version
#   ...-dbgsym (.ddeb)                      the debug symbols stripped from
#                                           each package's binaries
#
#   cmake --build build/gcc && (cd build/gcc && cpack -G DEB)
#
# gives the .deb and .ddeb files in the build directory. Their run-time
# dependencies (the C and C++ libraries) are found by dpkg-shlibdeps from the
# binaries themselves, so building them needs dpkg-dev. The version is the
# project's. Before packaging, cmake/PackageStage.cmake drops the runpaths
# (the libraries are on the system's search path under /usr) and adds each
# package's copyright file and Debian changelog.

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tavix")
# Each package's description comes from its component's (first line: the
# synopsis); there is no package-wide summary, which CPack would put in front.
set(CPACK_PACKAGE_CONTACT "Tavix audioremote maintainers <audioremote@tavix.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Packages are made in the build directory, their staging trees under
# _CPack_Packages there.
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_GENERATOR DEB)
# Only the packages: a source package would carry the build directories.
set(CPACK_SOURCE_GENERATOR "")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Separate debug symbols: the packaged binaries are stripped, their
# symbols go to a -dbgsym package per component (needs a build type with
# debug information, such as RelWithDebInfo).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

set(AUDIOREMOTE_RUNTIME_PACKAGE ${PROJECT_NAME})
set(AUDIOREMOTE_DEVELOPMENT_PACKAGE ${PROJECT_NAME}-dev)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${AUDIOREMOTE_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file, so that packages built against these libraries depend on
# this version or later
# (only the runtime package has libraries); the ldconfig trigger refreshes
# the linker's cache once per dpkg run. (CPack also calls ldconfig from the
# postinst and postrm it writes for a package with libraries in /usr/lib;
# lintian warns about that, harmlessly.)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "binder interface library of audioremote V1, with its host runtime
The interface library of the package vendor.tavix.hardware.audioremote
(libvendor.tavix.hardware.audioremote-V1-ndk) and the binder NDK host
runtime it runs on (libbinder_ndk, libandroid.hardware.common-V2-ndk), the
test doubles of that runtime for users' tests (libbinder_host_testing), with
the tools audioremote-service, audioremote-client and binder-tool.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${AUDIOREMOTE_DEVELOPMENT_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "${AUDIOREMOTE_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")
# What building against the package uses: the CMake package, pkg-config, and
# GoogleTest for tests that use binder_host/testing.h.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "cmake (>= 3.20), pkg-config, g++, libgtest-dev")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "development files of the audioremote V1 interface library
Headers of the interface package vendor.tavix.hardware.audioremote and of
the binder NDK host runtime (android/, aidl/, binder_host/ with the test
doubles), the libraries' development links, the CMake package AudioRemote
and pkg-config files.")

set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/PackageStage.cmake)
# For that script: CPack passes on the variables whose names start with CPACK_.
set(CPACK_AUDIOREMOTE_PACKAGES
    "runtime=${AUDIOREMOTE_RUNTIME_PACKAGE};development=${AUDIOREMOTE_DEVELOPMENT_PACKAGE}")
set(CPACK_AUDIOREMOTE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_AUDIOREMOTE_CHANGELOG ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
set(CPACK_AUDIOREMOTE_VERSION ${PROJECT_VERSION})

include(CPack)
