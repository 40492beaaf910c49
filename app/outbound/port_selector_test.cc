#include "app/outbound/port_selector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/clock/clock.h"

namespace quarl::outbound {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool Inside(uint16_t p, const std::vector<PortRange>& ranges) {
  for (const auto& r : ranges) {
    if (p >= r.from && p <= r.to) return true;
  }
  return false;
}

TEST(RandomPortSelector, StaysInsideItsRanges) {
  struct Case {
    std::string name;
    std::vector<PortRange> ranges;
    size_t min_distinct;  // every port of a small range turns up
  };
  std::vector<Case> cases = {
      {"single port", {{443, 443}}, 1},
      {"one range", {{2000, 2009}}, 10},
      {"two ranges", {{1000, 1000}, {2000, 3000}}, 200},
      {"edges of the port space", {{1, 2}, {65534, 65535}}, 4},
      {"many ranges", {{10, 10}, {20, 21}, {30, 32}, {40, 43}}, 10},
  };
  for (const auto& c : cases) {
    auto sel = NewRandomPortSelector(c.ranges);
    ASSERT_TRUE(sel) << c.name;
    std::set<uint16_t> seen;
    for (int i = 0; i < 10000; ++i) {
      auto p = (*sel)->SelectPort();
      ASSERT_TRUE(Inside(p, c.ranges)) << c.name << ": " << p;
      seen.insert(p);
    }
    EXPECT_GE(seen.size(), c.min_distinct) << c.name;
  }
}

TEST(RandomPortSelector, EveryRangeEquallyLikelyWhateverItsWidth) {
  RandomPortSelector sel({{1000, 1000}, {2000, 3000}});
  int thousand = 0;
  constexpr int kPicks = 10000;
  for (int i = 0; i < kPicks; ++i) thousand += sel.SelectPort() == 1000;
  // Half of the picks, within a margin far beyond chance (about 10 standard deviations).
  EXPECT_NEAR(thousand, kPicks / 2, 500);
}

TEST(RandomPortSelector, NoRangesGivesZero) {
  RandomPortSelector sel({});
  EXPECT_EQ(sel.SelectPort(), 0);
}

TEST(RandomPortSelector, RefusesBadRangesByName) {
  struct Case {
    std::vector<PortRange> ranges;
    std::string want;  // empty: accepted
  };
  for (const auto& c : std::vector<Case>{
           {{{3000, 2000}}, "invalid port range 3000-2000: it ends below its start"},
           {{{80, 80}, {10, 9}}, "invalid port range 10-9: it ends below its start"},
           {{{65535, 65536}}, "invalid port range 65535-65536: ports end at 65535"},
           {{{0, 0}}, ""},
           {{{1, 65535}}, ""},
       }) {
    auto sel = NewRandomPortSelector(c.ranges);
    if (c.want.empty()) {
      EXPECT_TRUE(sel) << sel.error().Message();
    } else {
      ASSERT_FALSE(sel) << c.want;
      EXPECT_EQ(sel.error().Message(), c.want);
    }
  }
}

TEST(OnePortSelector, SwitchDurationDraws) {
  struct Case {
    std::string name;
    clock::Duration interval, min, max;
    std::set<clock::Duration> want;
  };
  std::vector<Case> cases = {
      {"nothing set", {}, {}, {}, {clock::Duration::zero()}},
      {"fixed interval wins", seconds(5), seconds(10), seconds(12), {seconds(5)}},
      {"max only", {}, {}, seconds(7), {seconds(7)}},
      {"min only", {}, seconds(7), {}, {clock::Duration::zero()}},
      {"equal bounds", {}, seconds(9), seconds(9), {seconds(9)}},
      {"span of two seconds",
       {},
       seconds(10),
       seconds(12),
       {seconds(10), seconds(11), seconds(12)}},
      {"span under one second", {}, seconds(10), seconds(10) + milliseconds(500), {seconds(10)}},
  };
  for (const auto& c : cases) {
    OnePortSelector sel(RandomPortSelector({{1, 65535}}), c.interval, c.min, c.max);
    std::set<clock::Duration> seen;
    for (int i = 0; i < 300; ++i) seen.insert(sel.SwitchDuration());
    EXPECT_EQ(seen, c.want) << c.name;
  }
}

class OnePortSelectorTime : public ::testing::Test {
 protected:
  clock::ManualTime time_;
};

TEST_F(OnePortSelectorTime, KeepsItsFirstPortWithoutIntervals) {
  OnePortSelector sel(RandomPortSelector({{1, 65535}}), {}, {}, {});
  auto first = sel.SelectPort();
  ASSERT_NE(first, 0);
  for (int i = 0; i < 50; ++i) {
    clock::Advance(std::chrono::hours(24));
    ASSERT_EQ(sel.SelectPort(), first);
  }
}

TEST_F(OnePortSelectorTime, SwitchesOnlyAfterItsSwitchTime) {
  // The port never changes up to the switch time and is drawn again just after it; a new draw may
  // repeat the port, so the change is checked over several switches.
  OnePortSelector sel(RandomPortSelector({{1, 65535}}), seconds(30), {}, {});
  auto port = sel.SelectPort();
  int changes = 0;
  for (int round = 0; round < 5; ++round) {
    clock::Advance(seconds(30));
    ASSERT_EQ(sel.SelectPort(), port) << "switched at the switch time itself";
    clock::Advance(milliseconds(1));
    auto next = sel.SelectPort();
    changes += next != port;
    port = next;
    ASSERT_EQ(sel.SelectPort(), port);
  }
  EXPECT_GE(changes, 4);
}

TEST_F(OnePortSelectorTime, RandomSwitchBetweenMinAndMax) {
  // With 10 s to 12 s the port holds for at least 10 s and is redrawn by 12 s: a two-port range
  // tells a redraw only by chance, so the test watches the schedule through a wide range.
  for (int run = 0; run < 20; ++run) {
    OnePortSelector sel(RandomPortSelector({{1, 65535}}), {}, seconds(10), seconds(12));
    auto port = sel.SelectPort();
    clock::Advance(seconds(10));
    ASSERT_EQ(sel.SelectPort(), port);
    clock::Advance(seconds(2) + milliseconds(1));
    // Past 12 s the next pick redraws (and sets a new schedule from now).
    auto next = sel.SelectPort();
    clock::Advance(seconds(9));
    ASSERT_EQ(sel.SelectPort(), next) << "redraw did not schedule from its own time";
  }
}

TEST_F(OnePortSelectorTime, EmptyRangesDrawAgainEveryCall) {
  OnePortSelector sel(RandomPortSelector({}), seconds(30), {}, {});
  EXPECT_EQ(sel.SelectPort(), 0);
  EXPECT_EQ(sel.SelectPort(), 0);
}

}  // namespace
}  // namespace quarl::outbound
