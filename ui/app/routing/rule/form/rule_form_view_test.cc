// The rule form and the condition editor on a display, over a real database for the pickers.

#include "ui/app/routing/rule/form/rule_form_view.h"

#include "ui/app/routing/repo/db_helper.h"
#include "ui/common/snowflake_id.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

namespace corvane::rule_form {
namespace {

using route_rule::RouteRuleForm;
using route_rule::RuleConfig;

class RuleFormViewTest : public testkit::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    dir_ = std::make_unique<database::testing::TempDir>();
    db_ = std::make_shared<database::AppDatabase>(loop(), dir_->File("quarl_database.sqlite"));
    provider_ = std::make_unique<database_provider::DatabaseProvider>(loop(), db_);
    repo_ = std::make_unique<repo::DbHelper>(*provider_, ids_);
  }
  void TearDown() override {
    if (db_) {
      // The pickers' reads end before the database goes (jobs run in order on its thread).
      auto done = [](SQLite::Database&) {};
      (void)database::testing::Await(loop(), db_->Run(done));
      loop().RunUntilIdle();
    }
    DisplayTest::TearDown();
  }
  ConditionEditorDeps Deps() { return {loop(), testkit::En(), repo_.get()}; }
  RuleConfig Rule(const std::string& text) {
    RuleConfig r;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &r));
    return r;
  }
  void Pump() {
    loop().RunUntilIdle();
    testkit::PumpToIdle();
    loop().RunUntilIdle();
  }

  std::unique_ptr<database::testing::TempDir> dir_;
  std::shared_ptr<database::AppDatabase> db_;
  std::unique_ptr<database_provider::DatabaseProvider> provider_;
  common::SnowflakeId ids_{7};
  std::unique_ptr<repo::DbHelper> repo_;
};

TEST_F(RuleFormViewTest, DeletingACardKeepsTheOthersOpenPanels) {
  const RuleConfig rule = Rule(
      R"(rule_name: "r" outbound_tag: "direct" conditions { inbound_tags: "a" }
         conditions { src_cidrs: "10.0.0.0/8" })");
  RouteRuleForm form(loop(), &rule, {});
  Gtk::Window& window = Window(1280, 900);
  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  RuleFormView view(Deps(), form);
  scroll->add(view);
  window.add(*scroll);
  Show(window);
  testkit::Get<Gtk::Expander>(window, "rule-c2-panel-3").set_expanded(true);
  const route_rule::Condition* second = form.conditions()[1].get();
  testkit::Click(window, "rule-c1-delete");
  Pump();
  ASSERT_EQ(form.conditions().size(), 1u);
  ConditionEditorView* card = view.conditions().CardOf(second);
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(card->PanelOpen(3)) << "the renumbered card keeps its panel open";
  EXPECT_EQ(testkit::Find(window, "rule-c1-delete"), nullptr);
  EXPECT_FALSE(testkit::Get<Gtk::Button>(window, "rule-c2-delete").get_visible())
      << "one condition: no delete";
  EXPECT_EQ(view.conditions().size(), 1u);
}

TEST_F(RuleFormViewTest, SkipSniffShowsInBothPanelsAndColoursTheDomainHeader) {
  RouteRuleForm form(loop(), nullptr, {});
  Gtk::Window& window = Window(1280, 900);
  RuleFormView view(Deps(), form);
  window.add(view);
  Show(window);
  auto& sniff = testkit::Get<Gtk::CheckButton>(window, "rule-c1-sniff");
  auto& all_sniff = testkit::Get<Gtk::CheckButton>(window, "rule-c1-all-sniff");
  EXPECT_TRUE(sniff.get_active());
  EXPECT_TRUE(all_sniff.get_active());
  auto& domain = testkit::Get<Gtk::Expander>(window, "rule-c1-panel-1");
  EXPECT_FALSE(domain.get_style_context()->has_class("kivo-rule-section-on"));
  sniff.set_active(false);
  Pump();
  EXPECT_TRUE(form.conditions()[0]->skip_sniff());
  EXPECT_FALSE(all_sniff.get_active()) << "the any-set panel reads the same field";
  EXPECT_TRUE(domain.get_style_context()->has_class("kivo-rule-section-on"));
  EXPECT_EQ(view.conditions().CardOf(form.conditions()[0].get())->EnabledCount(), 1);
  all_sniff.set_active(true);
  Pump();
  EXPECT_FALSE(form.conditions()[0]->skip_sniff());
  EXPECT_TRUE(sniff.get_active());
}

TEST_F(RuleFormViewTest, ATypedSetNameIsCommittedOnSaveEvenWhenSaveIsRefused) {
  RouteRuleForm form(loop(), nullptr, {});
  Gtk::Window& window = Window(1280, 900);
  RuleFormView view(Deps(), form);
  window.add(view);
  Show(window);
  testkit::Type(window, "rule-c1-set-name-field", "streaming");
  testkit::Type(window, "rule-c1-app-field", "firefox");
  EXPECT_FALSE(form.formData(testkit::En()).has_value()) << "no name";
  Pump();
  EXPECT_EQ(form.conditions()[0]->all_tags_size(), 1);
  EXPECT_NE(testkit::Find(window, "rule-c1-all-set-0"), nullptr) << "it shows as a chip";
  ASSERT_EQ(form.conditions()[0]->app_ids_size(), 1);
  EXPECT_EQ(testkit::Get<Gtk::Entry>(window, "rule-c1-set-name-field").get_text(), "");
  testkit::Type(window, "rule-name", "r");
  form.chooseNode(route_rule::directHandler());
  std::optional<RuleConfig> saved = form.formData(testkit::En());
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->conditions_size(), 1);
  EXPECT_EQ(saved->conditions(0).all_tags(0), "streaming");
  EXPECT_EQ(saved->conditions(0).all_tags_size(), 1) << "committed once";
  EXPECT_EQ(saved->conditions(0).app_ids(0).value(), "firefox");
}

TEST_F(RuleFormViewTest, PanelsEditTheConditionAndTheWarningFollows) {
  RouteRuleForm form(loop(), nullptr, {});
  Gtk::Window& window = Window(1280, 900);
  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  RuleFormView view(Deps(), form);
  scroll->add(view);
  window.add(*scroll);
  Show(window);
  ConditionEditorView* card = view.conditions().CardOf(form.conditions()[0].get());
  EXPECT_EQ(card->EnabledCount(), 0);
  EXPECT_FALSE(card->WarningShown());
  testkit::Type(window, "rule-c1-ip-field", "10.0.0.1/24");
  testkit::Click(window, "rule-c1-ip-add");
  testkit::Type(window, "rule-c1-domain-collector-domain", "example.test");
  testkit::Click(window, "rule-c1-domain-collector-add");
  Pump();
  EXPECT_TRUE(card->WarningShown());
  EXPECT_EQ(form.conditions()[0]->dst_cidrs(0), "10.0.0.1/24");
  testkit::Type(window, "rule-c1-ip-field", "10.0.0.0/33");
  testkit::Click(window, "rule-c1-ip-add");
  EXPECT_EQ(testkit::Get<Gtk::Entry>(window, "rule-c1-ip-field").get_text(), "10.0.0.0/33")
      << "a refused CIDR stays for correction";
  testkit::Type(window, "rule-c1-dst-port-field", "443,1080-1090");
  testkit::Click(window, "rule-c1-dst-port-add");
  testkit::Type(window, "rule-c1-src-port-field", "90-80");
  testkit::Click(window, "rule-c1-src-port-add");
  Pump();
  EXPECT_EQ(form.conditions()[0]->dst_port_ranges_size(), 2);
  EXPECT_EQ(form.conditions()[0]->src_port_ranges_size(), 0);
  EXPECT_EQ(testkit::Get<Gtk::Entry>(window, "rule-c1-src-port-field").get_text(), "90-80");
  testkit::Get<Gtk::ToggleButton>(window, "rule-c1-ipv6").set_active(true);
  testkit::Get<Gtk::ToggleButton>(window, "rule-c1-tcp").set_active(true);
  testkit::Get<Gtk::ToggleButton>(window, "rule-c1-protocol-quic").set_active(true);
  Pump();
  EXPECT_EQ(card->EnabledCount(), 6);  // ip, domain, port, ipv6, network, protocol
  testkit::PressAt(*testkit::Find(window, "rule-c1-ip-cidr-0"), 1, -1, -1, /*double_click=*/true);
  Pump();
  EXPECT_EQ(form.conditions()[0]->dst_cidrs_size(), 0) << "a double tap deletes";
  EXPECT_FALSE(card->WarningShown());
  // Every panel open: the picture of a fully open editor, and no unnamed control.
  form.addCondition();
  Pump();
  for (int i = 0; i < ConditionEditorView::kPanels; ++i) {
    testkit::Get<Gtk::Expander>(window, "rule-c1-panel-" + std::to_string(i)).set_expanded(true);
  }
  form.fallbacks().add();
  view.show_all();
  Pump();
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "condition-editor", 1000);
}

}  // namespace
}  // namespace corvane::rule_form
