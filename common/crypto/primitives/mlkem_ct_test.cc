// Constant time in the secret data, checked by Valgrind's memcheck: the secrets (the key seed, the
// encapsulation message, the secret part of the decapsulation key) are marked undefined, so any
// branch or memory index that depends on them is reported as a use of an undefined value. The test
// runs itself under valgrind; the marked run is the child.

#include <gtest/gtest.h>
#include <unistd.h>
#include <valgrind/memcheck.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/crypto/primitives/mlkem.h"

namespace quarl::crypto::mlkem768 {
namespace {

namespace fs = std::filesystem;

constexpr char kChildEnv[] = "KIVO_MLKEM_SECRET_RUN";

std::string FindValgrind() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    std::string p = d + "/valgrind";
    if (!d.empty() && access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

template <typename T>
void Secret(T& a) {
  VALGRIND_MAKE_MEM_UNDEFINED(a.data(), a.size());
}
template <typename T>
void Public(T& a) {
  VALGRIND_MAKE_MEM_DEFINED(a.data(), a.size());
}

// The marked run: only meaningful under valgrind (elsewhere the marks do nothing).
TEST(MlKem768ConstantTime, SecretRun) {
  if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "run by SecretsSteerNothing";
  for (Variant v : {Variant::kMlKem, Variant::kKyberRound3}) {
    std::array<uint8_t, kSeedSize> seed;
    seed.fill(0x21);
    std::array<uint8_t, kMessageSize> m;
    m.fill(0x77);
    std::array<uint8_t, kEncapsKeySize> ek;
    std::array<uint8_t, kDecapsKeySize> dk;
    std::array<uint8_t, kCiphertextSize> ct;
    std::array<uint8_t, kSharedSize> k, k2;
    Secret(seed);
    KeyGen(seed, ek, dk, v);
    // The encapsulation key is public; the decapsulation key's secret parts stay marked.
    Public(ek);
    std::span<uint8_t> public_part(dk.data() + 1152, kEncapsKeySize + 32);
    Public(public_part);
    Secret(m);
    ASSERT_TRUE(Encaps(ek, m, ct, k, v));
    Public(ct);
    Decaps(dk, ct, k2, v);
    // A ciphertext that takes the rejection path.
    ct[5] ^= 1;
    Decaps(dk, ct, k2, v);
  }
}

TEST(MlKem768ConstantTime, SecretsSteerNothing) {
  if (std::getenv(kChildEnv) != nullptr) GTEST_SKIP();
#if !defined(__x86_64__) || defined(__SANITIZE_ADDRESS__) || defined(KIVO_TSAN)
  GTEST_SKIP() << "the memcheck run needs a native x86-64 build without sanitizers";
#endif
  const std::string valgrind = FindValgrind();
  if (valgrind.empty()) GTEST_SKIP() << "valgrind is not installed (scripts/packages.txt)";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const fs::path log =
      fs::temp_directory_path() / ("mlkem-ct-" + std::to_string(getpid()) + ".log");
  std::ostringstream cmd;
  cmd << kChildEnv << "=1 " << valgrind << " --error-exitcode=3 --track-origins=yes --log-file="
      << log.string() << ' ' << self
      << " --gtest_filter=MlKem768ConstantTime.SecretRun > /dev/null 2>&1";
  int rc = std::system(cmd.str().c_str());
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  fs::remove(log);
  EXPECT_EQ(rc, 0) << text.str();
}

}  // namespace
}  // namespace quarl::crypto::mlkem768
