/*
 * Compares the cached processor probe with the feature words that Linux lists in /proc/cpuinfo,
 * skipping where that list is empty or describes another processor.
 */
#include "common/os/os.h"

#include <gtest/gtest.h>

#include "common/testutil/emulator.h"

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace quarl::os {
namespace {

// The processor's feature words as the kernel lists them in /proc/cpuinfo.
std::set<std::string> CpuFlags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  std::set<std::string> out;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) == 0 || line.rfind("Features", 0) == 0) {
      // With no colon, find gives npos, and npos + 1 wraps to 0, so the whole line is split into
      // words.
      std::istringstream words(line.substr(line.find(':') + 1));
      std::string w;
      while (words >> w) out.insert(w);
      // The kernel repeats this line for each processor; the first one is enough.
      break;
    }
  }
  return out;
}

TEST(Os, AesGcmProbeAgreesWithTheKernel) {
  if (testutil::UnderEmulator()) {
    GTEST_SKIP() << "under qemu-user /proc/cpuinfo describes the host's processor, not the "
                    "emulated one";
  }
  auto flags = CpuFlags();
  if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
#if defined(__x86_64__)
  bool want = flags.count("aes") && flags.count("pclmulqdq");
#elif defined(__aarch64__)
  bool want = flags.count("aes") && flags.count("pmull");
#else
  bool want = false;
#endif
  EXPECT_EQ(HasAESGCMHardwareSupport(), want);
  EXPECT_EQ(HasAESGCMHardwareSupport(), HasAESGCMHardwareSupport());
}

}  // namespace
}  // namespace quarl::os
