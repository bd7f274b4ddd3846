# Cross-building for 64-bit Arm Linux (the boards the camera ships on) on an x86-64 Debian
# machine: Debian's cross compiler (crossbuild-essential-arm64) against an arm64 root that holds
# the libraries and headers (scripts/arm64-root makes it), and test programs run by qemu's
# user-mode emulator with that root as their file system prefix.
#   QVTOF_ARM64_ROOT   the arm64 root (default ~/.cache/qvtof/arm64-root)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(DEFINED ENV{QVTOF_ARM64_ROOT})
  set(QVTOF_ARM64_ROOT "$ENV{QVTOF_ARM64_ROOT}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(QVTOF_ARM64_ROOT "$ENV{XDG_CACHE_HOME}/qvtof/arm64-root")
else()
  set(QVTOF_ARM64_ROOT "$ENV{HOME}/.cache/qvtof/arm64-root")
endif()
if(NOT EXISTS "${QVTOF_ARM64_ROOT}/usr/include")
  message(FATAL_ERROR "No arm64 root at ${QVTOF_ARM64_ROOT}: run scripts/arm64-root first")
endif()
set(CMAKE_SYSROOT "${QVTOF_ARM64_ROOT}")

# Libraries, headers and packages from the root only; programs (cmake, pkg-config) from the host.
set(CMAKE_FIND_ROOT_PATH "${QVTOF_ARM64_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${QVTOF_ARM64_ROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${QVTOF_ARM64_ROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${QVTOF_ARM64_ROOT}/usr/share/pkgconfig")

# The root's libraries link against each other by their own paths.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,-rpath-link,${QVTOF_ARM64_ROOT}/usr/lib/aarch64-linux-gnu -Wl,-rpath-link,${QVTOF_ARM64_ROOT}/lib/aarch64-linux-gnu")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT}")

# Test programs (and CTest's test discovery) run under qemu with the root as "/".
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L "${QVTOF_ARM64_ROOT}")
