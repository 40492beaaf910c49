// The nodes card on a display: a node's figures and where its header leads, the figures in two
// rows below 300 wide, and the card's three forms over a database file and a scripted core.

#include "ui/app/home/cards/nodes_card_view.h"

#include "kivo/proxy/socks/socks.pb.h"

#include "ui/app/home/scripted_stats_core.h"
#include "ui/common/snowflake_id.h"
#include "ui/data/database/app_database.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/name.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::cards {
namespace {

using database::testing::Await;
using proxy_selector::ProxySelectorState;

class NodesSelectorState : public runtime::Cubit<ProxySelectorState> {
 public:
  using Cubit::Cubit;
  void Set(ProxySelectorState s) { Emit(std::move(s)); }
};

ProxySelectorState SelectorShown(std::optional<bool> shown) {
  ProxySelectorState s;
  s.showProxySelector = shown;
  return s;
}

outbound::NodeInfo NodeOf(std::string tag, int64_t latency) {
  outbound::NodeInfo node;
  node.tag = std::move(tag);
  node.name = "Tokyo";
  node.address = "10.0.0.1";
  node.handler.config.mutable_outbound()->mutable_protocol()->PackFrom(
      kivo::proxy::socks::SocksClientConfig());
  node.metrics = {2048, latency, 1024, 4096};
  return node;
}

bool ShowsLabel(Gtk::Widget& root, const std::string& text) {
  for (Gtk::Widget* w : testkit::Descendants(root)) {
    auto* label = dynamic_cast<Gtk::Label*>(w);
    if (label != nullptr && label->get_mapped() && label->get_text() == text) return true;
  }
  return false;
}

class NodesCardViewTest : public testkit::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    db_ = std::make_shared<database::AppDatabase>(loop(), dir_.File("db.sqlite"));
    provider_ = std::make_unique<database_provider::DatabaseProvider>(loop(), db_);
    repo_ = std::make_unique<outbound_repo::OutboundRepo>(*provider_, ids_);
  }
  // The cards are gone by now; their database jobs come back before the database goes.
  void TearDown() override {
    if (db_) {
      auto marker = [](SQLite::Database&) {};
      (void)Await(loop(), db_->Run(marker));
      loop().RunUntilIdle();
    }
    DisplayTest::TearDown();
  }
  void Selected(int64_t id) {
    kivo::outbound::HandlerConfig config;
    config.mutable_outbound()->set_tag("node-" + std::to_string(id));
    config.mutable_outbound()->mutable_protocol()->PackFrom(
        kivo::proxy::socks::SocksClientConfig());
    const std::string blob = config.SerializeAsString();
    const std::string sql = fmt::format(
        "INSERT INTO outbound_handlers (id, selected, country_code, sni, server_ip, config, ok, "
        "ping, speed) VALUES ({}, 1, 'de', '', '', ?, 1, 70, 3.5)",
        id);
    auto run = [sql, blob](SQLite::Database& c) {
      SQLite::Statement insert(c, sql);
      insert.bind(1, blob.data(), static_cast<int>(blob.size()));
      insert.exec();
    };
    ASSERT_TRUE(Await(loop(), db_->Run(run)).has_value());
  }
  // Pumps the database's answers and the display until `done`.
  bool PumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) {
      auto noop = [](SQLite::Database&) {};
      (void)Await(loop(), db_->Run(noop));
      loop().RunUntilIdle();
      testkit::PumpToIdle();
    }
    return done();
  }

  database::testing::TempDir dir_;
  std::shared_ptr<database::AppDatabase> db_;
  std::unique_ptr<database_provider::DatabaseProvider> provider_;
  common::SnowflakeId ids_{1};
  std::unique_ptr<outbound_repo::OutboundRepo> repo_;
  std::vector<std::optional<int64_t>> opened;
};

TEST_F(NodesCardViewTest, ANodesFiguresAndItsHeader) {
  if (IsSkipped()) return;
  Gtk::Window& window = Window(400, 300);
  Gtk::Box column(Gtk::ORIENTATION_VERTICAL, 0);
  NodeCardView idle(NodeOf("relay-42", 0), testkit::En(),
                    [this](std::optional<int64_t> id) { opened.push_back(id); });
  NodeCardView busy(NodeOf("42-x", 85), testkit::En(),
                    [this](std::optional<int64_t> id) { opened.push_back(id); });
  column.pack_start(idle, Gtk::PACK_SHRINK);
  column.pack_start(busy, Gtk::PACK_SHRINK);
  window.add(column);
  Show(window);
  EXPECT_TRUE(ShowsLabel(idle, "--"));
  EXPECT_TRUE(ShowsLabel(busy, "85ms"));
  EXPECT_TRUE(ShowsLabel(idle, "2 KB"));
  EXPECT_TRUE(ShowsLabel(idle, "10.0.0.1 · Socks"));
  testkit::Click(window, "home-node-open-relay-42");
  testkit::Click(window, "home-node-open-42-x");
  EXPECT_EQ(opened, (std::vector<std::optional<int64_t>>{42, std::nullopt}));
  testkit::Click(window, "home-node-rate-relay-42");
  testkit::PumpToIdle();
  EXPECT_TRUE(idle.NoteShown()) << "the rate's note shows";
  EXPECT_FALSE(busy.NoteShown());
  testkit::ExpectAllNamed(window);
}

TEST_F(NodesCardViewTest, BelowThreeHundredTheFiguresStandInTwoRows) {
  if (IsSkipped()) return;
  for (const auto& [width, columns] : {std::pair{299, 2}, std::pair{300, 4}, std::pair{599, 4}}) {
    SCOPED_TRACE(width);
    Gtk::Window& window = Window(width, 300);
    Gtk::Box holder(Gtk::ORIENTATION_VERTICAL, 0);
    NodeCardView card(NodeOf("7", 30), testkit::En(), nullptr);
    card.set_size_request(width, -1);
    holder.pack_start(card, Gtk::PACK_SHRINK);
    holder.set_halign(Gtk::ALIGN_START);
    window.add(holder);
    Show(window);
    testkit::PumpToIdle();
    testkit::Settle(window);
    EXPECT_EQ(card.get_allocated_width(), width);
    EXPECT_EQ(card.FigureColumns(), columns);
    window.remove();
  }
}

TEST_F(NodesCardViewTest, TheCardsFormFollowsTheSelectorTheTrafficAndTheSelection) {
  if (IsSkipped()) return;
  home::testing::ScriptedStatsCore core;
  core.AddRow(7, "Osaka", "10.0.0.7");
  home::RealtimeSpeedNotifier stats(loop(), core);
  core.Set(tm::QuarlStatus::connected);
  loop().RunUntilIdle();
  NodesSelectorState selector(loop(), SelectorShown(true));
  bool manual = true;
  Gtk::Window& window = Window(600, 700);
  NodesCardView card(
      NodesCardDeps{stats, selector, [&manual] { return manual; },
                    CurrentNodesDeps{*repo_, testkit::En(),
                                     [this](std::optional<int64_t> id) { opened.push_back(id); },
                                     [] {
                                       auto* add = Gtk::make_managed<Gtk::Button>("Add Node");
                                       widgets::Name(*add, "home-add-node");
                                       return add;
                                     }}});
  window.add(card);
  Show(window);

  // Manual selection with nothing selected: the add menu; a selected node: its row.
  EXPECT_EQ(card.Form(), home::NodesCardForm::current);
  ASSERT_TRUE(PumpUntil([&] { return testkit::Find(window, "home-add-node") != nullptr; }));
  EXPECT_TRUE(ShowsLabel(window, "Current Nodes"));
  Selected(3);
  ASSERT_TRUE(PumpUntil([&] { return testkit::Find(window, "home-current-node-3") != nullptr; }));
  EXPECT_EQ(testkit::Find(window, "home-add-node"), nullptr);
  testkit::Click(window, "home-current-node-3");
  EXPECT_EQ(opened, (std::vector<std::optional<int64_t>>{3}));
  testkit::ExpectAllNamed(window);

  // The first node carrying traffic replaces it.
  kivo::grpcservice::StatsResponse sample;
  auto* s = sample.add_stats();
  s->set_id("7");
  s->set_up(100);
  s->set_down(200);
  s->set_interval(1.0f);
  core.Push(sample);
  ASSERT_TRUE(PumpUntil([&] { return card.Form() == home::NodesCardForm::active; }));
  EXPECT_TRUE(ShowsLabel(window, "Active Nodes"));
  Gtk::Widget* header = testkit::Find(window, "home-node-open-7");
  EXPECT_NE(header, nullptr);
  testkit::ExpectAllNamed(window);
  // The same node's next figures change its card in place.
  s->set_up(3000);
  core.Push(sample);
  ASSERT_TRUE(PumpUntil([&] { return ShowsLabel(window, "3 KB"); }));
  EXPECT_EQ(testkit::Find(window, "home-node-open-7"), header);
  ScreenshotsAtWidths(window, "home-nodes-card");

  // A mode without the selector: no card at all; automatic selection without traffic: none.
  selector.Set(SelectorShown(false));
  EXPECT_EQ(card.Form(), home::NodesCardForm::none);
  EXPECT_FALSE(card.get_visible());
  core.Set(tm::QuarlStatus::disconnected);
  loop().RunUntilIdle();
  manual = false;
  selector.Set(SelectorShown(true));
  EXPECT_EQ(card.Form(), home::NodesCardForm::none);
  stats.dispose();
}

}  // namespace
}  // namespace corvane::cards
