// The recommended-nodes card on a display over a real database file: the segments switch the
// list, the entry's figures press tests the node through the holder, the switch appears only in
// manual selection, and a narrow window shows three entries.

#include "ui/app/home/cards/nodes_helper_view.h"

#include "kivo/proxy/socks/socks.pb.h"

#include "ui/common/snowflake_id.h"
#include "ui/data/database/app_database.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/completion.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane::cards {
namespace {

using database::OutboundHandler;
using database::testing::Await;

class NodesHelperViewTest : public testkit::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    db_ = std::make_shared<database::AppDatabase>(loop(), dir_.File("db.sqlite"));
    provider_ = std::make_unique<database_provider::DatabaseProvider>(loop(), db_);
    repo_ = std::make_unique<outbound_repo::OutboundRepo>(*provider_, ids_);
    store_ = pref_helper::PreferenceStore::InMemory();
    prefs_ = std::make_unique<pref_helper::PrefHelperExtension>(*store_);
  }
  // The cards are gone by now; every database job they started comes back to the loop before the
  // database and the repository go, so that none posts into freed objects.
  void TearDown() override {
    if (db_) {
      for (auto& g : gates) {
        if (!g.IsCompleted()) g.Complete(false);
      }
      auto marker = [](SQLite::Database&) {};
      (void)Await(loop(), db_->Run(marker));
      loop().RunUntilIdle();
    }
    DisplayTest::TearDown();
  }

  // id, ok, ping, speed; a SOCKS node named "node-<id>".
  void Node(int64_t id, int64_t ok, int64_t ping, double speed) {
    kivo::outbound::HandlerConfig config;
    config.mutable_outbound()->set_tag("node-" + std::to_string(id));
    config.mutable_outbound()->set_address("127.0.0.1");
    config.mutable_outbound()->set_port(1080);
    config.mutable_outbound()->mutable_protocol()->PackFrom(
        kivo::proxy::socks::SocksClientConfig());
    const std::string blob = config.SerializeAsString();
    const std::string sql = fmt::format(
        "INSERT INTO outbound_handlers (id, selected, country_code, sni, server_ip, config, ok, "
        "ping, speed) VALUES ({}, 0, 'de', '', '', ?, {}, {}, {})",
        id, ok, ping, speed);
    auto run = [sql, blob](SQLite::Database& c) {
      SQLite::Statement insert(c, sql);
      insert.bind(1, blob.data(), static_cast<int>(blob.size()));
      insert.exec();
    };
    ASSERT_TRUE(Await(loop(), db_->Run(run)).has_value());
  }

  std::unique_ptr<NodesHelperView> Make(bool manual) {
    home::NodesHelperPorts ports{*repo_, *prefs_, nullptr, nullptr, nullptr};
    ports.test = [this](OutboundHandler node) { return TestNode(std::move(node)); };
    ports.switchHandler = [this](OutboundHandler node, bool on) {
      return SwitchNode(std::move(node), on);
    };
    ports.listenInUse = [this](auto slot) { return in_use_.connect(std::move(slot)); };
    return std::make_unique<NodesHelperView>(NodesHelperViewDeps{
        loop(), std::move(ports), testkit::En(), layout_, [manual] { return manual; }});
  }
  runtime::Task<home::NodeFigures> TestNode(OutboundHandler node) {
    tested.push_back(node.id);
    runtime::Completion<bool> gate(loop());
    gates.push_back(gate);
    co_await gate.Wait();
    co_return home::NodeFigures{1, 33, 4.5};
  }
  runtime::Task<void> SwitchNode(OutboundHandler node, bool on) {
    switched.push_back(fmt::format("{} {}", node.id, on));
    co_return;
  }

  // The node ids of the entries on screen, top to bottom, read from their test controls.
  static std::vector<int64_t> Entries(Gtk::Widget& root) {
    std::vector<int64_t> out;
    const std::string prefix = "nodes-helper-test-";
    for (Gtk::Widget* w : testkit::Descendants(root)) {
      const std::string name = w->get_name();
      if (w->get_mapped() && name.rfind(prefix, 0) == 0) {
        out.push_back(std::stoll(name.substr(prefix.size())));
      }
    }
    return out;
  }
  // Pumps the database's answers and the display until the card shows `want`.
  void ExpectEntries(Gtk::Widget& root, const std::vector<int64_t>& want) {
    for (int i = 0; i < 200 && Entries(root) != want; ++i) {
      auto noop = [](SQLite::Database&) {};
      (void)Await(loop(), db_->Run(noop));
      loop().RunUntilIdle();
      testkit::PumpToIdle();
    }
    EXPECT_EQ(Entries(root), want);
  }
  // The whole row of the entry of node `id` (the tap target around its test control).
  static Gtk::Widget& EntryRow(Gtk::Widget& root, int64_t id) {
    Gtk::Widget& test = testkit::Get<Gtk::Button>(root, "nodes-helper-test-" + std::to_string(id));
    return *test.get_parent()->get_parent();
  }
  static bool HasLabel(Gtk::Widget& root, const std::string& text) {
    for (Gtk::Widget* w : testkit::Descendants(root)) {
      auto* label = dynamic_cast<Gtk::Label*>(w);
      if (label != nullptr && label->get_mapped() && label->get_text() == text) return true;
    }
    return false;
  }

  database::testing::TempDir dir_;
  std::shared_ptr<database::AppDatabase> db_;
  std::unique_ptr<database_provider::DatabaseProvider> provider_;
  common::SnowflakeId ids_{1};
  std::unique_ptr<outbound_repo::OutboundRepo> repo_;
  std::unique_ptr<pref_helper::PreferenceStore> store_;
  std::unique_ptr<pref_helper::PrefHelperExtension> prefs_;
  common::MyLayout layout_;
  sigc::signal<void(const kivo::grpcservice::HandlerBeingUsed&)> in_use_;
  std::vector<int64_t> tested;
  std::vector<runtime::Completion<bool>> gates;
  std::vector<std::string> switched;
};

TEST_F(NodesHelperViewTest, SegmentsSwitchTheListAndAreStored) {
  if (IsSkipped()) return;
  // Untested nodes count as usable for speed but have no latency; failed ones are in neither.
  Node(1, 1, 120, 2.0);
  Node(2, 1, 40, 9.5);
  Node(3, 0, 0, 0);
  Node(4, -1, 10, 50);
  Node(5, 1, 80, 5.0);
  prefs_->addRecentlyUsedNodeId(3);
  prefs_->addRecentlyUsedNodeId(1);
  layout_.setFields(1280, 720);
  Gtk::Window& window = Window(1280, 720);
  auto view = Make(false);
  window.add(*view);
  Show(window);
  ExpectEntries(window, {2, 5, 1, 3});
  EXPECT_TRUE(HasLabel(window, "9.5 Mbps"));
  EXPECT_TRUE(HasLabel(window, "40ms"));
  EXPECT_TRUE(HasLabel(window, "--"));
  EXPECT_TRUE(HasLabel(window, "node-2"));

  struct Case {
    const char* segment;
    pref_helper::NodesHelperSegment stored;
    std::vector<int64_t> entries;
  };
  const std::vector<Case> cases = {
      {"nodes-helper-latency", pref_helper::NodesHelperSegment::lowestLatency, {2, 5, 1}},
      {"nodes-helper-recent", pref_helper::NodesHelperSegment::recent, {1, 3}},
      {"nodes-helper-speed", pref_helper::NodesHelperSegment::fastest, {2, 5, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segment);
    testkit::Click(window, c.segment);
    ExpectEntries(window, c.entries);
    EXPECT_EQ(prefs_->nodesHelperSegment(), c.stored);
    EXPECT_TRUE(testkit::Get<Gtk::ToggleButton>(window, c.segment).get_active());
  }
  // Automatic selection: no switch, and a tap on the row switches nothing.
  EXPECT_EQ(testkit::Find(window, "nodes-helper-switch-2"), nullptr);
  testkit::PressAt(EntryRow(window, 2), 1);
  loop().RunUntilIdle();
  EXPECT_TRUE(switched.empty());
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "nodes-helper");
}

TEST_F(NodesHelperViewTest, ThePressTestsTheNodeOnceAndShowsTheResultInRecent) {
  if (IsSkipped()) return;
  Node(7, 0, 0, 0);
  Node(8, 1, 60, 3.0);
  prefs_->addRecentlyUsedNodeId(8);
  prefs_->addRecentlyUsedNodeId(7);
  prefs_->setNodesHelperSegment(pref_helper::NodesHelperSegment::recent);
  layout_.setFields(800, 600);
  Gtk::Window& window = Window(800, 600);
  auto view = Make(false);
  window.add(*view);
  Show(window);
  ExpectEntries(window, {7, 8});

  testkit::Click(window, "nodes-helper-test-7");
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  EXPECT_EQ(tested, std::vector<int64_t>{7});
  // While the test runs the press area shows progress and takes no second press.
  auto& running = testkit::Get<Gtk::Button>(window, "nodes-helper-test-7");
  EXPECT_FALSE(running.get_sensitive());
  running.clicked();
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  EXPECT_EQ(tested, std::vector<int64_t>{7});

  ASSERT_EQ(gates.size(), 1u);
  gates[0].Complete(true);
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  EXPECT_TRUE(testkit::Get<Gtk::Button>(window, "nodes-helper-test-7").get_sensitive());
  EXPECT_TRUE(HasLabel(window, "4.5 Mbps"));
  EXPECT_TRUE(HasLabel(window, "33ms"));
  testkit::ExpectAllNamed(window);
}

TEST_F(NodesHelperViewTest, ManualSelectionShowsSwitchesAndNarrowWindowsThreeEntries) {
  if (IsSkipped()) return;
  for (int64_t id = 1; id <= 5; ++id) Node(id, 1, 10 * id, 10.0 - id);
  struct Case {
    std::optional<double> width;
    std::vector<int64_t> entries;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {1, 2, 3}},
      {599, {1, 2, 3}},
      {600, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width ? *c.width : -1);
    layout_ = common::MyLayout();
    if (c.width) layout_.setFields(*c.width, 600);
    Gtk::Window& window = Window(c.width ? static_cast<int>(*c.width) : 599, 600);
    auto view = Make(true);
    window.add(*view);
    Show(window);
    ExpectEntries(window, c.entries);
    testkit::ExpectAllNamed(window);
    window.remove();
  }

  layout_.setFields(1280, 720);
  Gtk::Window& window = Window(1280, 720);
  auto view = Make(true);
  window.add(*view);
  Show(window);
  ExpectEntries(window, {1, 2, 3, 4, 5});
  testkit::Get<Gtk::Switch>(window, "nodes-helper-switch-2").set_active(true);
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  EXPECT_EQ(switched, std::vector<std::string>{"2 true"});
  // Switching from the speed list makes the node the most recent one.
  EXPECT_EQ(prefs_->recentlyUsedNodeIds(), std::vector<int64_t>{2});
  // In manual selection a tap on the row turns the node on.
  testkit::PressAt(EntryRow(window, 4), 1);
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  EXPECT_EQ(switched, (std::vector<std::string>{"2 true", "4 true"}));
}

TEST(NodesHelperFiguresTest, NoMeasurementShowsDashes) {
  struct Case {
    double speed;
    int64_t ping;
    const char* speed_text;
    const char* ping_text;
  };
  const Case cases[] = {
      {0, 0, "--", "--"},
      {-1, -1, "--", "--"},
      {0.04, 1, "0.0 Mbps", "1ms"},
      {12.345, 250, "12.3 Mbps", "250ms"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SpeedText(c.speed), c.speed_text);
    EXPECT_EQ(LatencyText(c.ping), c.ping_text);
  }
}

TEST_F(NodesHelperViewTest, TheCardFitsHalfOfTheNarrowestWideWindow) {
  if (IsSkipped()) return;
  // From 600 the standard page gives the card half of what the rail leaves: (600 - 88 - 2 * 10 -
  // 10) / 2 = 241. Nothing in it may ask for more, with switches and wide figures shown.
  for (int64_t id = 1; id <= 5; ++id) Node(id, 1, 1000 + id, id == 1 ? 1137.9 : 123.4);
  layout_.setFields(600, 720);
  Gtk::Window& window = Window(600, 720);
  Gtk::Box half(Gtk::ORIENTATION_HORIZONTAL, 10);
  half.set_homogeneous(true);
  auto view = Make(true);
  Gtk::Box other;
  half.pack_start(*view, true, true);
  half.pack_start(other, true, true);
  half.set_border_width(10);
  window.add(half);
  Show(window);
  ExpectEntries(window, {1, 2, 3, 4, 5});
  int minimum = 0, natural = 0;
  view->get_preferred_width(minimum, natural);
  EXPECT_LE(minimum, 241);
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "nodes-helper-half");
}

}  // namespace
}  // namespace corvane::cards
