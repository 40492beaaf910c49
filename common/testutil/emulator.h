#pragma once

// Whether the test runs under a user-mode emulator: the arm64 build's tests run under qemu-user on
// an x86_64 machine (cmake/toolchain-aarch64.cmake sets KIVO_EMULATED for them). qemu-user runs the
// program's own code faithfully but gives the host's view of the machine: /proc/cpuinfo and the
// /proc entries of the process are the host's, binaries cannot re-execute themselves without
// binfmt_misc, and network namespaces, raw sockets and netlink requests are not translated for
// every call. The few tests that need one of those skip under it, and only under it.
//
// Header-only and free of dependencies, so the lowest packages' tests can use it too.

#include <cstdlib>
#include <string_view>

namespace quarl::testutil {

inline bool UnderEmulator() {
  const char* v = std::getenv("KIVO_EMULATED");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

}  // namespace quarl::testutil
