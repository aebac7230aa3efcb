# Cross build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu.
# Target programs (tests, test discovery) run under qemu-user, with the
# cross sysroot that Debian's libc6-arm64-cross installs as the loader prefix.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(AUDIOREMOTE_CROSS_TRIPLE aarch64-linux-gnu)
set(AUDIOREMOTE_CROSS_SYSROOT /usr/${AUDIOREMOTE_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${AUDIOREMOTE_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${AUDIOREMOTE_CROSS_TRIPLE}-g++)

find_program(AUDIOREMOTE_QEMU qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${AUDIOREMOTE_QEMU} -L ${AUDIOREMOTE_CROSS_SYSROOT})

# Libraries and headers come from the cross sysroot only; programs (qemu,
# nm, pkg-config) from the build machine.
set(CMAKE_FIND_ROOT_PATH ${AUDIOREMOTE_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
