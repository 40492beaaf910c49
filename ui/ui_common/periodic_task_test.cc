// The periodic scheduler and the node test service on the fake loop: time moves only when the test
// moves it, the wall clock with it.

#include "ui/ui_common/periodic_task.h"
#include "ui/ui_common/node_test_service.h"

#include "common/clock/clock.h"
#include "ui/runtime/completion.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::ui_common {
namespace {

using namespace std::chrono_literals;
using database::OutboundHandler;
using runtime::Duration;

constexpr const char* kKey = "lastNodeTestTime";

class FakeNodes final : public NodeTestPort {
 public:
  runtime::Task<quarl::Result<std::vector<OutboundHandler>>> getHandlers() override {
    ++reads;
    co_return nodes;
  }
  void statusTest(std::vector<OutboundHandler> n) override { pinged.push_back(Ids(n)); }
  void speedTest(std::vector<OutboundHandler> n) override { speeds.push_back(Ids(n)); }
  static std::vector<int64_t> Ids(const std::vector<OutboundHandler>& n) {
    std::vector<int64_t> out;
    for (const auto& h : n) out.push_back(h.id);
    return out;
  }

  std::vector<OutboundHandler> nodes;
  int reads = 0;
  std::vector<std::vector<int64_t>> pinged, speeds;
};

// When each run of a job started, relative to the test's start; what the scheduler stored.
TEST(PeriodicSchedule, RunsComeWhenDueAcrossRestarts) {
  const struct {
    const char* name;
    std::optional<Duration> last_run_ago;  // none: never ran; negative: in the future
    Duration period;
    bool service;          // through NodeTestService (period in whole minutes)
    int64_t interval_min;  // the service's interval
    std::vector<Duration> expect_runs;
  } cases[] = {
      {"never run", std::nullopt, 24h, false, 0, {0s, 24h}},
      {"ran 10 minutes ago, daily", 10min, 24h, false, 0, {23h + 50min, 47h + 50min}},
      {"ran longer ago than a period", 30h, 24h, false, 0, {0s, 24h}},
      {"clock set back an hour", -1h, 24h, false, 0, {25h}},
      {"service, never run", std::nullopt, {}, true, 720, {0s, 12h}},
      {"service, ran 10 minutes ago", 10min, {}, true, 720, {11h + 50min}},
      {"service, interval 0 is one minute", std::nullopt, {}, true, 0, {0s, 1min, 2min, 3min}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::FakeLoop loop;
    auto store = pref_helper::PreferenceStore::InMemory();
    const int64_t t0 = quarl::clock::UnixMillis();
    if (c.last_run_ago) {
      store->setInt(
          kKey,
          t0 - std::chrono::duration_cast<std::chrono::milliseconds>(*c.last_run_ago).count());
    }
    std::vector<Duration> runs;
    const auto start = loop.Now();
    FakeNodes nodes;
    std::unique_ptr<PeriodicTask> task;
    std::unique_ptr<NodeTestService> service;
    if (c.service) {
      pref_helper::PrefHelperExtension(*store).setNodeTestInterval(c.interval_min);
      service = std::make_unique<NodeTestService>(loop, nodes, *store);
    } else {
      auto job = [&]() -> runtime::Task<quarl::Error> {
        runs.push_back(loop.Now() - start);
        co_return quarl::Error();
      };
      task = std::make_unique<PeriodicTask>(loop, *store, job, c.period, kKey);
      task->start();
      task->start();  // a second start changes nothing
    }
    const Duration last = c.expect_runs.back();
    // Steps of a minute: each run is seen at the minute it falls due.
    for (Duration t = 0s; t <= last; t += 1min) {
      loop.RunUntilIdle();
      if (c.service) {
        while (static_cast<int>(runs.size()) < nodes.reads) runs.push_back(loop.Now() - start);
      }
      loop.Advance(1min);
    }
    loop.RunUntilIdle();
    if (c.service) {
      while (static_cast<int>(runs.size()) < nodes.reads) runs.push_back(loop.Now() - start);
    }
    // A run in the minute after the last expected one is not asked about.
    if (runs.size() > c.expect_runs.size()) runs.resize(c.expect_runs.size());
    EXPECT_EQ(runs, c.expect_runs);
    // A successful run stored its start time.
    ASSERT_TRUE(store->getInt(kKey).has_value());
    EXPECT_GE(*store->getInt(kKey), t0);
  }
}

TEST(PeriodicSchedule, StopDuringARunLetsItFinishAndSchedulesNoOther) {
  runtime::FakeLoop loop;
  auto store = pref_helper::PreferenceStore::InMemory();
  runtime::Completion<quarl::Error> release(loop);
  int runs = 0;
  auto job = [&]() -> runtime::Task<quarl::Error> {
    ++runs;
    co_return co_await release.Wait();
  };
  PeriodicTask task(loop, *store, job, 1h, kKey);
  task.start();
  loop.RunUntilIdle();
  loop.Advance(1ms);
  ASSERT_EQ(runs, 1);
  EXPECT_TRUE(task.running());
  task.stop();
  release.Complete(quarl::Error());
  loop.RunUntilIdle();
  EXPECT_FALSE(task.running());
  EXPECT_FALSE(task.waiting());
  EXPECT_TRUE(store->getInt(kKey).has_value());
  loop.Advance(5h);
  EXPECT_EQ(runs, 1);
  // Started again, it waits for the rest of the period since that run.
  task.start();
  EXPECT_EQ(task.InitialDelay(), Duration::zero());  // 5 h passed, period 1 h
}

TEST(PeriodicSchedule, AFailedRunStoresNothingAndRetriesAPeriodLater) {
  runtime::FakeLoop loop;
  auto store = pref_helper::PreferenceStore::InMemory();
  int runs = 0;
  auto job = [&]() -> runtime::Task<quarl::Error> {
    ++runs;
    co_return quarl::errors::New("offline");
  };
  PeriodicTask task(loop, *store, job, 1h, kKey);
  task.start();
  loop.Advance(1ms);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(store->getInt(kKey).has_value());
  loop.Advance(59min);
  EXPECT_EQ(runs, 1);
  loop.Advance(1min);
  EXPECT_EQ(runs, 2);
}

TEST(PeriodicSchedule, SetPeriodRefusesNegativeAndReschedulesOnlyAWaitingTask) {
  runtime::FakeLoop loop;
  auto store = pref_helper::PreferenceStore::InMemory();
  store->setInt(kKey, quarl::clock::UnixMillis());
  int runs = 0;
  auto job = [&]() -> runtime::Task<quarl::Error> {
    ++runs;
    co_return quarl::Error();
  };
  PeriodicTask task(loop, *store, job, 24h, kKey);
  quarl::Error negative = task.setPeriod(-1s);
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative.Message(), "Period cannot be negative");
  EXPECT_FALSE(task.setPeriod(2h));
  EXPECT_FALSE(task.waiting());  // stopped: nothing scheduled
  task.start();
  EXPECT_FALSE(task.setPeriod(1h));
  loop.Advance(59min);
  EXPECT_EQ(runs, 0);
  loop.Advance(1min);
  EXPECT_EQ(runs, 1);
}

OutboundHandler Node(int64_t id, int64_t ping_time, int64_t speed_time) {
  OutboundHandler h;
  h.id = id;
  h.pingTestTime = ping_time;
  h.speedTestTime = speed_time;
  return h;
}

TEST(NodeTestService, OnlyNodesWithOldResultsAreHandedOver) {
  runtime::FakeLoop loop;
  auto store = pref_helper::PreferenceStore::InMemory();
  const int64_t now = quarl::clock::UnixSeconds();
  const int64_t fresh = now - 60, stale = now - 13 * 3600;
  FakeNodes nodes;
  nodes.nodes = {Node(1, fresh, fresh), Node(2, 0, fresh), Node(3, fresh, 0), Node(4, stale, stale),
                 Node(5, fresh, fresh)};
  NodeTestService service(loop, nodes, *store);  // autoTestNodes defaults to on
  loop.RunUntilIdle();
  loop.Advance(1ms);
  ASSERT_EQ(nodes.pinged.size(), 1u);
  EXPECT_EQ(nodes.pinged[0], (std::vector<int64_t>{2, 4}));
  EXPECT_TRUE(nodes.speeds.empty());  // two seconds later
  loop.Advance(kSpeedTestPause);
  ASSERT_EQ(nodes.speeds.size(), 1u);
  EXPECT_EQ(nodes.speeds[0], (std::vector<int64_t>{3, 4}));

  // All fresh: nothing is handed over.
  FakeNodes all_fresh;
  all_fresh.nodes = {Node(1, fresh, fresh)};
  auto other = pref_helper::PreferenceStore::InMemory();
  NodeTestService quiet(loop, all_fresh, *other);
  loop.Advance(1min);
  EXPECT_EQ(all_fresh.reads, 1);
  EXPECT_TRUE(all_fresh.pinged.empty());
  EXPECT_TRUE(all_fresh.speeds.empty());
}

TEST(NodeTestService, SwitchedOffItWaitsForNothingAndOnAgainOnlyForTheRest) {
  runtime::FakeLoop loop;
  auto store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs(*store);
  prefs.setAutoTestNodes(false);
  FakeNodes nodes;
  NodeTestService service(loop, nodes, *store);
  EXPECT_EQ(service.task(), nullptr);  // off at start: no task
  loop.Advance(24h);
  EXPECT_EQ(nodes.reads, 0);

  prefs.setAutoTestNodes(true);
  service.start();
  loop.Advance(1ms);
  EXPECT_EQ(nodes.reads, 1);
  loop.Advance(2h);
  service.stop();
  EXPECT_FALSE(service.task()->waiting());
  loop.Advance(24h);
  EXPECT_EQ(nodes.reads, 1);
  // Back on 1 h after the last run with an interval of 3 h: 2 h to go.
  service.resetInterval(3 * 60);
  store->setInt(kKey, quarl::clock::UnixMillis() - 3600 * 1000);
  service.start();
  loop.Advance(2h - 1min);
  EXPECT_EQ(nodes.reads, 1);
  loop.Advance(1min);
  EXPECT_EQ(nodes.reads, 2);
}

}  // namespace
}  // namespace corvane::ui_common
