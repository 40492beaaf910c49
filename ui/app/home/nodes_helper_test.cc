// The recommended-nodes holder on a real database file: the three lists, the record of the node
// in use, switching and testing an entry, and how many entries a window shows.

#include "ui/app/home/nodes_helper.h"

#include "ui/data/database/testing.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/completion.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvane::home {
namespace {

using database::testing::Await;
using database::testing::TempDir;

class NodesHelperTest : public ::testing::Test {
 protected:
  NodesHelperTest()
      : db_(std::make_shared<database::AppDatabase>(loop_, dir_.File("db.sqlite"))),
        provider_(loop_, db_),
        ids_(1),
        repo_(provider_, ids_),
        store_(pref_helper::PreferenceStore::InMemory()),
        prefs_(*store_) {}
  // The holder goes first, then every database job it started comes back to this loop before the
  // loop, the repository and the database go: a read finishing on the database thread after them
  // would post into freed objects.
  ~NodesHelperTest() override {
    helper_.reset();
    for (auto& g : gates) {
      if (!g.IsCompleted()) g.Complete(false);
    }
    auto marker = [](SQLite::Database&) {};
    (void)Await(loop_, db_->Run(marker));
    loop_.RunUntilIdle();
  }

  // id, ok, ping, speed
  void Node(int64_t id, int64_t ok, int64_t ping, double speed) {
    const std::string sql = fmt::format(
        "INSERT INTO outbound_handlers (id, selected, country_code, sni, server_ip, config, ok, "
        "ping, speed) VALUES ({}, 0, '', '', '', x'', {}, {}, {})",
        id, ok, ping, speed);
    auto run = [sql](SQLite::Database& c) { c.exec(sql); };
    ASSERT_TRUE(Await(loop_, db_->Run(run)).has_value());
  }
  void Make() {
    NodesHelperPorts ports{repo_, prefs_, nullptr, nullptr, nullptr};
    ports.test = [this](OutboundHandler node) { return TestNode(std::move(node)); };
    ports.switchHandler = [this](OutboundHandler node, bool on) {
      return SwitchNode(std::move(node), on);
    };
    ports.listenInUse = [this](auto slot) { return inUse.connect(std::move(slot)); };
    helper_ = std::make_unique<NodesHelperCubit>(loop_, std::move(ports));
  }
  runtime::Task<NodeFigures> TestNode(OutboundHandler node) {
    tested.push_back(node.id);
    runtime::Completion<bool> gate(loop_);
    gates.push_back(gate);
    co_await gate.Wait();
    co_return NodeFigures{1, 33, 4.5};
  }
  runtime::Task<void> SwitchNode(OutboundHandler node, bool on) {
    switched.push_back(fmt::format("{} {}", node.id, on));
    co_return;
  }
  std::vector<int64_t> Shown() {
    std::vector<int64_t> out;
    for (const auto& h : helper_->State().rows) out.push_back(h.id);
    return out;
  }
  // Waits until the list shows `want` (the database answers on its own thread).
  void Expect(std::vector<int64_t> want) {
    loop_.RunUntil([&] { return Shown() == want; }, std::chrono::seconds(5));
    EXPECT_EQ(Shown(), want);
  }
  void Report(std::vector<std::string> tags) {
    kivo::grpcservice::HandlerBeingUsed r;
    for (auto& t : tags) r.add_tags(t);
    inUse.emit(r);
    loop_.RunUntilIdle();
  }

  runtime::FakeLoop loop_;
  TempDir dir_;
  std::shared_ptr<database::AppDatabase> db_;
  database_provider::DatabaseProvider provider_;
  common::SnowflakeId ids_;
  outbound_repo::OutboundRepo repo_;
  std::unique_ptr<pref_helper::PreferenceStore> store_;
  pref_helper::PrefHelperExtension prefs_;
  sigc::signal<void(const kivo::grpcservice::HandlerBeingUsed&)> inUse;
  std::vector<int64_t> tested;
  std::vector<runtime::Completion<bool>> gates;
  std::vector<std::string> switched;
  std::unique_ptr<NodesHelperCubit> helper_;
};

TEST_F(NodesHelperTest, FastestAndLowestLatencyListsFollowTheDatabase) {
  // Untested (0) nodes count as usable; failed (-1) ones never show.
  Node(1, 1, 80, 2.0);
  Node(2, -1, 10, 50.0);
  Node(3, 0, 0, 9.0);
  Node(4, 1, 20, 0.5);
  Make();
  EXPECT_EQ(helper_->State().segment, NodesHelperSegment::fastest);
  Expect({3, 1, 4});
  helper_->setSegment(NodesHelperSegment::lowestLatency);
  EXPECT_EQ(store_->getInt("nodesHelperSegment"), 1);
  // Latency 0 is not measured.
  Expect({4, 1});
  Node(5, 1, 5, 1.0);
  Expect({5, 4, 1});
  for (int64_t id = 10; id < 22; ++id) Node(id, 1, id * 100, 1.0);
  loop_.RunUntil([&] { return Shown().size() == 10; }, std::chrono::seconds(5));
  EXPECT_EQ(Shown().size(), 10u);
}

TEST_F(NodesHelperTest, ReportsOfTheNodeInUseRecordItAsMostRecent) {
  struct Case {
    std::vector<std::string> tags;
    std::vector<int64_t> recent;  // after the report
  };
  const Case cases[] = {
      {{"12"}, {12}}, {{"7-3"}, {7, 12}}, {{"direct"}, {7, 12}}, {{"9", "8"}, {7, 12}},
      {{}, {7, 12}},  {{"12"}, {12, 7}},  {{"-5"}, {12, 7}},     {{"0"}, {12, 7}},
  };
  Make();
  for (const Case& c : cases) {
    Report(c.tags);
    EXPECT_EQ(prefs_.recentlyUsedNodeIds(), c.recent) << fmt::format("{}", fmt::join(c.tags, ","));
  }
}

TEST_F(NodesHelperTest, TheRecentListReloadsOnReportsAndSwitchesKeepItsOrder) {
  Node(1, 1, 80, 2.0);
  Node(2, 1, 40, 3.0);
  prefs_.addRecentlyUsedNodeId(99);  // no such row: skipped
  prefs_.addRecentlyUsedNodeId(1);
  Make();
  helper_->setSegment(NodesHelperSegment::recent);
  Expect({1});
  Report({"2"});
  Expect({2, 1});
  // Switching in the recent list does not move the node to the front.
  helper_->switchEntry(1, true);
  loop_.RunUntilIdle();
  EXPECT_EQ(switched, std::vector<std::string>{"1 true"});
  Expect({2, 1});
  // In the other lists it does.
  helper_->setSegment(NodesHelperSegment::fastest);
  Expect({2, 1});
  helper_->switchEntry(1, false);
  loop_.RunUntilIdle();
  EXPECT_EQ(prefs_.recentlyUsedNodeIds(), (std::vector<int64_t>{1, 2, 99}));
}

TEST_F(NodesHelperTest, AnEntryIsMarkedWhileItsTestRunsAndTheRecentRowTakesTheResult) {
  Node(1, 0, 0, 0.0);
  prefs_.addRecentlyUsedNodeId(1);
  Make();
  helper_->setSegment(NodesHelperSegment::recent);
  Expect({1});
  helper_->testEntry(0);
  loop_.RunUntilIdle();
  EXPECT_EQ(helper_->State().testing, std::set<int64_t>{1});
  helper_->testEntry(0);  // a second tap while testing
  loop_.RunUntilIdle();
  EXPECT_EQ(tested, std::vector<int64_t>{1});
  gates.front().Complete(true);
  loop_.RunUntilIdle();
  EXPECT_TRUE(helper_->State().testing.empty());
  EXPECT_EQ(helper_->State().rows[0].ping, 33);
  EXPECT_EQ(helper_->State().rows[0].ok, 1);
  EXPECT_DOUBLE_EQ(helper_->State().rows[0].speed, 4.5);
}

TEST_F(NodesHelperTest, NarrowWindowsShowThreeEntries) {
  EXPECT_EQ(NodesHelperCubit::ShownCount(10, std::nullopt), 3u);
  EXPECT_EQ(NodesHelperCubit::ShownCount(10, 599), 3u);
  EXPECT_EQ(NodesHelperCubit::ShownCount(10, 600), 10u);
  EXPECT_EQ(NodesHelperCubit::ShownCount(2, 300), 2u);
}

}  // namespace
}  // namespace corvane::home
