# A Debian package of what `cmake --install` puts in place: the three
# libraries, the public headers, the CMake package and the pkg-config files,
# and the tools of tools/ when they are built.
#
#   cmake --build build/gcc && (cd build/gcc && cpack -G DEB)
#
# gives vendor.tavix.hardware.audioremote_<version>_<arch>.deb in the build
# directory, installing under /usr. Its run-time dependencies (the C and C++
# libraries) are found by dpkg-shlibdeps from the binaries themselves, so
# building it needs dpkg-dev. The package's version is the project's.

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tavix")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "vendor.tavix.hardware.audioremote V1 binder interface library with its Linux host runtime")
set(CPACK_PACKAGE_DESCRIPTION
    "The interface library of vendor.tavix.hardware.audioremote (libvendor.tavix.hardware.audioremote-V1-ndk),\
 the binder NDK host runtime it runs on (libbinder_ndk, libandroid.hardware.common-V2-ndk),\
 their headers, CMake package and pkg-config files, and the tools audioremote-service,\
 audioremote-client and binder-tool.")
set(CPACK_PACKAGE_CONTACT "Tavix audioremote maintainers <audioremote@tavix.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Packages are made in the build directory, their staging trees under
# _CPack_Packages there.
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_GENERATOR DEB)
# Only the package: a source package would carry the build directories.
set(CPACK_SOURCE_GENERATOR "")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What building against the package uses: the CMake package, pkg-config, and
# GoogleTest for tests that use binder_host/testing.h.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cmake (>= 3.20), pkg-config, g++, libgtest-dev")

include(CPack)
