# Cross build for Linux on 64-bit Arm from an x86_64 Debian machine, against Debian's multiarch
# :arm64 libraries (scripts/setup --arch arm64 installs them):
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
# Multiarch keeps the arm64 libraries under /usr/lib/aarch64-linux-gnu beside the native ones, so
# there is no sysroot: CMake's library architecture picks the arm64 folders. Code generators
# (protoc, grpc_cpp_plugin) are the host's, of the same versions. Test binaries run under qemu-user.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr/lib/aarch64-linux-gnu)
# Programs run on the build machine; libraries, headers and package files of both roots and of the
# multiarch tree (header-only packages such as tl-expected sit in /usr/share for every architecture).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config reads only the arm64 .pc files and the architecture-independent ones.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# The code generators come from the host. FindProtobuf looks protoc up as a program already; naming
# them here keeps a stray arm64 binary out even where the host one is missing.
find_program(Protobuf_PROTOC_EXECUTABLE protoc PATHS /usr/bin NO_DEFAULT_PATH)
find_program(KIVO_GRPC_PLUGIN grpc_cpp_plugin PATHS /usr/bin NO_DEFAULT_PATH)

# ctest and gtest_discover_tests run the test binaries through this. binfmt_misc is not mounted in
# every sandbox, so the emulator is named rather than left to the kernel. KIVO_EMULATED tells the
# tests that need what qemu-user cannot give (network namespaces, raw sockets, netlink, the /proc
# of the emulated process) to skip.
# No "-L /usr/aarch64-linux-gnu": the binaries link the multiarch libc6:arm64, whose loader is
# /lib/ld-linux-aarch64.so.1; loading the cross compiler's older libc from that prefix instead
# mixes two glibc builds in one process, and timed waits there never return.
find_program(KIVO_QEMU NAMES qemu-aarch64-static qemu-aarch64)
if(KIVO_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env;KIVO_EMULATED=1;${KIVO_QEMU})
endif()
