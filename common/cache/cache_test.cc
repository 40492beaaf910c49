/*
 * Checks the LRU map through its visible order, which Order reads off from most to least recent,
 * and the ring buffer through what Drain takes out of it. Small capacities make evictions and
 * overwrites happen after a few calls, and capacity zero is tried on both. The threaded tests
 * check only bounds that hold under any interleaving.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/cache/lru.h"
#include "common/cache/ring_buffer.h"

namespace quarl::cache {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Lists the entries from most to least recently used. The callback returns true to go on;
// returning false would end the walk early.
template <class L>
std::vector<std::pair<std::string, int>> Order(const L& lru) {
  std::vector<std::pair<std::string, int>> out;
  lru.ForEach([&](const std::string& k, int v) {
    out.emplace_back(k, v);
    return true;
  });
  return out;
}

TEST(Lru, EvictsLeastRecentlyUsed) {
  Lru<std::string, int> lru(3);
  lru.Put("a", 1);
  lru.Put("b", 2);
  lru.Put("c", 3);
  EXPECT_EQ(lru.Get("a"), 1);  // a becomes the most recent
  lru.Put("d", 4);             // b goes
  EXPECT_EQ(lru.Get("b"), std::nullopt);
  // The failed lookup of "b" just before left the order as it was.
  EXPECT_THAT(Order(lru), ElementsAre(Pair("d", 4), Pair("a", 1), Pair("c", 3)));
  lru.Put("c", 30);  // replace: no eviction, c becomes the most recent
  EXPECT_EQ(lru.Size(), 3u);
  EXPECT_THAT(Order(lru), ElementsAre(Pair("c", 30), Pair("d", 4), Pair("a", 1)));
  lru.Put("e", 5);
  EXPECT_THAT(Order(lru), ElementsAre(Pair("e", 5), Pair("c", 30), Pair("d", 4)));
}

TEST(Lru, ForEachStopsWhenAsked) {
  Lru<std::string, int> lru(5);
  for (int i = 0; i < 5; ++i) lru.Put(std::to_string(i), i);
  std::vector<int> seen;
  lru.ForEach([&](const std::string&, int v) {
    seen.push_back(v);
    // False once two values are in, so the walk ends after the newest two, 4 and 3.
    return seen.size() < 2;
  });
  EXPECT_THAT(seen, ElementsAre(4, 3));
}

TEST(Lru, SmallCapacities) {
  Lru<std::string, int> zero(0);
  zero.Put("a", 1);
  EXPECT_EQ(zero.Size(), 0u);
  EXPECT_EQ(zero.Get("a"), std::nullopt);
  Lru<std::string, int> one(1);
  one.Put("a", 1);
  one.Put("b", 2);
  EXPECT_THAT(Order(one), ElementsAre(Pair("b", 2)));
}

TEST(Lru, TwoWayFindsKeyByValue) {
  Lru<std::string, std::string, true> lru(2);
  lru.Put("1.1.1.1", "one.one");
  lru.Put("8.8.8.8", "dns.google");
  EXPECT_EQ(lru.GetKeyFromValue("one.one"), "1.1.1.1");  // 1.1.1.1 is now the most recent
  lru.Put("9.9.9.9", "quad9");                           // 8.8.8.8 goes, both ways
  EXPECT_EQ(lru.GetKeyFromValue("dns.google"), std::nullopt);
  EXPECT_EQ(lru.Get("8.8.8.8"), std::nullopt);
  // A new value for a key forgets the old value.
  lru.Put("9.9.9.9", "quad9.net");
  EXPECT_EQ(lru.GetKeyFromValue("quad9"), std::nullopt);
  EXPECT_EQ(lru.GetKeyFromValue("quad9.net"), "9.9.9.9");
  // A value put under a second key names that key; evicting the first keeps it.
  lru.Put("1.0.0.1", "quad9.net");
  EXPECT_EQ(lru.GetKeyFromValue("quad9.net"), "1.0.0.1");
  lru.Put("2.2.2.2", "two");  // evicts 9.9.9.9 (least recent)
  EXPECT_EQ(lru.Get("9.9.9.9"), std::nullopt);
  EXPECT_EQ(lru.GetKeyFromValue("quad9.net"), "1.0.0.1");
}

// The keys run from 0 to 199 + 3 = 202, far more than 64, so the cache must end exactly full
// whatever the interleaving.
TEST(Lru, ConcurrentUseKeepsTheBound) {
  Lru<int, int> lru(64);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&lru, t] {
      for (int i = 0; i < 5000; ++i) {
        lru.Put(i % 200 + t, i);
        lru.Get(i % 50);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(lru.Size(), 64u);
}

// Reads once into room slots and cuts the result to the number of values read.
std::vector<int> Drain(RingBuffer<int>& r, size_t room) {
  std::vector<int> dst(room);
  dst.resize(r.Read(dst));
  return dst;
}

TEST(RingBuffer, KeepsTheNewestInOrder) {
  struct Case {
    const char* name;
    int adds;
    size_t room;
    std::vector<int> want;
  } cases[] = {
      {"empty", 0, 4, {}},
      {"partial", 2, 4, {0, 1}},
      {"exactly full", 3, 4, {0, 1, 2}},
      {"overwritten once", 4, 4, {1, 2, 3}},
      {"wrapped twice", 8, 4, {5, 6, 7}},
      {"small room", 8, 2, {5, 6}},
      {"no room", 8, 0, {}},
  };
  // With capacity 3, eight adds of 0 to 7 leave 5, 6 and 7. Room for two then gets the oldest of
  // these, 5 and 6, and not the newest.
  for (const auto& c : cases) {
    RingBuffer<int> r(3);
    for (int i = 0; i < c.adds; ++i) r.Add(i);
    EXPECT_EQ(Drain(r, c.room), c.want) << c.name;
  }
}

TEST(RingBuffer, ReadsConsumeAndAddsContinue) {
  RingBuffer<int> r(3);
  for (int i = 0; i < 5; ++i) r.Add(i);  // holds 2 3 4
  EXPECT_EQ(Drain(r, 1), std::vector<int>{2});
  r.Add(5);
  r.Add(6);  // full again: 3 4 5 ... 6 overwrites 3
  EXPECT_EQ(r.Len(), 3u);
  EXPECT_EQ(Drain(r, 10), (std::vector<int>{4, 5, 6}));
  EXPECT_EQ(Drain(r, 10), std::vector<int>{});
  r.Add(7);
  r.Clear();
  // Adding after Clear must start afresh, so the 7 does not come back with the 8.
  EXPECT_EQ(r.Len(), 0u);
  r.Add(8);
  EXPECT_EQ(Drain(r, 10), std::vector<int>{8});
}

TEST(RingBuffer, ReadReleasesTheSlots) {
  RingBuffer<std::shared_ptr<int>> r(2);
  auto p = std::make_shared<int>(1);
  r.Add(p);
  std::vector<std::shared_ptr<int>> dst(1);
  EXPECT_EQ(r.Read(dst), 1u);
  // Drops the copy that Read delivered, so that a count of 1 can only mean the slot was emptied
  // too.
  dst.clear();
  EXPECT_EQ(p.use_count(), 1);  // the ring holds no copy
  r.Add(p);
  r.Clear();
  EXPECT_EQ(p.use_count(), 1);
}

// An add to a ring without slots must be dropped without touching storage.
TEST(RingBuffer, ZeroCapacityKeepsNothing) {
  RingBuffer<int> r(0);
  r.Add(1);
  EXPECT_EQ(Drain(r, 4), std::vector<int>{});
}

TEST(RingBuffer, ConcurrentWritersAndReader) {
  RingBuffer<int> r(100);
  std::atomic<bool> done{false};
  size_t read = 0;
  std::thread reader([&] {
    std::vector<int> dst(16);
    while (!done.load()) read += r.Read(dst);
    read += r.Read(dst);
  });
  std::vector<std::thread> ws;
  for (int t = 0; t < 3; ++t) {
    ws.emplace_back([&r] {
      for (int i = 0; i < 10000; ++i) r.Add(i);
    });
  }
  for (auto& w : ws) w.join();
  // Set only after the writers have ended, so the reader's last Read comes after every add. It
  // takes at most 16 values and may leave some in the ring.
  done = true;
  reader.join();
  // An upper bound and not an equality, since values overwritten before the reader got to them are
  // lost.
  EXPECT_LE(read + r.Len(), 30000u);
  EXPECT_LE(r.Len(), 100u);
}

}  // namespace
}  // namespace quarl::cache
