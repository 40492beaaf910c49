// ML-KEM-768 and the round-3 Kyber768 against independent implementations from the npm registry
// (@noble/post-quantum and crystals-kyber), run under Node on 1,000 seeds: keys, ciphertexts,
// secrets and implicit-rejection secrets must be equal byte for byte.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto/primitives/mlkem.h"
#include "common/crypto/primitives/shake128.h"
#include "common/crypto/primitives/test_hex.h"

namespace quarl::crypto::mlkem768 {
namespace {

namespace fs = std::filesystem;
using test_hex::ToHex;

constexpr int kCases = 1000;

// Takes the first PATH directory holding an executable "node", in PATH order. The result is empty
// when PATH is unset or has no match, and the test then skips.
std::string FindNode() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    std::string p = d + "/node";
    if (!d.empty() && access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// Wraps s as one POSIX shell word. Nothing can be escaped inside single quotes, so each quote
// closes the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Inputs shared by both sides. bad_ct is random bytes not made from the key, so decapsulating it
// yields the implicit-rejection secret.
struct Case {
  std::array<uint8_t, kSeedSize> seed;
  std::array<uint8_t, kMessageSize> m;
  std::array<uint8_t, kCiphertextSize> bad_ct;
};

// The own implementation's line for one case, in the script's output format.
std::string Own(const Case& c, Variant v) {
  std::array<uint8_t, kEncapsKeySize> ek;
  std::array<uint8_t, kDecapsKeySize> dk;
  std::array<uint8_t, kCiphertextSize> ct;
  std::array<uint8_t, kSharedSize> ss, rejected;
  KeyGen(c.seed, ek, dk, v);
  EXPECT_TRUE(Encaps(ek, c.m, ct, ss, v));
  Decaps(dk, c.bad_ct, rejected, v);
  // The comparison is on whole lines, so the prefix, field order and single spaces must match what
  // the script prints.
  return std::string(v == Variant::kMlKem ? "mlkem " : "kyber ") + ToHex(ek) + " " + ToHex(dk) +
         " " + ToHex(ct) + " " + ToHex(ss) + " " + ToHex(rejected);
}

TEST(MlKem768Npm, ThousandSeedsEqualNobleAndCrystalsKyber) {
  const std::string node = FindNode();
  if (node.empty())
    GTEST_SKIP() << "node is not installed: the comparison with npm packages is skipped";
  const fs::path peers = KIVO_NPM_PEERS_DIR;
  if (!fs::exists(peers / "node_modules/@noble/post-quantum/ml-kem.js") ||
      !fs::exists(peers / "node_modules/crystals-kyber/kyber768.js")) {
    GTEST_SKIP() << "the npm packages are not installed in " << peers
                 << " (scripts/npm-peers installs them): the comparison is skipped";
  }
  std::vector<Case> cases(kCases);
  Shake128 seeder;
  const std::string label = "kivo ML-KEM-768 comparison with npm packages";
  // Absorbing a fixed label gives the same cases on every run, so a failing index can be
  // reproduced. Changing the label or the order of the reads below changes the inputs.
  seeder.Absorb(std::span(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
  Shake128Reader rng = std::move(seeder).Finish();
  // The process id keeps test processes running at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("mlkem-npm-" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    // The enclosing block closes the stream, which flushes the file before the script reads it.
    std::ofstream in(dir / "inputs.txt");
    for (auto& c : cases) {
      rng.Read(c.seed);
      rng.Read(c.m);
      rng.Read(c.bad_ct);
      in << ToHex(c.seed) << ' ' << ToHex(c.m) << ' ' << ToHex(c.bad_ct) << '\n';
    }
  }
  // The testdata path is resolved against the working directory, so the test must start where that
  // directory is.
  const std::string cmd = Quote(node) + " " + Quote(fs::absolute("testdata/mlkem/npm_peers.mjs")) +
                          " " + Quote(peers) + " " + Quote(dir / "inputs.txt") + " > " +
                          Quote(dir / "outputs.txt");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream out(dir / "outputs.txt");
  std::string line;
  int mlkem_equal = 0, kyber_equal = 0;
  for (int i = 0; i < kCases; ++i) {
    for (Variant v : {Variant::kMlKem, Variant::kKyberRound3}) {
      ASSERT_TRUE(std::getline(out, line)) << "the script stopped at case " << i;
      if (line == Own(cases[i], v)) {
        ++(v == Variant::kMlKem ? mlkem_equal : kyber_equal);
      } else {
        // Not fatal, so the remaining cases are still compared.
        ADD_FAILURE() << "case " << i << (v == Variant::kMlKem ? " ML-KEM" : " Kyber")
                      << " differs; seed " << ToHex(cases[i].seed);
      }
    }
  }
  // A failed ASSERT returns before this, leaving the input and output files for inspection; mere
  // mismatches do not.
  fs::remove_all(dir);
  EXPECT_EQ(mlkem_equal, kCases);
  EXPECT_EQ(kyber_equal, kCases);
}

}  // namespace
}  // namespace quarl::crypto::mlkem768
