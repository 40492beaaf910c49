// The live statistics on manual time with a scripted core: when the stream opens and closes, the
// sampling period, the sample step (totals, speeds, active nodes) and the series.

#include "ui/app/home/realtime_speed_notifier.h"

#include "ui/app/home/scripted_stats_core.h"

#include "common/clock/clock.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace corvane::home {
namespace {

using kivo::grpcservice::StatsResponse;
using runtime::Task;
using testing::Stream;
using tm::QuarlStatus;

using testing::ScriptedStatsCore;

struct Entry {
  std::string id;
  uint64_t up = 0, down = 0;
  // Left at 0, the entry still adds its bytes to the totals but cannot yield a speed by itself.
  float interval = 0;
  uint64_t rate = 0, ping = 0;
};

StatsResponse Sample(std::vector<Entry> entries, uint64_t memory = 1000, int connections = 5) {
  StatsResponse r;
  r.set_memory(memory);
  r.set_connections(connections);
  for (const Entry& e : entries) {
    auto* s = r.add_stats();
    s->set_id(e.id);
    s->set_up(e.up);
    s->set_down(e.down);
    s->set_interval(e.interval);
    s->set_rate(e.rate);
    s->set_ping(e.ping);
  }
  return r;
}

std::vector<int64_t> Values(const Series& s) {
  std::vector<int64_t> out;
  for (const SeriesPoint& p : s) out.push_back(p.value);
  return out;
}

class RealtimeSpeedNotifierTest : public ::testing::Test {
 protected:
  // Counting starts after construction, and connecting notifies nobody, so a test can compare the
  // counter directly with what its own steps caused.
  std::unique_ptr<RealtimeSpeedNotifier> Make() {
    auto n = std::make_unique<RealtimeSpeedNotifier>(loop_, core_);
    notifications_ = 0;
    conn_ = n->AddListener([this] { ++notifications_; });
    return n;
  }
  std::unique_ptr<RealtimeSpeedNotifier> Connected() {
    auto n = Make();
    core_.Set(QuarlStatus::connected);
    loop_.RunUntilIdle();
    return n;
  }
  // The loop runs until idle because a sample is handled in a coroutine that may wait for name and
  // row lookups before its figures are complete.
  void Push(const StatsResponse& m) {
    core_.Push(m);
    loop_.RunUntilIdle();
  }

  runtime::FakeLoop loop_;
  ScriptedStatsCore core_;
  int notifications_ = 0;
  sigc::connection conn_;
};

TEST_F(RealtimeSpeedNotifierTest, TheIntervalIsClampedAndASameValueDoesNothing) {
  struct Case {
    int set;
    int want;
    bool changes;
  };
  // 0 and -5 rise to 1 and 75 falls to 60. The 3 equals the starting period, so it must cause
  // neither a restart nor a notification.
  const std::vector<Case> cases = {
      {0, 1, true}, {75, 60, true}, {-5, 1, true}, {3, 3, false}, {10, 10, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    // The core outlives the notifier of each case, so the periods recorded by the case before are
    // dropped here.
    core_.intervals.clear();
    auto n = Connected();
    ASSERT_EQ(core_.intervals, std::vector<uint32_t>{3});
    runtime::Spawn(loop_, n->setSampleIntervalSeconds(c.set));
    loop_.RunUntilIdle();
    EXPECT_EQ(n->sampleIntervalSeconds(), c.want);
    EXPECT_EQ(notifications_, c.changes ? 1 : 0);
    // A change restarts the open stream with the new period; the same period leaves it.
    const std::vector<uint32_t> want = c.changes
                                           ? std::vector<uint32_t>{3, static_cast<uint32_t>(c.want)}
                                           : std::vector<uint32_t>{3};
    EXPECT_EQ(core_.intervals, want);
    EXPECT_TRUE(core_.Reading());
    // The notifier goes before the status changes, and the core is left disconnected so that the
    // next case begins with a fresh connect.
    n.reset();
    core_.Set(QuarlStatus::disconnected);
  }
}

TEST_F(RealtimeSpeedNotifierTest, NoCardMeansNoStream) {
  auto n = Make();
  n->setStatsWidgetsVisible(false);
  core_.Set(QuarlStatus::connected);
  loop_.RunUntilIdle();
  EXPECT_TRUE(core_.intervals.empty());
  // With no stream open, the setter stores 7 and has nothing to restart; the value shows up in the
  // request made once a card is visible.
  runtime::Spawn(loop_, n->setSampleIntervalSeconds(7));
  loop_.RunUntilIdle();
  EXPECT_TRUE(core_.intervals.empty());  // the new period waits for the next start

  n->setStatsWidgetsVisible(true);
  loop_.RunUntilIdle();
  EXPECT_EQ(core_.intervals, std::vector<uint32_t>{7});
  EXPECT_TRUE(core_.Reading());

  n->setStatsWidgetsVisible(false);
  // The loop is not run before this check: hiding the cards must cancel the stream within the call
  // itself.
  EXPECT_FALSE(core_.Reading());
  EXPECT_FALSE(n->StreamOpen());
}

// Becoming visible starts a stream only when the core is connected, so no request may be recorded
// here.
TEST_F(RealtimeSpeedNotifierTest, ShowingACardWhileDisconnectedOpensNothing) {
  auto n = Make();
  n->setStatsWidgetsVisible(false);
  n->setStatsWidgetsVisible(true);
  loop_.RunUntilIdle();
  EXPECT_TRUE(core_.intervals.empty());
}

TEST_F(RealtimeSpeedNotifierTest, SpeedsComeFromTheTotalsOverTheLongestInterval) {
  core_.AddRow(7, "Tokyo", "10.0.0.7");
  auto n = Connected();
  // Up is 3000 + 1000 = 4000 and down 9000 + 1000 = 10000, over the longest interval of 3 s. Were
  // "direct" and "dns" counted, up would be 204000 and the speed 68000 instead of 1333.
  Push(Sample({{"7", 3000, 9000, 2.0f, 11, 80},
               {"8", 1000, 1000, 3.0f},  // not an active node, still in the totals
               {"direct", 100000, 100000, 3.0f},
               {"dns", 100000, 100000, 3.0f}},
              4096, 12));
  EXPECT_EQ(n->uploadSpeed(), 4000 / 3);
  EXPECT_EQ(n->downloadSpeed(), 10000 / 3);
  EXPECT_EQ(n->memory(), 4096);
  EXPECT_EQ(n->connections(), 12);
  ASSERT_EQ(n->activeNodes().size(), 1u);
  const outbound::NodeInfo& node = n->activeNodes()[0];
  EXPECT_EQ(node.tag, "7");
  EXPECT_EQ(node.name, "Tokyo");
  EXPECT_EQ(node.address, "10.0.0.7");
  // A node's own speeds use its own 2 s interval, not the longest one: 3000 / 2 = 1500 and 9000 /
  // 2 = 4500.
  EXPECT_EQ(node.metrics, (outbound::NodeMetrics{11, 80, 1500, 4500}));
  EXPECT_EQ(notifications_, 1);
}

TEST_F(RealtimeSpeedNotifierTest, AllZeroIntervalsAddNoSpeedPoints) {
  auto n = Connected();
  Push(Sample({{"7", 3000, 9000, 0.0f}}));
  EXPECT_EQ(n->memorySeries().Length(), 1u);
  EXPECT_EQ(n->connectionsSeries().Length(), 1u);
  EXPECT_EQ(n->uploadSeries().Length(), 0u);
  EXPECT_EQ(n->uploadSpeed(), std::nullopt);
  // 300 bytes over 3 s give the single point 100. The empty sample after it has no interval at
  // all, so it adds no point and leaves the figure alone.
  Push(Sample({{"7", 300, 600, 3.0f}}));
  Push(Sample({}));
  EXPECT_EQ(Values(n->uploadSeries()), std::vector<int64_t>{100});
  EXPECT_EQ(n->uploadSpeed(), 100);  // the last figure stays
}

TEST_F(RealtimeSpeedNotifierTest, TagsResolveTheRowAfterTheLastDash) {
  struct Case {
    std::string tag;
    bool found;
  };
  // "x-35" gives the id 35, which has no row, while "abc" gives no id and is never looked up by
  // one. Both must leave the node list empty.
  const std::vector<Case> cases = {{"x-34", true}, {"34", true}, {"x-35", false}, {"abc", false}};
  core_.AddRow(34, "Osaka", "", "osaka.example");
  core_.names["x-34"] = "🛬Osaka";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    // The tag of the case becomes the whole outbound set; otherwise the sample's entry would not
    // count as active and no lookup would happen.
    core_.tags = {c.tag};
    auto n = Connected();
    Push(Sample({{c.tag, 1, 1, 1.0f}}));
    ASSERT_EQ(n->activeNodes().size(), c.found ? 1u : 0u);
    if (c.found) {
      const outbound::NodeInfo& node = n->activeNodes()[0];
      EXPECT_EQ(node.handler.id, 34);
      EXPECT_EQ(node.name, c.tag == "x-34" ? "🛬Osaka" : "Osaka");
      EXPECT_EQ(node.address, "osaka.example");  // no server IP: the configuration's address
    }
    n.reset();
    core_.Set(QuarlStatus::disconnected);
  }
}

TEST_F(RealtimeSpeedNotifierTest, ActiveNodesComeFromTheSelectorsAndSortByNameDescending) {
  core_.AddRow(1, "Alpha", "10.0.0.1");
  core_.AddRow(2, "Beta", "10.0.0.2");
  core_.AddRow(3, "Gamma", "10.0.0.3");
  // AddRow also lists each id as an outbound tag. Emptying the list leaves the selectors as the
  // only source of active nodes, so "3" has a row and yet is not shown.
  core_.tags = {};
  core_.selected = {{"proxy", {"1"}}};
  auto n = Connected();
  kivo::grpcservice::HandlerBeingUsed used;
  used.set_selector("other");
  used.add_tags("2");
  // This arrives after the selectors were fetched and adds "other" beside "proxy", so both "1" and
  // "2" are active.
  core_.in_use.Add(used);
  Push(Sample({{"1", 1, 1, 1.0f}, {"2", 1, 1, 1.0f}, {"3", 1, 1, 1.0f}}));
  ASSERT_EQ(n->activeNodes().size(), 2u);
  EXPECT_EQ(n->activeNodes()[0].name, "Beta");
  EXPECT_EQ(n->activeNodes()[1].name, "Alpha");

  // Known nodes keep their record and take the new figures without a lookup.
  const size_t lookups = core_.looked_up.size();
  // Alpha stays at index 1 in the descending order, and its upload becomes 10 / 1 s = 10.
  Push(Sample({{"1", 10, 20, 1.0f}, {"2", 1, 1, 1.0f}}));
  EXPECT_EQ(core_.looked_up.size(), lookups);
  EXPECT_EQ(n->activeNodes()[1].metrics.upload, 10);
}

TEST_F(RealtimeSpeedNotifierTest, DisconnectingEmptiesEveryFigureEvenAfterTheStreamFailed) {
  auto n = Connected();
  Push(Sample({{"7", 300, 600, 3.0f}}));
  Stream::Finish(*core_.links.back(), quarl::errors::New("UNAVAILABLE: gone"));
  // A finished stream is released in a posted task, so the loop has to run before StreamOpen()
  // turns false.
  loop_.RunUntilIdle();
  EXPECT_FALSE(n->StreamOpen());
  EXPECT_EQ(n->uploadSpeed(), 100);  // the last figures stay until the disconnect
  core_.Set(QuarlStatus::disconnected);
  // No loop run is needed here, as the figures are emptied while the status is being delivered.
  EXPECT_EQ(n->uploadSpeed(), std::nullopt);
  EXPECT_EQ(n->downloadSpeed(), std::nullopt);
  EXPECT_EQ(n->memory(), std::nullopt);
  EXPECT_EQ(n->connections(), std::nullopt);
  for (const Series* s :
       {&n->uploadSeries(), &n->downloadSeries(), &n->memorySeries(), &n->connectionsSeries()}) {
    EXPECT_TRUE(s->Empty());
  }
  EXPECT_TRUE(n->activeNodes().empty());
  // Not reopened on its own; the next connection opens it again.
  EXPECT_EQ(core_.intervals.size(), 1u);
  core_.Set(QuarlStatus::connected);
  loop_.RunUntilIdle();
  EXPECT_EQ(core_.intervals.size(), 2u);
}

TEST_F(RealtimeSpeedNotifierTest, TheHundredAndFirstSampleDropsTheOldestPoint) {
  auto n = Connected();
  // The counter doubles as the memory figure, so values name their samples: after 101 pushes into
  // 100 places, 1 is gone and 2 is the oldest.
  for (int i = 1; i <= 101; ++i) Push(Sample({{"7", 0, 0, 1.0f}}, i));
  EXPECT_EQ(n->memorySeries().Length(), 100u);
  EXPECT_EQ(n->memorySeries().At(0)->value, 2);
  EXPECT_EQ(n->memorySeries().Last()->value, 101);
}

TEST_F(RealtimeSpeedNotifierTest, AFailedOpenLeavesNoStream) {
  core_.fail_open = true;
  auto n = Connected();
  EXPECT_FALSE(n->StreamOpen());
  core_.fail_open = false;
  // Setting true again would return early because the cards already count as visible, so they are
  // hidden first. The second open also shows that a failed one does not block later starts.
  n->setStatsWidgetsVisible(false);
  n->setStatsWidgetsVisible(true);
  loop_.RunUntilIdle();
  EXPECT_TRUE(n->StreamOpen());
}

TEST_F(RealtimeSpeedNotifierTest, DemoFeedsTenSamplesOneSecondApart) {
  auto n = Make();
  n->demo();
  loop_.RunUntilIdle();
  // The first sample comes without a wait and the other nine after one second each, so nine
  // seconds cover all ten. The core was never connected, as the demonstration feeds process()
  // directly.
  loop_.Advance(std::chrono::seconds(9));
  ASSERT_EQ(n->memorySeries().Length(), 10u);
  EXPECT_EQ(n->memorySeries().Last()->time - n->memorySeries().At(0)->time,
            std::chrono::seconds(9));
  EXPECT_EQ(n->connections(), 1000);
  EXPECT_TRUE(n->uploadSeries().Empty());  // no interval: speeds stay as they were
}

}  // namespace
}  // namespace corvane::home
