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

// Small draws through the per-thread buffer, across several refills, and draws that bypass it: no
// byte is handed out twice (a repeated refill or a position not moved on would show as a block
// of the stream seen again), and no draw is left unfilled.
TEST(Rand, CryptoBuffered) {
  struct Case {
    const char* name;
    size_t piece;
  };
  const Case cases[] = {
      {"one byte", 1},
      {"padding sized", 63},
      {"not dividing the block", 1000},
      {"just under the block", kCryptoBufferedBlock - 1},
      {"the block", kCryptoBufferedBlock},
      {"more than the block", 3 * kCryptoBufferedBlock + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> stream;
    while (stream.size() < 4 * kCryptoBufferedBlock) {
      std::vector<uint8_t> piece(c.piece, 0);
      ASSERT_FALSE(CryptoFillBuffered(piece));
      stream.insert(stream.end(), piece.begin(), piece.end());
    }
    std::set<std::vector<uint8_t>> windows;
    for (size_t at = 0; at + 16 <= stream.size(); at += 16) {
      windows.emplace(stream.begin() + ptrdiff_t(at), stream.begin() + ptrdiff_t(at + 16));
    }
    EXPECT_EQ(windows.size(), stream.size() / 16);
  }
  EXPECT_FALSE(CryptoFillBuffered({}));
}

// Every thread has a buffer of its own: threads drawing at once get different bytes.
TEST(Rand, CryptoBufferedThreads) {
  std::vector<std::array<uint8_t, 32>> got(8);
  std::vector<Error> errs(got.size());
  std::vector<std::thread> ts;
  for (size_t i = 0; i < got.size(); ++i) {
    ts.emplace_back([&got, &errs, i] {
      for (int k = 0; k < 300 && !errs[i]; ++k) errs[i] = CryptoFillBuffered(got[i]);
    });
  }
  for (auto& t : ts) t.join();
  for (const Error& e : errs) EXPECT_FALSE(e);
  const std::set<std::array<uint8_t, 32>> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), got.size());
}

}  // namespace
}  // namespace quarl::rand
