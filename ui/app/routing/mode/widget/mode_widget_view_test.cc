// The mode page on a display over a real database: the two add dialogs, the chooser on both sides
// of 600, read-only built-in modes and the editable rule list.

#include "ui/app/routing/mode/widget/mode_widget_view.h"

#include "ui/app/routing/repo/db_helper.h"
#include "ui/common/layout.h"
#include "ui/common/snowflake_id.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/data/default_data/app_database_default_data.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

namespace corvane::mode_widget {
namespace {

struct Events final : route_mode::ModeEvents {
  std::vector<std::string> calls;
  void modeChanged(const CustomRouteMode& m) override { calls.push_back("changed " + m.name); }
  void modeDeleted(const CustomRouteMode& m) override { calls.push_back("deleted " + m.name); }
};

class ModeWidgetViewTest : public testkit::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    dir_ = std::make_unique<database::testing::TempDir>();
    db_ = std::make_shared<database::AppDatabase>(loop(), dir_->File("quarl_database.sqlite"));
    provider_ = std::make_unique<database_provider::DatabaseProvider>(loop(), db_);
    repo_ = std::make_unique<repo::DbHelper>(*provider_, ids_);
    route_mode::ModeListDeps deps{
        *repo_,
        [this] { return std::make_shared<default_data::AppDatabaseDefaultData>(*db_); },
        events_,
        ids_,
        [] { return std::optional<std::string>(); },
        [] { return l10n::Language::en; },
        [] { return std::string("US"); },
        [this](std::string text) { snacks_.push_back(std::move(text)); }};
    list_ = std::make_unique<route_mode::ModeListCubit>(loop(), std::move(deps));
    list_->start();
  }
  void TearDown() override {
    if (list_) list_->Close();
    if (db_) {
      auto done = [](SQLite::Database&) {};
      (void)database::testing::Await(loop(), db_->Run(done));
      loop().RunUntilIdle();
    }
    DisplayTest::TearDown();
  }
  ModeWidgetDeps Deps(Gtk::Window& window) {
    ModeWidgetDeps d{loop(), testkit::En(), {}, repo_.get(), {}, {}, {}};
    d.place = [this, &window] {
      return widgets::EditorPlace{window, pages_, layout_, loop(), testkit::En()};
    };
    return d;
  }
  void WaitFor(std::function<bool()> pred) {
    for (int i = 0; i < 200 && !pred(); ++i) {
      loop().RunUntil(pred, std::chrono::milliseconds(20));
      testkit::PumpToIdle();
    }
    ASSERT_TRUE(pred());
    loop().RunUntilIdle();
    testkit::PumpToIdle();
  }
  void AddMode(const std::string& name, const std::string& rules) {
    CustomRouteMode m;
    m.id = *ids_.generate();
    m.name = name;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(rules, &m.routerConfig));
    auto r = database::testing::Await(loop(), repo_->addCustomRouteMode(m));
    ASSERT_TRUE(r.has_value());
  }

  std::unique_ptr<database::testing::TempDir> dir_;
  std::shared_ptr<database::AppDatabase> db_;
  std::unique_ptr<database_provider::DatabaseProvider> provider_;
  common::SnowflakeId ids_{8};
  std::unique_ptr<repo::DbHelper> repo_;
  Events events_;
  std::vector<std::string> snacks_;
  std::unique_ptr<route_mode::ModeListCubit> list_;
  common::MyLayout layout_;
  struct NoPages final : widgets::PageHost {
    void PushPage(Gtk::Widget&) override {}
    void PopPage(Gtk::Widget&) override {}
  } pages_;
};

TEST_F(ModeWidgetViewTest, ACustomModeFromATemplateOpensForEditing) {
  Gtk::Window& window = Window(1280, 720);
  ModeWidgetView view(*list_, Deps(window));
  window.add(view);
  Show(window);
  WaitFor([this] { return !list_->State().loading; });
  view.OpenCustom();
  testkit::PumpToIdle();
  Gtk::Widget& name = *testkit::Find("mode-name");
  testkit::ExpectAllNamed(*name.get_toplevel());
  testkit::Click("dialog-confirm");
  testkit::PumpToIdle();
  EXPECT_NE(testkit::Find("mode-name"), nullptr) << "an empty name: Confirm does nothing";
  testkit::Type(*name.get_toplevel(), "mode-name", "Mine");
  testkit::Choose(*name.get_toplevel(), "mode-copy-default", "proxyAll");
  testkit::Click("dialog-confirm");
  WaitFor([this] { return list_->State().modes.size() == 1; });
  const CustomRouteMode& mode = list_->State().modes[0];
  EXPECT_EQ(mode.name, "Mine");
  EXPECT_NE(testkit::Find(window, "mode-" + std::to_string(mode.id)), nullptr);
  EXPECT_NE(testkit::Find(window, "mode-add-rule"), nullptr) << "open for editing";
  ASSERT_GT(mode.routerConfig.rules_size(), 1);
  EXPECT_NE(testkit::Find(window, "rule-0-edit"), nullptr);
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "mode-list");

  // A second "Mine": the unique name refuses it in a snack.
  view.OpenCustom();
  testkit::PumpToIdle();
  testkit::Type(*testkit::Find("mode-name")->get_toplevel(), "mode-name", "Mine");
  testkit::Click("dialog-confirm");
  WaitFor([this] { return !snacks_.empty(); });
  EXPECT_EQ(list_->State().modes.size(), 1u);
}

TEST_F(ModeWidgetViewTest, ABuiltInModeIsReadOnly) {
  Gtk::Window& window = Window(1280, 720);
  ModeWidgetView view(*list_, Deps(window));
  window.add(view);
  Show(window);
  WaitFor([this] { return !list_->State().loading; });
  view.OpenDefaultModes();
  testkit::PumpToIdle();
  auto& confirm = testkit::Get<Gtk::Button>("dialog-confirm");
  EXPECT_FALSE(confirm.get_sensitive()) << "nothing chosen yet";
  testkit::ExpectAllNamed(*confirm.get_toplevel());
  testkit::Get<Gtk::RadioButton>("default-mode-proxyAll").set_active(true);
  EXPECT_TRUE(confirm.get_sensitive());
  testkit::Click("dialog-confirm");
  WaitFor([this] { return list_->State().modes.size() == 1; });
  EXPECT_EQ(list_->State().modes[0].name, "Proxy All");
  EXPECT_EQ(testkit::Find(window, "mode-add-rule"), nullptr);
  EXPECT_NE(testkit::Find(window, "rule-0"), nullptr);
  EXPECT_EQ(testkit::Find(window, "rule-0-edit"), nullptr);
  testkit::ExpectAllNamed(window);
}

TEST_F(ModeWidgetViewTest, RowsDeleteAndMoveAndKeepTheirOpenState) {
  AddMode("Mine", R"(rules { rule_name: "a" outbound_tag: "direct" }
                     rules { rule_name: "b" selector_tag: "代理" }
                     rules { rule_name: "c" })");
  Gtk::Window& window = Window(599, 720);
  ModeWidgetView view(*list_, Deps(window));
  window.add(view);
  Show(window);
  WaitFor([this] { return list_->State().modes.size() == 1; });
  EXPECT_TRUE(view.Compact());
  EXPECT_TRUE(testkit::Find(window, "mode-chooser")->is_visible());
  testkit::Get<Gtk::Expander>(window, "rule-0").set_expanded(true);
  testkit::Click(window, "rule-0-down");
  WaitFor([&] { return !events_.calls.empty(); });
  const auto& rules = view.editor()->row().routerConfig;
  EXPECT_EQ(rules.rules(0).rule_name(), "b");
  EXPECT_EQ(rules.rules(1).rule_name(), "a");
  EXPECT_TRUE(testkit::Get<Gtk::Expander>(window, "rule-1").get_expanded())
      << "the moved row keeps its open state";
  EXPECT_FALSE(testkit::Get<Gtk::Expander>(window, "rule-0").get_expanded());
  testkit::Click(window, "rule-1-delete");
  WaitFor([&] { return events_.calls.size() == 2; });
  auto stored = database::testing::Await(loop(), repo_->getAllCustomRouteModes());
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ((*stored)[0].routerConfig.rules_size(), 2);
  EXPECT_EQ((*stored)[0].routerConfig.rules(1).rule_name(), "c");
  testkit::ExpectAllNamed(window);
  testkit::Click(window, "mode-delete");
  WaitFor([this] { return events_.calls.back() == "deleted Mine"; });
  EXPECT_TRUE(list_->State().modes.empty());
}

// The rule summaries as the rows show them once opened, in each language, with a picture each.
TEST_F(ModeWidgetViewTest, SummariesInThreeLanguages) {
  AddMode("Mine", R"(rules { rule_name: "one" outbound_tag: "direct"
                       conditions { geo_domains { type: RootDomain value: "example.test" }
                                    dst_port_ranges { from: 443 to: 443 } }
                       fallbacks { selector_tag: "代理" } fallbacks { outbound_tag: "direct" } }
                     rules { rule_name: "two" outbound_tag: "77"
                       conditions { inbound_tags: "socks" } conditions { networks: UDP } })");
  WaitFor([this] { return list_->State().modes.size() == 1; });
  const struct {
    l10n::Language language;
    const char* name;
    std::string port_line, fallback_line;
  } cases[] = {
      {l10n::Language::en, "en", "Destination Port: 443", "Fallback:Proxy Direct"},
      {l10n::Language::ru, "ru", "Назначение Порт: 443", "Запасной вариант:Прокси Напрямую"},
      {l10n::Language::zh, "zh", "目标 端口: 443", "备用:代理 直连"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& l10n = l10n::AppLocalizations::Of(c.language);
    Gtk::Window& window = Window(800, 600);
    ModeWidgetDeps deps{loop(), l10n, {}, repo_.get(), {}, {}, {}};
    deps.node_names = [](const std::string&) { return std::string(); };  // node 77 is gone
    ModeWidgetView view(*list_, std::move(deps));
    window.add(view);
    Show(window);
    WaitFor([&] { return view.editor() != nullptr; });
    testkit::Get<Gtk::Expander>(window, "rule-0").set_expanded(true);
    testkit::Get<Gtk::Expander>(window, "rule-1").set_expanded(true);
    testkit::PumpToIdle();
    std::vector<std::string> texts;
    for (Gtk::Widget* w : testkit::Descendants(window)) {
      if (auto* label = dynamic_cast<Gtk::Label*>(w)) texts.push_back(label->get_text());
    }
    auto has = [&texts](const std::string& t) {
      return std::find(texts.begin(), texts.end(), t) != texts.end();
    };
    EXPECT_TRUE(has(c.port_line));
    EXPECT_TRUE(has(c.fallback_line));
    EXPECT_TRUE(has(l10n.Text(l10n::TextId::kRuleCondition) + " 2"));
    EXPECT_TRUE(has("")) << "the deleted node's chip has an empty label";
    testkit::Screenshot(window, std::string("summaries-") + c.name);
    window.remove();
  }
}

// The information in the kit's editor frame: a dialog from 600 on, a page below, its five
// paragraphs in order and only "Close".
TEST_F(ModeWidgetViewTest, TheInformationShowsItsFiveParagraphs) {
  const auto& l = testkit::En();
  const std::vector<std::string> paragraphs = {
      l.Text(l10n::TextId::kRuleInfoRules), l.Text(l10n::TextId::kRuleInfoDns),
      l.Text(l10n::TextId::kRuleInfoInternalDns), l.Text(l10n::TextId::kRuleInfoNodeSet),
      l.Text(l10n::TextId::kRuleInfoInboundDns)};
  for (int width : {1280, 599}) {
    SCOPED_TRACE(width);
    Gtk::Window& window = Window(width, 720);
    layout_.setFields(width, 720);
    ModeWidgetView view(*list_, Deps(window));
    window.add(view);
    Show(window);
    WaitFor([this] { return !list_->State().loading; });
    testkit::Click(window, "mode-info");
    WaitFor([] { return widgets::LastEditor() != nullptr; });
    widgets::AdaptiveFrame& frame = *widgets::LastEditor();
    EXPECT_EQ(frame.FullPage(), width < 600);
    std::vector<std::string> texts;
    for (Gtk::Widget* w : testkit::Descendants(frame.root())) {
      if (auto* label = dynamic_cast<Gtk::Label*>(w)) {
        if (std::find(paragraphs.begin(), paragraphs.end(), label->get_text()) !=
            paragraphs.end()) {
          texts.push_back(label->get_text());
        }
      }
    }
    EXPECT_EQ(texts, paragraphs);
    EXPECT_EQ(testkit::Find(frame.root(), "dialog-save"), nullptr) << "nothing to save";
    testkit::ExpectAllNamed(frame.root());
    testkit::Click(frame.root(), width < 600 ? "page-close" : "dialog-cancel");
    WaitFor([] { return widgets::LastEditor() == nullptr; });
    window.remove();
  }
}

// A long mode: rows exist only for the part scrolled to, the rest holds its place; an edit out of
// view makes no row, and a row made by scrolling moves with its buttons like any other.
TEST_F(ModeWidgetViewTest, RowsAreMadeOnlyAsTheyScrollIntoView) {
  constexpr int kRules = 300;
  std::string rules;
  for (int i = 0; i < kRules; ++i) {
    rules += "rules { rule_name: \"r" + std::to_string(i) + "\" outbound_tag: \"direct\" }\n";
  }
  AddMode("Long", rules);
  Gtk::Window& window = Window(1280, 720);
  ModeWidgetView view(*list_, Deps(window));
  window.add(view);
  Show(window);
  WaitFor([&] { return view.editor() != nullptr; });
  const size_t made = view.RowsMade();
  EXPECT_GE(made, ModeWidgetView::kRowsAtFirst);
  EXPECT_LT(made, static_cast<size_t>(kRules) / 2) << "only about a page of rows";
  EXPECT_NE(testkit::Find(window, "rule-0"), nullptr);
  EXPECT_EQ(testkit::Find(window, "rule-" + std::to_string(kRules - 1)), nullptr);

  kivo::router::RuleConfig edited = view.editor()->row().routerConfig.rules(200);
  edited.set_rule_name("edited");
  view.editor()->rules().replace(200, edited);
  view.BuildRules();
  WaitFor([&] { return events_.calls.size() == 1; });
  EXPECT_EQ(view.RowsMade(), made) << "an edit out of view makes no row";

  Gtk::ScrolledWindow* scroll = nullptr;
  for (Gtk::Widget* w = testkit::Find(window, "rule-0"); w != nullptr && scroll == nullptr;
       w = w->get_parent()) {
    scroll = dynamic_cast<Gtk::ScrolledWindow*>(w);
  }
  ASSERT_NE(scroll, nullptr);
  const std::string last = "rule-" + std::to_string(kRules - 1);
  const double first_length = scroll->get_vadjustment()->get_upper();
  for (int i = 0; i < 100 && testkit::Find(window, last) == nullptr; ++i) {
    auto adj = scroll->get_vadjustment();
    adj->set_value(adj->get_upper() - adj->get_page_size());
    loop().RunUntilIdle();
    testkit::PumpToIdle();
  }
  ASSERT_NE(testkit::Find(window, last), nullptr) << "scrolled to the end, the last row is made";
  EXPECT_EQ(view.RowsMade(), static_cast<size_t>(kRules));
  EXPECT_NEAR(scroll->get_vadjustment()->get_upper(), first_length, first_length * 0.25)
      << "the held space stood for the rows to come";
  testkit::Get<Gtk::Expander>(window, last).set_expanded(true);
  testkit::Click(window, last + "-up");
  WaitFor([&] { return events_.calls.size() == 2; });
  EXPECT_EQ(view.editor()->row().routerConfig.rules(kRules - 2).rule_name(),
            "r" + std::to_string(kRules - 1));
  EXPECT_TRUE(
      testkit::Get<Gtk::Expander>(window, "rule-" + std::to_string(kRules - 2)).get_expanded())
      << "the moved row keeps its open state";
}

}  // namespace
}  // namespace corvane::mode_widget
