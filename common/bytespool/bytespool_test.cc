#include "common/bytespool/bytespool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quarl::bytespool {
namespace {

TEST(BytesPool, AllocPicksTheSmallestClassAtFullLength) {
  struct Case {
    size_t n;
    size_t want;
  } cases[] = {
      {0, 2048},        {1, 2048},        {2048, 2048},     {2049, 8192},
      {8192, 8192},     {8193, 32768},    {32768, 32768},   {32769, 131072},
      {131072, 131072}, {131073, 131073}, {500000, 500000},
  };
  for (const auto& c : cases) {
    auto b = Alloc(c.n);
    EXPECT_EQ(b.size(), c.want) << c.n;
    ASSERT_NE(b.data(), nullptr);
    b[b.size() - 1] = std::byte{1};  // the whole length is usable
    Free(b);
  }
}

TEST(BytesPool, FreedBlockIsReusedAndCounted) {
  Stats before = GetStats();
  auto a = Alloc(100);
  std::byte* p = a.data();
  Free(a);
  auto b = Alloc(2000);
  EXPECT_EQ(b.data(), p);  // same thread, same class: the block comes back
  Free(b);
  Stats after = GetStats();
  EXPECT_EQ(after.live, before.live);
  EXPECT_GE(after.reuses, before.reuses + 1);
}

// What the pools keep is counted in bytes, so that a memory figure can set the pools aside.
TEST(BytesPool, PooledBytesFollowWhatThePoolsKeep) {
  auto a = Alloc(9000);  // the 32768 class
  auto b = Alloc(9000);
  const int64_t start = GetStats().pooled_bytes;
  Free(a);
  Free(b);
  EXPECT_EQ(GetStats().pooled_bytes, start + 2 * 32768);
  auto c = Alloc(9000);
  EXPECT_EQ(GetStats().pooled_bytes, start + 32768);
  Free(c);
  EXPECT_EQ(GetStats().pooled_bytes, start + 2 * 32768);
}

TEST(BytesPool, LargeBlockGoesToTheLargestClassNotLargerThanIt) {
  auto big = Alloc(200000);
  std::byte* p = big.data();
  Free(big);
  auto b = Alloc(131072);
  EXPECT_EQ(b.data(), p);
  EXPECT_EQ(b.size(), 131072u);
  Free(b);
}

TEST(BytesPool, BlocksCrossThreadsAndAllReturn) {
  Stats before = GetStats();
  std::vector<std::span<std::byte>> blocks;
  for (int i = 0; i < 1000; ++i) blocks.push_back(Alloc(size_t(i) * 131));
  std::thread t([&] {
    for (auto b : blocks) Free(b);
    // Take some back on this thread too, then let its cache flush at exit.
    std::vector<std::span<std::byte>> again;
    for (int i = 0; i < 300; ++i) again.push_back(Alloc(8000));
    for (auto b : again) Free(b);
  });
  t.join();
  EXPECT_EQ(GetStats().live, before.live);
}

}  // namespace
}  // namespace quarl::bytespool
