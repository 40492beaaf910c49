#pragma once

// CPU features that __builtin_cpu_supports does not name in every compiler the project builds
// with (clang 16 knows no "vaes"), read from CPUID directly.

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace quarl::crypto {

// VAES: AES on 256-bit vectors (CPUID leaf 7, ECX bit 9). Whether the kernel saves those
// registers is what __builtin_cpu_supports("avx2") tells; callers ask that too.
inline bool CpuHasVaes() {
#if defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (c & (1u << 9)) != 0;
#else
  return false;
#endif
}

}  // namespace quarl::crypto
