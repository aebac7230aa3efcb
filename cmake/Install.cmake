# Installation: public headers under <prefix>/include by the paths users
# include them, the libraries under <prefix>/lib, and two ways for outside
# builds to find them: the CMake package AudioRemote (imported targets
# AudioRemote::<library>) and one pkg-config file per library.
#
# Two install components, one Debian package each (cmake/Package.cmake):
# "runtime" (the versioned libraries libNAME.so.X.Y.Z with their soname links
# libNAME.so.X, the tools) and "development" (the libNAME.so links, headers,
# the CMake package, the pkg-config files). `cmake --install` installs both.
include(CMakePackageConfigHelpers)

set(AUDIOREMOTE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/AudioRemote)
set(AUDIOREMOTE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS ${AUDIOREMOTE_LIBRARIES} EXPORT AudioRemoteTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# platform/include holds the platform API (android/, aidl/android/...) and the
# testing API (binder_host/); include/ holds the package's headers. Both are
# public as a whole: internal headers live beside the sources.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/ ${PROJECT_SOURCE_DIR}/include/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
        FILES_MATCHING PATTERN "*.h")
# Headers generated at configure time (binder_host/version.h).
install(DIRECTORY ${AUDIOREMOTE_GENERATED_INCLUDE_DIR}/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
        FILES_MATCHING PATTERN "*.h")

install(EXPORT AudioRemoteTargets NAMESPACE AudioRemote::
        DESTINATION ${AUDIOREMOTE_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/AudioRemoteConfig.cmake.in
    ${PROJECT_BINARY_DIR}/AudioRemoteConfig.cmake
    INSTALL_DESTINATION ${AUDIOREMOTE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/AudioRemoteConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/AudioRemoteConfig.cmake
              ${PROJECT_BINARY_DIR}/AudioRemoteConfigVersion.cmake
        DESTINATION ${AUDIOREMOTE_CMAKE_DIR} COMPONENT development)

# pkg-config files locate the prefix from their own place, so an installed
# tree can be moved.
function(audioremote_pkg_config library description requires)
  set(PC_NAME ${library})
  set(PC_DESCRIPTION "${description}")
  set(PC_REQUIRES "${requires}")
  set(PC_VERSION ${PROJECT_VERSION})
  file(RELATIVE_PATH PC_PREFIX_FROM_PCFILEDIR
       ${CMAKE_INSTALL_PREFIX}/${AUDIOREMOTE_PKGCONFIG_DIR} ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" PC_PREFIX_FROM_PCFILEDIR "${PC_PREFIX_FROM_PCFILEDIR}")
  set(PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
  set(PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pkgconfig/library.pc.in
                 ${PROJECT_BINARY_DIR}/pkgconfig/${library}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${library}.pc
          DESTINATION ${AUDIOREMOTE_PKGCONFIG_DIR} COMPONENT development)
endfunction()

audioremote_pkg_config(binder_ndk
    "Binder NDK runtime for Linux hosts" "")
audioremote_pkg_config(android.hardware.common-V2-ndk
    "android.hardware.common V2 records (NativeHandle)" "binder_ndk")
audioremote_pkg_config(binder_host_testing
    "Test doubles for the binder NDK runtime (binder_host/testing.h)" "binder_ndk")
audioremote_pkg_config(vendor.tavix.hardware.audioremote-V1-ndk
    "vendor.tavix.hardware.audioremote V1 binder interface library"
    "android.hardware.common-V2-ndk binder_ndk")
