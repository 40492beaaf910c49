// The set pickers over a real database file, and the domain collector, on a display.

#include "ui/widgets/set_picker/set_picker_view.h"

#include "ui/common/snowflake_id.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

namespace corvane::set_picker {
namespace {

class SetPickerTest : public testkit::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    dir_ = std::make_unique<database::testing::TempDir>();
    db_ = std::make_shared<database::AppDatabase>(loop(), dir_->File("quarl_database.sqlite"));
    provider_ = std::make_unique<database_provider::DatabaseProvider>(loop(), db_);
    repo_ = std::make_unique<repo::DbHelper>(*provider_, ids_);
  }
  template <class A>
  auto Do(A awaitable) {
    return database::testing::Await(loop(), std::move(awaitable));
  }
  std::vector<std::string> Entries(Gtk::Menu& menu) {
    std::vector<std::string> out;
    for (Gtk::Widget* w : menu.get_children()) {
      auto* item = dynamic_cast<Gtk::MenuItem*>(w);
      if (item == nullptr) continue;
      out.push_back(item->get_label());
      if (Gtk::Menu* sub = item->get_submenu()) {
        for (Gtk::Widget* e : sub->get_children()) {
          if (auto* i = dynamic_cast<Gtk::MenuItem*>(e)) out.push_back("  " + i->get_label());
        }
      }
    }
    return out;
  }

  // An entry of a submenu (a pick in the open menu activates it the same way).
  Gtk::MenuItem& Entry(Gtk::Menu& menu, const std::string& name) {
    for (Gtk::Widget* w : menu.get_children()) {
      auto* item = dynamic_cast<Gtk::MenuItem*>(w);
      if (item == nullptr || item->get_submenu() == nullptr) continue;
      for (Gtk::Widget* e : item->get_submenu()->get_children()) {
        if (e->get_name() == name) return *dynamic_cast<Gtk::MenuItem*>(e);
      }
    }
    throw testkit::ControlError("no entry " + name);
  }

  std::unique_ptr<database::testing::TempDir> dir_;
  std::shared_ptr<database::AppDatabase> db_;
  std::unique_ptr<database_provider::DatabaseProvider> provider_;
  common::SnowflakeId ids_{6};
  std::unique_ptr<repo::DbHelper> repo_;
};

TEST_F(SetPickerTest, TheDomainPickerOffersLargeSetsWithTheirOppositesThenSmallSets) {
  if (IsSkipped()) return;
  for (auto [name, opposite] : {std::pair{"Streaming", "Not Streaming"}, std::pair{"Ads", ""}}) {
    kivo::geo::GreatDomainSetConfig g;
    g.set_name(name);
    g.set_opposite_name(opposite);
    ASSERT_TRUE(Do(repo_->addGreatDomainSet(g)).has_value());
  }
  database::AtomicDomainSet small{};
  small.name = "Mine";
  ASSERT_TRUE(Do(repo_->addAtomicDomainSet(small)).has_value());

  std::vector<std::string> picked;
  Gtk::Window& window = Window(600, 400);
  SetPicker picker(
      loop(), *repo_, SetKind::domain, testkit::En(),
      [&](const std::string& n) { picked.push_back(n); }, "domain-set-picker");
  EXPECT_TRUE(Entries(picker.menu()).empty()) << "nothing is offered before the reads end";
  window.add(picker);
  Show(window);
  ASSERT_TRUE(loop().RunUntil([&] {
    testkit::PumpToIdle();
    return picker.model().State().large && picker.model().State().small;
  }));
  testkit::PumpToIdle();
  EXPECT_EQ(Entries(picker.menu()),
            (std::vector<std::string>{"Large Domain Set", "  Streaming", "  Not Streaming", "  Ads",
                                      "Small Domain Set", "  Fallback", "  Mine"}));
  // The same name twice is handed over twice; the opposite name is a name like any other.
  Entry(picker.menu(), "domain-set-picker-large-1").activate();
  Entry(picker.menu(), "domain-set-picker-small-1").activate();
  Entry(picker.menu(), "domain-set-picker-small-1").activate();
  EXPECT_EQ(picked, (std::vector<std::string>{"Not Streaming", "Mine", "Mine"}));
  testkit::ExpectAllNamed(window);
}

TEST_F(SetPickerTest, TheIpPickerShowsAnEmptyKindAsAnEmptySubmenu) {
  if (IsSkipped()) return;
  database::AtomicIpSet small{};
  small.name = "Office";
  ASSERT_TRUE(Do(repo_->addAtomicIpSet(small)).has_value());
  Gtk::Window& window = Window(600, 400);
  SetPicker picker(
      loop(), *repo_, SetKind::ip, testkit::En(), [](const std::string&) {}, "ip-set-picker");
  window.add(picker);
  Show(window);
  ASSERT_TRUE(loop().RunUntil([&] {
    testkit::PumpToIdle();
    return picker.model().State().large && picker.model().State().small;
  }));
  testkit::PumpToIdle();
  EXPECT_EQ(Entries(picker.menu()),
            (std::vector<std::string>{"Large IP Set", "Small IP Set", "  Office"}));
  // Later sets are seen by a picker made later.
  kivo::geo::GreatIPSetConfig g;
  g.set_name("Late");
  ASSERT_TRUE(Do(repo_->addGreatIpSet(g)).has_value());
  loop().RunUntil([] { return false; }, std::chrono::milliseconds(50));
  testkit::PumpToIdle();
  EXPECT_EQ(Entries(picker.menu()).size(), 3u);
}

TEST_F(SetPickerTest, TheCollectorHandsOverWhatIsTypedAndKeepsTheType) {
  if (IsSkipped()) return;
  std::vector<kivo::common::geo::Domain> got;
  Gtk::Window& window = Window(600, 200);
  DomainCollector collector(testkit::En(),
                            [&](kivo::common::geo::Domain d) { got.push_back(std::move(d)); });
  window.add(collector);
  Show(window);
  testkit::Choose(window, "domain-collector-type", "2");
  testkit::Type(window, "domain-collector-domain", " example.com ");
  testkit::Click(window, "domain-collector-add");
  testkit::PumpToIdle();
  testkit::Click(window, "domain-collector-add");  // an empty field is handed over too
  testkit::PumpToIdle();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type(), kivo::common::geo::Domain::RootDomain);
  EXPECT_EQ(got[0].value(), " example.com ");
  EXPECT_EQ(got[1].type(), kivo::common::geo::Domain::RootDomain) << "the type stays";
  EXPECT_EQ(got[1].value(), "");
  EXPECT_EQ(testkit::Get<Gtk::Entry>(window, "domain-collector-domain").get_text(), "");
  EXPECT_EQ(testkit::Get<Gtk::ComboBoxText>(window, "domain-collector-type").get_active_text(),
            "Root Domain");
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "domain-collector");
}

}  // namespace
}  // namespace corvane::set_picker
