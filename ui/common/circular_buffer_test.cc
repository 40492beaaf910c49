/*
 * Checks the ring from outside, by what iteration and lookups yield after additions, overwrites,
 * indexed writes, searches and clearing.
 */
#include "ui/common/circular_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::common {
namespace {

// Copies through begin() and end(), so each comparison also exercises the iterator.
std::vector<int> Items(const CircularBuffer<int>& b) { return {b.begin(), b.end()}; }

TEST(CircularBufferTest, AddsUntilFullThenOverwritesTheOldest) {
  struct Case {
    int added;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {0, {}}, {1, {1}}, {3, {1, 2, 3}}, {4, {2, 3, 4}}, {7, {5, 6, 7}}, {9, {7, 8, 9}},
  };
  for (const Case& c : cases) {
    // With 7 additions to 3 slots, 7 lands in the first slot and the oldest element, 5, is in the
    // second: 5 6 7.
    CircularBuffer<int> b(3);
    for (int i = 1; i <= c.added; ++i) b.Add(i);
    EXPECT_EQ(Items(b), c.want) << c.added;
    EXPECT_EQ(b.Length(), c.want.size());
    if (!c.want.empty()) EXPECT_EQ(*b.Last(), c.want.back());
  }
}

TEST(CircularBufferTest, IndexesOutsideTheElementsReadNoneAndWriteNothing) {
  CircularBuffer<int> b(4, {1, 2});
  EXPECT_EQ(b.Get(1), 2);
  EXPECT_EQ(b.Get(2), std::nullopt);
  // Index 3 is within the capacity of 4 but past the two elements, so nothing is written.
  b.Set(3, 9);
  EXPECT_EQ(Items(b), (std::vector<int>{1, 2}));
  for (int i = 3; i <= 6; ++i) b.Add(i);  // wraps: 3 4 5 6
  b.Set(0, 30);
  EXPECT_EQ(Items(b), (std::vector<int>{30, 4, 5, 6}));
  EXPECT_EQ(b.Get(4), std::nullopt);
}

TEST(CircularBufferTest, SearchesFromTheNewest) {
  CircularBuffer<int> b(4);
  for (int v : {7, 1, 7, 2, 3}) b.Add(v);  // 1 7 2 3
  EXPECT_EQ(b.IndexOfBackwards(7), 1);
  EXPECT_EQ(b.IndexOfBackwards(3), 3);
  EXPECT_EQ(b.IndexOfBackwards(9), -1);
  // Going backwards, 3 fails and 2 at index 2 passes; a search from the oldest would stop at 0.
  EXPECT_EQ(b.IndexOfBackwardsFunction([](int v) { return v < 3; }), 2);
  EXPECT_EQ(b.IndexOfBackwardsFunction([](int v) { return v > 10; }), -1);
}

TEST(CircularBufferTest, ClearStartsOver) {
  CircularBuffer<int> b(2);
  for (int v : {1, 2, 3}) b.Add(v);
  b.Clear();
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(b.Last(), nullptr);
  EXPECT_EQ(b.IndexOfBackwardsFunction([](int) { return true; }), -1);
  b.Add(4);
  EXPECT_EQ(Items(b), std::vector<int>{4});
}

}  // namespace
}  // namespace corvane::common
