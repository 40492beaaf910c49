/*
 * Checks the nonce generators and RandBetween through their public functions alone. The nonce
 * tests call a generator several times in a row and compare the hex text of successive results, so
 * they fix the byte order, the carry and the starting value. The range test draws repeatedly,
 * checks the half-open bounds and, for small ranges, that every value turns up.
 */
#include "common/crypto/nonce.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "common/crypto/test_util.h"

namespace quarl::crypto {
namespace {

using testing::Hex;
using testing::ToHex;

TEST(NonceTest, IncreasingNonceCountsLittleEndian) {
  struct Case {
    std::string initial;
    std::vector<std::string> want;  // successive calls
  };
  const Case cases[] = {
      {"00ffff", {"01ffff", "02ffff"}}, {"ffff00", {"000001", "010001"}},
      {"ff00", {"0001", "0101"}},       {"ffffff", {"000000", "010000"}},  // all bytes wrap
      {"fe", {"ff", "00", "01"}},       {"", {"", ""}},
  };
  for (const Case& c : cases) {
    auto initial = Hex(c.initial);
    BytesGenerator gen = GenerateIncreasingNonce(initial);
    // The generator counts on its own copy.
    for (auto& b : initial) b = std::byte{0x55};
    // The span points into the generator's own buffer, so it is turned into text before the next
    // call overwrites it.
    for (const std::string& want : c.want) EXPECT_EQ(ToHex(gen()), want) << "from " << c.initial;
  }
}

TEST(NonceTest, InitialAeadNonceStartsAtZero) {
  BytesGenerator gen = GenerateInitialAEADNonce();
  EXPECT_EQ(ToHex(gen()), std::string(24, '0'));
  EXPECT_EQ(ToHex(gen()), "01" + std::string(22, '0'));
  // Two calls came before; these 254 produce 2 to 255, so the next one yields 256, whose carry
  // lands in byte 1.
  for (int i = 2; i < 256; ++i) gen();
  EXPECT_EQ(ToHex(gen()), "0001" + std::string(20, '0'));
}

TEST(NonceTest, EmptyBytes) {
  BytesGenerator gen = GenerateEmptyBytes();
  EXPECT_TRUE(gen().empty());
  EXPECT_TRUE(gen().empty());
}

TEST(RandBetweenTest, StaysInsideTheRange) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t from, to;
    std::set<int64_t> all;  // every value the range holds, when it is small
  };
  const Case cases[] = {
      {5, 5, {5}},        {0, 2, {0, 1}},
      {-3, -1, {-3, -2}}, {7, 3, {7}},  // reversed: the lower bound, never a value outside
      {kMin, kMax, {}},   {kMax - 1, kMax, {kMax - 1}},
  };
  for (const Case& c : cases) {
    std::set<int64_t> seen;
    for (int i = 0; i < 200; ++i) {
      const int64_t v = RandBetween(c.from, c.to);
      // An empty or reversed range returns its lower bound, which would fail the upper check: 5 is
      // not below 5.
      if (c.from < c.to) {
        EXPECT_GE(v, c.from);
        EXPECT_LT(v, c.to);
      }
      seen.insert(v);
    }
    // 200 draws over at most two values miss one with probability 2^-199.
    if (!c.all.empty()) {
      EXPECT_EQ(seen, c.all) << c.from << ".." << c.to;
    }
  }
}

}  // namespace
}  // namespace quarl::crypto
