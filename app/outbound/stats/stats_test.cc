#include "app/outbound/stats/stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log/log.h"
#include "common/testutil/testutil.h"

namespace quarl::stats {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(OutboundHandlerStats, MovingAverages) {
  struct Case {
    std::string name;
    std::vector<uint64_t> samples;
    uint64_t want;
  };
  std::vector<Case> cases = {
      {"first sample as it is", {800}, 800},
      {"then an eighth of the next", {800, 0}, 700},
      {"truncated towards zero", {7, 0}, 6},
      {"a zero average takes the next sample whole", {0, 500}, 500},
      {"three samples", {1000, 2000, 3000}, 1359},  // 1125, then 375 + 984.375
  };
  for (const auto& c : cases) {
    auto s = NewHandlerStats(0, 0);
    for (auto v : c.samples) {
      s->AddThroughput(v);
      s->AddPing(v);
    }
    EXPECT_EQ(s->Throughput.load(), c.want) << c.name;
    EXPECT_EQ(s->Ping.load(), c.want) << c.name;
  }
}

TEST(OutboundHandlerStats, NewEntryStartsNow) {
  clock::ManualTime time;
  auto s = NewHandlerStats(5, 6);
  EXPECT_EQ(s->Throughput.load(), 5u);
  EXPECT_EQ(s->Ping.load(), 6u);
  EXPECT_EQ(s->UpCounter->load(), 0u);
  EXPECT_EQ(s->DownCounter->load(), 0u);
  EXPECT_EQ(s->Time.load(), clock::UnixMillis());
  EXPECT_EQ(s->Interval.load(), clock::UnixMillis());
  EXPECT_EQ(s->ActiveTime->load(), clock::UnixMillis());
}

class OutStatsTest : public ::testing::Test {
 protected:
  clock::ManualTime time_;
  testutil::IoThread io_{1};
  OutStats stats_{io_.Executor()};
};

TEST_F(OutStatsTest, GetMakesOneEntryPerTagAndStampsTheLookup) {
  auto a = stats_.Get("a");
  clock::Advance(seconds(5));
  auto again = stats_.Get("a");
  EXPECT_EQ(a, again);
  EXPECT_EQ(a->Time.load(), clock::UnixMillis());
  EXPECT_EQ(stats_.All().size(), 1u);
}

TEST_F(OutStatsTest, ActiveForFourSecondsAfterTraffic) {
  EXPECT_FALSE(stats_.IsHandlerActive("never"));
  auto e = stats_.Get("a");
  e->ActiveTime->store(clock::UnixMillis());
  struct Step {
    clock::Duration advance;
    bool want;
  };
  for (const auto& s : std::vector<Step>{{milliseconds(0), true},
                                         {milliseconds(3900), true},
                                         {milliseconds(99), true},
                                         {milliseconds(1), false},
                                         {seconds(100), false}}) {
    clock::Advance(s.advance);
    EXPECT_EQ(stats_.IsHandlerActive("a"), s.want);
  }
}

TEST_F(OutStatsTest, InactiveHandlerIsLoggedAtDebug) {
  log::Capture cap(log::Level::kDebug);
  stats_.Get("a");
  clock::Advance(seconds(4));
  EXPECT_FALSE(stats_.IsHandlerActive("a"));
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("handler is not active"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr(R"("tag":"a")"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("last_activeTime"));
}

// The cleaner runs every 60 s and drops an entry only when both its lookup and its traffic are
// more than 60 s old.
TEST_F(OutStatsTest, CleanerDropsOnlyIdleEntries) {
  auto old_entry = stats_.Get("idle");           // looked up and active at 0
  auto looked = stats_.Get("looked up lately");  // looked up at 31, active two minutes before
  auto active = stats_.Get("active lately");     // looked up at 0, active at 31
  stats_.Get("exactly sixty");                   // looked up at 1: 60 s at the cleaning
  testutil::Advance(io_, seconds(1));
  stats_.Get("exactly sixty");
  ASSERT_FALSE(stats_.Start());  // first cleaning at 61
  testutil::Advance(io_, seconds(30));
  stats_.Get("looked up lately");
  looked->ActiveTime->store(clock::UnixMillis() - 120'000);
  active->ActiveTime->store(clock::UnixMillis());
  testutil::Advance(io_, seconds(29));
  EXPECT_EQ(stats_.All().size(), 4u) << "cleaned before its interval";
  testutil::Advance(io_, seconds(1));

  std::vector<std::string> left;
  for (const auto& [tag, e] : stats_.All()) left.push_back(tag);
  EXPECT_THAT(
      left, ::testing::UnorderedElementsAre("looked up lately", "active lately", "exactly sixty"));

  // A removed entry keeps counting for the flows that hold it; the next lookup starts afresh.
  old_entry->UpCounter->fetch_add(10);
  auto fresh = stats_.Get("idle");
  EXPECT_NE(fresh, old_entry);
  EXPECT_EQ(fresh->UpCounter->load(), 0u);

  ASSERT_FALSE(stats_.Close());
  testutil::Advance(io_, seconds(600));
  EXPECT_EQ(stats_.All().size(), 4u) << "cleaned after Close";
}

}  // namespace
}  // namespace quarl::stats
