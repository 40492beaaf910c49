#include "common/rand/rand.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace quarl::rand {
namespace {

TEST(Rand, IntnStaysInRangeAndCoversIt) {
  struct Case {
    int64_t n;
  } cases[] = {{1}, {2}, {3}, {7}, {1000}, {int64_t{1} << 62}, {INT64_MAX}};
  for (const auto& c : cases) {
    for (int i = 0; i < 2000; ++i) {
      int64_t v = Intn(c.n);
      ASSERT_GE(v, 0);
      ASSERT_LT(v, c.n);
    }
  }
  EXPECT_EQ(Intn(0), 0);
  EXPECT_EQ(Intn(-5), 0);
  std::array<int, 7> hits{};
  for (int i = 0; i < 70000; ++i) ++hits[Intn(7)];
  for (int h : hits) {
    EXPECT_GT(h, 9000);  // 10000 expected; far outside chance when biased or stuck
    EXPECT_LT(h, 11000);
  }
}

TEST(Rand, OtherShapes) {
  for (int i = 0; i < 1000; ++i) {
    double f = Float64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
    ASSERT_GE(Int63(), 0);
  }
  std::uniform_int_distribution<int> d(10, 20);
  FastSource src;
  for (int i = 0; i < 100; ++i) {
    int v = d(src);
    ASSERT_GE(v, 10);
    ASSERT_LE(v, 20);
  }
  std::array<uint8_t, 13> a{}, b{};
  Fill(a);
  Fill(b);
  EXPECT_NE(a, b);
}

TEST(Rand, ThreadsHaveTheirOwnSequences) {
  std::vector<uint64_t> firsts(8);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < firsts.size(); ++i) {
    ts.emplace_back([&firsts, i] {
      for (int k = 0; k < 1000; ++k) Uint64();
      firsts[i] = Uint64();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::set<uint64_t>(firsts.begin(), firsts.end()).size(), firsts.size());
}

TEST(Rand, Crypto) {
  std::array<uint8_t, 64> a{}, b{};
  EXPECT_FALSE(CryptoFill(a));
  EXPECT_FALSE(CryptoFill(b));
  EXPECT_NE(a, b);
  EXPECT_FALSE(CryptoFill({}));
  auto x = CryptoUint64(), y = CryptoUint64();
  ASSERT_TRUE(x && y);
  EXPECT_NE(*x, *y);
}

}  // namespace
}  // namespace quarl::rand
