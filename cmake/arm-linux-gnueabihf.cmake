# Cross build for the recorder's 32-bit ARM board.
#
# With no settings it uses Debian's armhf cross toolchain and the armhf
# multiarch libraries of this machine. Another GCC toolchain of the same kind
# (a vendor SDK, a Buildroot- or Yocto-style toolchain) is used through cache
# variables instead of a new file:
#   -DNVRUPD_CROSS_PREFIX=/opt/sdk/bin/arm-linux-gnueabihf-   compilers <prefix>gcc, <prefix>g++
#   -DCMAKE_SYSROOT=/opt/sdk/sysroot                          headers, libraries, .pc files
# A vendor's own toolchain file needs none of this file (see README.md).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(NVRUPD_CROSS_PREFIX "arm-linux-gnueabihf-" CACHE STRING "Cross compiler prefix (path and triplet, ending in '-')")
# The checks CMake compiles while configuring read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NVRUPD_CROSS_PREFIX)
set(CMAKE_C_COMPILER ${NVRUPD_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${NVRUPD_CROSS_PREFIX}g++)
# GCC notes ABI changes of old releases on ARM; they are not warnings about our code.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
if(CMAKE_SYSROOT)
  # Everything of the target comes from the sysroot; the project points
  # pkg-config into it.
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
else()
  # Debian's armhf libraries live in the multiarch folders of this machine.
  set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
  set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
  set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
endif()

# Tests of the cross build run under user-mode emulation. With the armhf C
# library installed, its own loader is used: pairing the cross package's loader
# (-L) with the multiarch libc.so.6 makes fork() crash in the child. A static
# build needs no loader at all.
if(EXISTS /lib/ld-linux-armhf.so.3)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/usr/arm-linux-gnueabihf)
endif()
