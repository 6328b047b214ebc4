# SPDX-License-Identifier: LGPL-2.1-or-later
# Cross-compiling for the boards (aarch64) with Debian's cross compiler.
#
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake \
#         -DKAVO_SYSROOT=/path/to/aarch64/root
#
# KAVO_SYSROOT is a root file system of the target (the board's, or the one that
# scripts/test-aarch64 unpacks from Debian's arm64 packages): GStreamer, GLib and
# the other libraries are found and linked there, and pkg-config reads its .pc
# files. Without it the cross compiler's default root is used.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(KAVO_CROSS_PREFIX "aarch64-linux-gnu-" CACHE STRING "Prefix of the cross tools")
set(CMAKE_C_COMPILER ${KAVO_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${KAVO_CROSS_PREFIX}g++)

# try_compile projects read this file again without the cache: pass the root on.
if(NOT KAVO_SYSROOT AND DEFINED ENV{KAVO_SYSROOT})
    set(KAVO_SYSROOT "$ENV{KAVO_SYSROOT}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KAVO_SYSROOT KAVO_CROSS_PREFIX)

if(KAVO_SYSROOT)
    set(ENV{KAVO_SYSROOT} "${KAVO_SYSROOT}")
    set(CMAKE_SYSROOT "${KAVO_SYSROOT}")
    set(CMAKE_FIND_ROOT_PATH "${KAVO_SYSROOT}")
    # pkg-config of the host, reading only the target's .pc files.
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "${KAVO_SYSROOT}")
    set(ENV{PKG_CONFIG_LIBDIR}
        "${KAVO_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${KAVO_SYSROOT}/usr/lib/pkgconfig:${KAVO_SYSROOT}/usr/share/pkgconfig")
    unset(ENV{PKG_CONFIG_PATH})
    # Libraries that ours need in turn are looked up in the root as well.
    string(CONCAT kavo_rpath_link
           " -Wl,-rpath-link,${KAVO_SYSROOT}/lib/aarch64-linux-gnu"
           " -Wl,-rpath-link,${KAVO_SYSROOT}/usr/lib/aarch64-linux-gnu")
    set(CMAKE_EXE_LINKER_FLAGS_INIT "${kavo_rpath_link}")
    set(CMAKE_SHARED_LINKER_FLAGS_INIT "${kavo_rpath_link}")
    set(CMAKE_MODULE_LINKER_FLAGS_INIT "${kavo_rpath_link}")
    set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
    set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
    set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# ctest runs the target's programs under user-mode emulation where it is there.
# The emulated loader and libraries come from the root; a static qemu passes the
# test's environment (LD_PRELOAD included) on to the emulated program unchanged.
find_program(KAVO_QEMU qemu-aarch64-static)
if(KAVO_QEMU AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    if(KAVO_SYSROOT)
        set(CMAKE_CROSSCOMPILING_EMULATOR "${KAVO_QEMU};-L;${KAVO_SYSROOT}")
    else()
        set(CMAKE_CROSSCOMPILING_EMULATOR "${KAVO_QEMU};-L;/usr/aarch64-linux-gnu")
    endif()
endif()
