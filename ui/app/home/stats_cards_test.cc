// What the statistics cards show, from a notifier fed by a scripted core.

#include "ui/app/home/stats_cards.h"

#include "ui/app/home/scripted_stats_core.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

namespace corvane::home {
namespace {

using kivo::grpcservice::StatsResponse;

// One call makes one complete sample: a single handler entry with id "7" measured over an interval
// of 1, beside the totals for memory and connections. The defaults let a test name just the
// figures it checks.
StatsResponse Speeds(uint64_t up, uint64_t down, uint64_t memory = 2048, int connections = 3) {
  StatsResponse r;
  r.set_memory(memory);
  r.set_connections(connections);
  auto* s = r.add_stats();
  s->set_id("7");
  s->set_up(up);
  s->set_down(down);
  s->set_interval(1.0f);
  return r;
}

// `stats_` takes references to `loop_` and `core_`, so it must stay declared after them: members
// are built in declaration order and destroyed in reverse.
class StatCardModelTest : public ::testing::Test {
 protected:
  StatCardModelTest() : stats_(loop_, core_) {
    // The core connects after the notifier exists, and the loop then runs until the notifier has
    // opened its stream. `Push` depends on this, because it writes to the newest link and there
    // has to be one.
    core_.Set(testing::QuarlStatus::connected);
    loop_.RunUntilIdle();
  }
  void Push(const StatsResponse& m) {
    testing::Stream::Push(*core_.links.back(), m);
    loop_.RunUntilIdle();
  }
  runtime::FakeLoop loop_;
  testing::ScriptedStatsCore core_;
  RealtimeSpeedNotifier stats_;
};

TEST_F(StatCardModelTest, BeforeTheFirstSampleEveryFigureReadsDashes) {
  for (StatCard c :
       {StatCard::upload, StatCard::download, StatCard::memory, StatCard::connections}) {
    const StatCardModel m = ModelOf(c, stats_, false);
    EXPECT_EQ(m.value, "--");
    EXPECT_EQ(m.suffix, "");  // no "/s" without a figure
    EXPECT_TRUE(m.points.empty());
    EXPECT_EQ(m.top, 1);
  }
  EXPECT_EQ(ModelOf(StatCard::upload, stats_, false).max, "--");
  EXPECT_FALSE(ModelOf(StatCard::memory, stats_, false).max.has_value());
}

TEST_F(StatCardModelTest, FiguresRangesAndMax) {
  Push(Speeds(0, 0));
  StatCardModel up = ModelOf(StatCard::upload, stats_, false);
  EXPECT_EQ(up.value, "0 B");
  EXPECT_EQ(up.suffix, "/s");
  // A top of 1 instead of 0 keeps the chart's range from collapsing when each sample is zero.
  EXPECT_EQ(up.top, 1);     // all zero: the range is 0 to 1
  EXPECT_EQ(up.max, "--");  // and the largest value is below 1
  ASSERT_EQ(up.points.size(), 1u);

  Push(Speeds(2048, 3 * 1024 * 1024, 4096, 12));
  up = ModelOf(StatCard::upload, stats_, false);
  EXPECT_EQ(up.value, "2 KB");
  EXPECT_EQ(up.max, "2 KB");
  EXPECT_EQ(up.top, 2048);
  // 3 * 1024 * 1024 bytes reads as "3.0 MB" with a decimal, while 2048 bytes reads as "2 KB"
  // without one.
  EXPECT_EQ(ModelOf(StatCard::download, stats_, false).value, "3.0 MB");
  const StatCardModel conns = ModelOf(StatCard::connections, stats_, false);
  EXPECT_EQ(conns.value, "12");
  // The top is the larger of the two counts so far, 3 from the first push and 12 from the second.
  EXPECT_EQ(conns.top, 12);
  EXPECT_EQ(conns.opacity, 0.9);
  // Two memory points are drawn as they are, three become two; the top is 1.1 times the largest.
  StatCardModel memory = ModelOf(StatCard::memory, stats_, false);
  EXPECT_EQ(memory.points.size(), 2u);
  Push(Speeds(1, 1, 6144));
  memory = ModelOf(StatCard::memory, stats_, false);
  ASSERT_EQ(memory.points.size(), 2u);
  // The older two of the samples 2048, 4096 and 6144 are merged into their mean, (2048 + 4096) / 2
  // = 3072; the newest stays as it is.
  EXPECT_EQ(memory.points[0].value, 3072);
  EXPECT_EQ(memory.points[1].value, 6144);
  EXPECT_DOUBLE_EQ(memory.top, 1.1 * 6144);
  EXPECT_FALSE(memory.hasExpanded);
}

TEST_F(StatCardModelTest, TheDemonstrationModeShowsFixedFigures) {
  // No sample was pushed, so these figures can't come from the notifier; the last argument alone
  // selects them.
  EXPECT_EQ(ModelOf(StatCard::upload, stats_, true).value, "98 KB");
  EXPECT_EQ(ModelOf(StatCard::download, stats_, true).value, "9.5 MB");
  EXPECT_EQ(ModelOf(StatCard::memory, stats_, true).value, "9.5 MB");
  EXPECT_EQ(ModelOf(StatCard::connections, stats_, true).value, "37");
}

TEST_F(StatCardModelTest, APointReadsItsValueAndAge) {
  // The present is passed in, so the age is exactly 12 seconds whatever the real clock says.
  const WallTime now = WallTime(std::chrono::seconds(1700000000));
  const SeriesPoint p{2048, now - std::chrono::seconds(12)};
  EXPECT_EQ(PointText(StatCard::upload, p, now), "2 KB\n12s ago");
  // The same 2048 is a plain count here and a byte size above: the card decides the unit.
  EXPECT_EQ(PointText(StatCard::connections, p, now), "2048\n12s ago");
}

}  // namespace
}  // namespace corvane::home
