/*
 * Drives ReplayWindow through short scripts of counters and compares each verdict with the
 * expected one. Every table case starts from a new window, so a step depends only on the steps
 * before it in that case. Separate tests show that Check leaves no trace and that a whole window
 * can be filled from newest to oldest.
 */
#include "proxy/wireguard/engine/replay.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarl::wireguard::engine {
namespace {

TEST(ReplayWindow, Transitions) {
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"first and in order", {{0, true}, {1, true}, {2, true}}},
      {"repeat", {{0, true}, {0, false}, {5, true}, {5, false}}},
      {"late within the window",
       {{3000, true}, {3000 - 2047, true}, {3000 - 1, true}, {2000, true}}},
      {"too old", {{3000, true}, {3000 - 2048, false}, {0, false}}},
      {"late then repeated", {{100, true}, {50, true}, {50, false}}},
      {"big jump clears the map", {{5, true}, {100000, true}, {5, false}, {99999, true}}},
      {"bits from before a jump do not survive it",
       {{64, true}, {64 + 33 * 64, true}, {64 + 33 * 64 - 2047, true}}},
      {"every block boundary", {{63, true}, {64, true}, {127, true}, {128, true}, {64, false}}},
      {"exhausted counters", {{kRejectAfterMessages - 1, true}, {kRejectAfterMessages, false}}},
  };
  for (const auto& c : cases) {
    ReplayWindow w;
    for (const auto& s : c.steps) {
      // Check has to come first: once Mark has accepted the counter, Check refuses it as seen.
      EXPECT_EQ(w.Check(s.counter), s.accepted) << c.name << ": check " << s.counter;
      EXPECT_EQ(w.Mark(s.counter), s.accepted) << c.name << ": mark " << s.counter;
    }
  }
}

TEST(ReplayWindow, CheckDoesNotMark) {
  ReplayWindow w;
  EXPECT_TRUE(w.Check(7));
  EXPECT_TRUE(w.Check(7));
  EXPECT_TRUE(w.Mark(7));
  EXPECT_FALSE(w.Check(7));
}

TEST(ReplayWindow, WholeWindowOutOfOrder) {
  // Every counter of a full window, delivered backwards, is taken once.
  ReplayWindow w;
  ASSERT_TRUE(w.Mark(4095));
  // 4094 down to 2048 is 2,047 marks, which with 4095 fill the window exactly.
  for (uint64_t c = 4094; c > 4095 - 2048; --c) ASSERT_TRUE(w.Mark(c)) << c;
  for (uint64_t c = 4095; c > 4095 - 2048; --c) ASSERT_FALSE(w.Check(c)) << c;
  // 2047 was never marked; it is refused for its age, as 4095 - 2047 is the full 2,048.
  EXPECT_FALSE(w.Check(4095 - 2048));
}

}  // namespace
}  // namespace quarl::wireguard::engine
