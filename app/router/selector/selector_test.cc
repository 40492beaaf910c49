#include "app/router/selector/selector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/router/selector/test_fakes.h"
#include "common/clock/clock.h"
#include "common/log/log.h"
#include "common/testutil/testutil.h"

namespace quarl::selector {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeActivity;
using testing::FakeCandidate;
using testing::FakeDispatcher;
using testing::FakeFilter;
using testing::FakeInterrupter;
using testing::Names;
using testing::ScriptedTester;
using ::testing::UnorderedElementsAre;
using Cfg = kivo::router::SelectorConfig;
using K = ScriptedTester;

class RecoveryLog final : public FastRecoveryChangeObserver {
 public:
  void OnFastRecoveryChanged(bool v) override {
    std::lock_guard lock(mu_);
    seen_.push_back(v);
  }
  std::vector<bool> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<bool> seen_;
};

// Time is manual and the selector runs on one thread, so draining that thread after a step
// leaves nothing half done: the tester answers without waiting unless a test holds it.
class SelectorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (sel) sel->Close();
    Settle();
    sel.reset();
    Settle();
  }

  SelectorImplPtr Make(Cfg config) {
    if (config.tag().empty()) config.set_tag("sel");
    sel = NewSelector(
        config, io.Executor(), dispatcher, tester, filter,
        [this](const std::vector<std::string>& tags) {
          std::lock_guard lock(mu);
          updates.push_back(tags);
          update_threads.push_back(std::this_thread::get_id());
        },
        activity);
    return sel;
  }
  SelectorImplPtr Make(Cfg::SelectingStrategy s) {
    Cfg c;
    c.set_strategy(s);
    return Make(c);
  }
  void SetCandidates(std::vector<std::string> names) {
    std::vector<OutHandlerPtr> v;
    for (auto& n : names) v.push_back(std::make_shared<FakeCandidate>(n));
    filter->Set(std::move(v));
  }
  void Settle() { io.Drain(40); }
  void Step(clock::Duration d) {
    testutil::Advance(io, d);
    Settle();
  }
  std::vector<std::string> InUse() {
    auto v = sel->GetHandlersBeingUsed();
    std::sort(v.begin(), v.end());
    return v;
  }
  OutHandlerPtr Candidate(const std::string& name) {
    for (auto& h : sel->GetFilteredHandlers()) {
      if (h->Name() == name) return h;
    }
    return nullptr;
  }
  size_t Updates() {
    std::lock_guard lock(mu);
    return updates.size();
  }

  clock::ManualTime time;
  testutil::IoThread io{1};
  std::shared_ptr<ScriptedTester> tester = std::make_shared<ScriptedTester>();
  std::shared_ptr<FakeFilter> filter = std::make_shared<FakeFilter>();
  std::shared_ptr<FakeDispatcher> dispatcher = std::make_shared<FakeDispatcher>();
  std::shared_ptr<FakeActivity> activity = std::make_shared<FakeActivity>();
  std::mutex mu;
  std::vector<std::vector<std::string>> updates;
  std::vector<std::thread::id> update_threads;
  SelectorImplPtr sel;
};

TEST_F(SelectorTest, DefaultsAndSizeRange) {
  struct Case {
    const char* label;
    uint32_t size, min, max;
    bool range_set;
    uint32_t want_lo, want_hi;
  };
  for (const auto& c : std::vector<Case>{
           {"nothing set", 0, 0, 0, false, 1048576, 1048576},
           {"size set", 5000, 0, 0, false, 5000, 5000},
           {"range with min 0 ignored", 0, 0, 9000, true, 1048576, 1048576},
           {"range min above max ignored", 7, 2000000, 1000000, true, 7, 7},
           {"range min equals max", 0, 3000, 3000, true, 3000, 3000},
           {"range drawn inclusive", 0, 10, 13, true, 10, 13},
       }) {
    Cfg cfg;
    cfg.set_speed_test_size(c.size);
    if (c.range_set) {
      cfg.mutable_speed_test_size_range()->set_min(c.min);
      cfg.mutable_speed_test_size_range()->set_max(c.max);
    }
    auto s = NewSelector(cfg, io.Executor(), nullptr, tester, filter, nullptr, nullptr);
    std::set<uint32_t> seen;
    for (int i = 0; i < 400; ++i) seen.insert(s->PickSpeedTestSize());
    EXPECT_EQ(*seen.begin(), c.want_lo) << c.label;
    EXPECT_EQ(*seen.rbegin(), c.want_hi) << c.label;
    if (c.want_hi - c.want_lo < 10) {
      EXPECT_EQ(seen.size(), c.want_hi - c.want_lo + 1u) << c.label;
    }
    EXPECT_EQ(s->Config().speed_test_interval, 60min) << c.label;
    EXPECT_EQ(s->Config().ping_test_interval, 10min) << c.label;
    EXPECT_EQ(s->Config().unusable_test_interval, 10min) << c.label;
  }
}

TEST_F(SelectorTest, TimersFollowTheStrategy) {
  struct Case {
    Cfg::SelectingStrategy s;
    uint32_t ping_min, speed_min, unusable_min;
    bool speed, ping, unusable;
  };
  for (const auto& c : std::vector<Case>{
           {Cfg::ALL, 0, 0, 0, false, false, false},
           {Cfg::ALL_OK, 0, 0, 0, false, false, true},
           {Cfg::LEAST_PING, 0, 0, 0, false, true, false},
           {Cfg::LEAST_PING, 10, 0, 10, false, true, false},
           {Cfg::LEAST_PING, 10, 0, 5, false, true, true},
           {Cfg::MOST_THROUGHPUT, 0, 0, 0, true, false, true},
           {Cfg::MOST_THROUGHPUT, 0, 5, 5, true, false, false},
           {Cfg::TOP_PING, 0, 0, 0, false, true, false},
           {Cfg::TOP_THROUGHPUT, 0, 0, 0, true, false, true},
       }) {
    Cfg cfg;
    cfg.set_strategy(c.s);
    cfg.set_ping_test_interval(c.ping_min);
    cfg.set_speed_test_interval(c.speed_min);
    cfg.set_unusable_test_interval(c.unusable_min);
    SetCandidates({"a"});
    Make(cfg)->Start();
    Settle();
    EXPECT_EQ(sel->HasSpeedTimer(), c.speed) << c.s;
    EXPECT_EQ(sel->HasPingTimer(), c.ping) << c.s;
    EXPECT_EQ(sel->HasUnusableTimer(), c.unusable) << c.s;
    // A selector that measures nothing ignores handler errors.
    EXPECT_EQ(dispatcher->Count(), c.s == Cfg::ALL ? 0u : 1u) << c.s;
    sel->Close();
    Settle();
    EXPECT_EQ(dispatcher->Count(), 0u);
    EXPECT_FALSE(sel->HasSpeedTimer() || sel->HasPingTimer() || sel->HasUnusableTimer());
  }
}

struct Checkpoint {
  clock::Duration at;  // since the start
  int ipv6, ping, speed, usable;
};

struct Timeline {
  const char* label;
  Cfg::SelectingStrategy s;
  std::vector<Checkpoint> points;
};

class SelectorTimeline : public SelectorTest, public ::testing::WithParamInterface<Timeline> {};

TEST_P(SelectorTimeline, TestsRunOnTheirTimers) {
  const auto& t = GetParam();
  // "b" fails every measure, so it stays not known usable and the re-test timer picks it up.
  tester->SetPing("b", -1);
  tester->SetSpeed("b", -1);
  tester->SetUsable("b", false);
  SetCandidates({"a", "b"});
  Make(t.s)->Start();
  Settle();
  clock::Duration now{};
  for (const auto& p : t.points) {
    if (p.at > now) Step(p.at - now);
    now = p.at;
    const auto at = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    EXPECT_EQ(tester->Calls(K::kIPv6), p.ipv6) << t.label << " at " << at << "s";
    EXPECT_EQ(tester->Calls(K::kPing), p.ping) << t.label << " at " << at << "s";
    EXPECT_EQ(tester->Calls(K::kSpeed), p.speed) << t.label << " at " << at << "s";
    EXPECT_EQ(tester->Calls(K::kUsable), p.usable) << t.label << " at " << at << "s";
  }
}

// At load every candidate gets an IPv6 test, and a ping when its ping (under a ping strategy) or
// its usability is unknown: two pings each under a ping strategy, one otherwise.
INSTANTIATE_TEST_SUITE_P(
    Table, SelectorTimeline,
    ::testing::Values(
        Timeline{
            "least ping pings every 10 minutes",
            Cfg::LEAST_PING,
            {{0s, 2, 4, 0, 0}, {10min - 1s, 2, 4, 0, 0}, {10min, 2, 6, 0, 0}, {20min, 2, 8, 0, 0}}},
        Timeline{
            "all ok re-tests the unusable every 10 minutes",
            Cfg::ALL_OK,
            {{0s, 2, 2, 0, 0}, {10min - 1s, 2, 2, 0, 0}, {10min, 2, 2, 0, 1}, {20min, 2, 2, 0, 2}}},
        Timeline{
            "most throughput measures hourly and re-tests every 10 minutes",
            Cfg::MOST_THROUGHPUT,
            {{0s, 2, 2, 2, 0}, {10min, 2, 2, 2, 1}, {60min - 1s, 2, 2, 2, 5}, {60min, 2, 2, 4, 6}}},
        Timeline{"all has no timers", Cfg::ALL, {{0s, 2, 2, 0, 0}, {120min, 2, 2, 0, 0}}}),
    [](const auto& info) { return "t" + std::to_string(info.index); });

TEST_F(SelectorTest, RecoveryIsEnteredAndLeft) {
  for (auto n : {"a", "b", "c"}) {
    tester->SetPing(n, -1);
    tester->SetUsable(n, false);
  }
  SetCandidates({"a", "b", "c"});
  auto rec = std::make_shared<RecoveryLog>();
  Make(Cfg::ALL_OK)->RegisterFastRecoveryObserver(rec);
  log::Capture cap;
  sel->Start();
  Settle();
  // Every candidate failed: all of them carry traffic while the recovery round tests them.
  EXPECT_TRUE(sel->IsRecovery());
  EXPECT_THAT(InUse(), ElementsAre("a", "b", "c"));
  EXPECT_EQ(rec->Seen(), (std::vector<bool>{true}));
  EXPECT_EQ(tester->Calls(K::kUsable), 3);
  session::Info info;
  EXPECT_NE(sel->GetHandler(info), nullptr);

  Step(10s);
  EXPECT_EQ(tester->Calls(K::kUsable), 6);
  EXPECT_TRUE(sel->IsRecovery());

  tester->SetUsable("b", true);
  Step(10s);
  EXPECT_FALSE(sel->IsRecovery());
  EXPECT_THAT(InUse(), ElementsAre("b"));
  EXPECT_EQ(rec->Seen(), (std::vector<bool>{true, false}));
  const int after = tester->Calls(K::kUsable);
  // The recovery timer is gone; the next re-test is the 10-minute one.
  Step(10s);
  Step(10s);
  EXPECT_EQ(tester->Calls(K::kUsable), after);

  int enter = 0, exit = 0;
  for (const auto& l : cap.Lines()) {
    enter += l.find("enter recovery") != std::string::npos;
    exit += l.find("exit recovery") != std::string::npos;
  }
  EXPECT_EQ(enter, 1);
  EXPECT_EQ(exit, 1);
}

// A balancer that can hold the next selection inside its update until released.
class GateBalancer final : public Balancer {
 public:
  i::OutboundPtr GetHandler(const session::Info&) override { return nullptr; }
  bool Support6() override { return false; }
  void UpdateHandlers(const HandlerList&) override {
    std::unique_lock lock(mu_);
    if (!hold_) return;
    hold_ = false;
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !held_; });
  }
  void HoldNext() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void WaitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool held_ = false;
};

// Two selections at once, the first made before a verdict and the second after it: whatever the
// order they finish in, the selector keeps the second one.
TEST_F(SelectorTest, OverlappingSelectionsKeepTheLatestChoice) {
  std::vector<OutHandlerPtr> v;
  for (const char* n : {"a", "b", "c"})
    v.push_back(std::make_shared<FakeCandidate>(n, 1, 5, 0, -1));
  filter->Set(std::move(v));
  Make(Cfg::ALL_OK);
  io.Run(sel->LoadAsync());
  Settle();
  ASSERT_THAT(InUse(), ElementsAre("a", "b", "c"));
  auto gate = std::make_shared<GateBalancer>();
  sel->UpdateBalancer(gate);

  gate->HoldNext();
  std::thread first([&] { sel->SetHandlers(); });
  gate->WaitHeld();
  Candidate("b")->SetOk(-1);
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    sel->SetHandlers();
    second_done = true;
  });
  // Give the second selection the chance to finish before the first (it must not be able to).
  testutil::Eventually([&] { return second_done.load(); }, 500ms);
  gate->Release();
  first.join();
  second.join();
  EXPECT_THAT(InUse(), ElementsAre("a", "c"));
}

TEST_F(SelectorTest, NoCandidatesGiveNoHandlerUntilSomeAppear) {
  log::Capture cap;
  Make(Cfg::ALL_OK)->Start();
  Settle();
  session::Info info;
  EXPECT_EQ(sel->GetHandler(info), nullptr);
  EXPECT_TRUE(sel->IsRecovery());
  bool warned = false;
  for (const auto& l : cap.Lines()) warned |= l.find("no handlers") != std::string::npos;
  EXPECT_TRUE(warned);

  SetCandidates({"x"});
  sel->OnHandlerChanged();
  Settle();
  auto h = sel->GetHandler(info);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Tag(), "x");
  EXPECT_FALSE(sel->IsRecovery());
}

struct ErrorCase {
  const char* label;
  std::string tag;
  bool active;
  int64_t ok_before;  // 0: as tested
  bool usable_first, usable_retry;
  int tests_first;
  std::vector<std::string> in_use_first;
  int tests_after_retry;
  std::vector<std::string> in_use_after_retry;
};

class SelectorErrors : public SelectorTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(SelectorErrors, OneTestPerError) {
  const auto& c = GetParam();
  SetCandidates({"a", "b", "c"});
  Make(Cfg::ALL_OK)->Start();
  Settle();
  ASSERT_THAT(InUse(), ElementsAre("a", "b", "c"));
  activity->SetActive("b", c.active);
  if (c.ok_before != 0) Candidate("b")->SetOk(c.ok_before);
  tester->SetUsable("b", c.usable_first);

  io.Run(sel->HandleHandlerError(c.tag, errors::New("broken pipe")));
  Settle();
  EXPECT_EQ(tester->Calls(K::kUsable), c.tests_first) << c.label;
  EXPECT_THAT(InUse(), ElementsAreArray(c.in_use_first)) << c.label;

  tester->SetUsable("b", c.usable_retry);
  Step(10s - 1ms);
  EXPECT_EQ(tester->Calls(K::kUsable), c.tests_first) << c.label << ": retried early";
  Step(1ms);
  EXPECT_EQ(tester->Calls(K::kUsable), c.tests_after_retry) << c.label;
  EXPECT_THAT(InUse(), ElementsAreArray(c.in_use_after_retry)) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SelectorErrors,
    ::testing::Values(
        ErrorCase{
            "tag not in use", "zz", false, 0, false, false, 0, {"a", "b", "c"}, 0, {"a", "b", "c"}},
        ErrorCase{"handler still active",
                  "b",
                  true,
                  0,
                  false,
                  false,
                  0,
                  {"a", "b", "c"},
                  0,
                  {"a", "b", "c"}},
        ErrorCase{
            "already failed", "b", false, -1, false, false, 0, {"a", "b", "c"}, 0, {"a", "b", "c"}},
        ErrorCase{"passes", "b", false, 0, true, true, 1, {"a", "b", "c"}, 1, {"a", "b", "c"}},
        ErrorCase{"fails then recovers on retry",
                  "b",
                  false,
                  0,
                  false,
                  true,
                  1,
                  {"a", "c"},
                  2,
                  {"a", "b", "c"}},
        ErrorCase{"fails twice", "b", false, 0, false, false, 1, {"a", "c"}, 2, {"a", "c"}}),
    [](const auto& info) { return "e" + std::to_string(info.index); });

TEST_F(SelectorTest, ConcurrentErrorsOnOneHandlerShareOneTest) {
  SetCandidates({"a", "b"});
  Make(Cfg::ALL_OK)->Start();
  Settle();
  auto gate = std::make_shared<done::Instance>();
  tester->Hold(K::kUsable, gate);
  sel->OnHandlerError("a", errors::New("reset"));
  sel->OnHandlerError("a", errors::New("reset"));
  sel->OnHandlerError("b", errors::New("reset"));
  Settle();
  EXPECT_EQ(tester->Calls(K::kUsable, "a"), 1);
  EXPECT_EQ(tester->Calls(K::kUsable, "b"), 1);
  tester->Hold(K::kUsable, nullptr);
  gate->Close();
  Settle();
  // Once the test is over, a new error tests again.
  sel->OnHandlerError("a", errors::New("reset"));
  Settle();
  EXPECT_EQ(tester->Calls(K::kUsable, "a"), 2);
}

TEST_F(SelectorTest, TestsRunInBatchesOfFifty) {
  std::vector<std::string> names;
  for (int i = 0; i < 120; ++i) names.push_back("n" + std::to_string(i));
  SetCandidates(names);
  Make(Cfg::ALL)->Start();
  Settle();
  const int before = tester->Calls(K::kPing);
  auto g1 = std::make_shared<done::Instance>();
  tester->Hold(K::kPing, g1);
  auto s = sel;
  task::Spawn(io.Executor(), [s]() -> boost::asio::awaitable<void> { co_await s->TestPingAll(); });
  Settle();
  EXPECT_EQ(tester->InFlight(), 50);
  EXPECT_EQ(tester->Calls(K::kPing), before + 50);

  auto g2 = std::make_shared<done::Instance>();
  tester->Hold(K::kPing, g2);
  g1->Close();
  Settle();
  EXPECT_EQ(tester->InFlight(), 50);
  EXPECT_EQ(tester->Calls(K::kPing), before + 100);

  tester->Hold(K::kPing, nullptr);
  g2->Close();
  Settle();
  EXPECT_EQ(tester->InFlight(), 0);
  EXPECT_EQ(tester->Calls(K::kPing), before + 120);
}

TEST_F(SelectorTest, ReloadKeepsResultsAndInterruptsDroppedHandlers) {
  auto interrupter = std::make_shared<FakeInterrupter>();
  tester->SetPing("a", 30);
  tester->SetPing("b", 80);
  SetCandidates({"a", "b", "c"});
  Make(Cfg::LEAST_PING);
  sel->SetSessionInterrupter(interrupter);
  sel->Start();
  Settle();
  EXPECT_THAT(InUse(), ElementsAre("a"));
  const int pings = tester->Calls(K::kPing);

  // A fresh filter result for a and b (new objects with unknown results) and no c.
  SetCandidates({"a", "b"});
  io.Run(sel->LoadAsync());
  Settle();
  EXPECT_EQ(Candidate("a")->GetPing(), 30);
  EXPECT_EQ(Candidate("b")->GetPing(), 80);
  EXPECT_EQ(tester->Calls(K::kPing), pings);
  EXPECT_THAT(InUse(), ElementsAre("a"));
  auto except = interrupter->Except();
  ASSERT_FALSE(except.empty());
  EXPECT_EQ(except.back().first, "sel");
  EXPECT_EQ(except.back().second, (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(interrupter->All().empty());

  // A filter error leaves candidates and selection as they were.
  filter->Fail(errors::New("db locked"));
  io.Run(sel->LoadAsync());
  Settle();
  EXPECT_THAT(Names(sel->GetFilteredHandlers()), ElementsAre("a", "b"));
  EXPECT_THAT(InUse(), ElementsAre("a"));
}

TEST_F(SelectorTest, UnbuildableCandidateIsMarkedFailedAndLeftOut) {
  auto good = std::make_shared<FakeCandidate>("good", 1);
  auto bad = std::make_shared<FakeCandidate>("bad", 1);
  bad->SetFail(true);
  filter->Set({bad, good});
  Make(Cfg::ALL);
  io.Run(sel->LoadAsync());
  Settle();
  EXPECT_THAT(InUse(), ElementsAre("good"));
  EXPECT_EQ(bad->GetOk(), -1);
  // The wrapper replaced the candidate in the list and shares its results.
  auto wrapped = Candidate("good");
  EXPECT_NE(std::dynamic_pointer_cast<Handler>(wrapped), nullptr);
  wrapped->SetPing(9);
  EXPECT_EQ(good->GetPing(), 9);
}

TEST_F(SelectorTest, SpeedReports) {
  SetCandidates({"a", "b"});
  Make(Cfg::TOP_THROUGHPUT)->Start();
  Settle();
  EXPECT_THAT(InUse(), ElementsAre("a", "b"));
  const size_t updates_before = Updates();
  sel->OnHandlerSpeedChanged("nobody", 5);
  Settle();
  EXPECT_EQ(Updates(), updates_before);
  EXPECT_EQ(Candidate("a")->GetSpeed(), 1000);

  sel->OnHandlerSpeedChanged("a", 100000);
  Settle();
  EXPECT_EQ(Candidate("a")->GetOk(), 100000);
  EXPECT_EQ(Candidate("a")->GetSpeed(), 100000);
  EXPECT_THAT(InUse(), ElementsAre("a"));
  EXPECT_EQ(Updates(), updates_before + 1);
}

TEST_F(SelectorTest, EverySelectionIsReportedInATaskOfItsOwn) {
  SetCandidates({"a"});
  Make(Cfg::ALL);
  io.Run(sel->LoadAsync());
  Settle();
  const size_t n = Updates();
  sel->SetHandlers();
  sel->SetHandlers();
  Settle();
  std::lock_guard lock(mu);
  ASSERT_EQ(updates.size(), n + 2);
  EXPECT_EQ(updates.back(), (std::vector<std::string>{"a"}));
  for (auto id : update_threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(SelectorTest, ClosedSelectorStopsSelectingAndRetrying) {
  SetCandidates({"a", "b"});
  Make(Cfg::ALL_OK)->Start();
  Settle();
  tester->SetUsable("a", false);
  io.Run(sel->HandleHandlerError("a", errors::New("eof")));
  Settle();
  EXPECT_THAT(InUse(), ElementsAre("b"));
  const size_t n = Updates();
  const int tests = tester->Calls(K::kUsable);
  sel->Close();
  Settle();
  sel->SetHandlers();
  Step(10s);
  EXPECT_EQ(Updates(), n);
  EXPECT_EQ(tester->Calls(K::kUsable), tests);
}

TEST_F(SelectorTest, ResettingTheRetestInterval) {
  tester->SetPing("b", -1);
  tester->SetUsable("b", false);
  SetCandidates({"a", "b"});
  Make(Cfg::ALL_OK)->Start();
  Settle();
  Step(2min);
  EXPECT_EQ(tester->Calls(K::kUsable), 0);
  sel->ResetTestAllUnusableInterval(1min);
  Step(1min);
  EXPECT_EQ(tester->Calls(K::kUsable, "b"), 1);
  Step(1min);
  EXPECT_EQ(tester->Calls(K::kUsable, "b"), 2);
  EXPECT_EQ(tester->Calls(K::kUsable, "a"), 0);
}

TEST_F(SelectorTest, UnknownEnumsFallBack) {
  Cfg cfg;
  cfg.set_strategy(static_cast<Cfg::SelectingStrategy>(99));
  cfg.set_balance_strategy(static_cast<Cfg::BalanceStrategy>(7));
  SetCandidates({"a", "b"});
  Make(cfg)->Start();
  Settle();
  EXPECT_EQ(&sel->Strategy(), &StrategyFor(Cfg::ALL));
  EXPECT_THAT(InUse(), ElementsAre("a", "b"));
}

}  // namespace
}  // namespace quarl::selector
