#include "common/os/os.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace quarl::os {

namespace {

bool Probe() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & bit_AES) != 0 && (ecx & bit_PCLMUL) != 0;
#elif defined(__aarch64__)
  unsigned long caps = getauxval(AT_HWCAP);
  return (caps & HWCAP_AES) != 0 && (caps & HWCAP_PMULL) != 0;
#else
  return false;
#endif
}

}  // namespace

bool HasAESGCMHardwareSupport() noexcept {
  static const bool value = Probe();
  return value;
}

namespace {
// Probed while the package loads, so the answer is ready before the first connection.
[[maybe_unused]] const bool probed_at_load = HasAESGCMHardwareSupport();
}  // namespace

}  // namespace quarl::os
