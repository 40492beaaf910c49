// The set pickers over a real database file, and the domain collector, on a display.

#include "ui/widgets/set_picker/set_picker_view.h"

#include "ui/common/snowflake_id.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/chips.h"

#include <gtest/gtest.h>

namespace corvane::set_picker {
namespace {

// Gives each test a database file in a temporary directory and a repository over it, on the test's
// loop. The members are declared in the order they build on each other, so they are destroyed in
// reverse: the repository first, the directory last.
class SetPickerTest : public testkit::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    // The base may skip the test; then nothing is opened and `db_` stays null, which `TearDown`
    // checks.
    if (IsSkipped()) return;
    dir_ = std::make_unique<database::testing::TempDir>();
    db_ = std::make_shared<database::AppDatabase>(loop(), dir_->File("quarl_database.sqlite"));
    provider_ = std::make_unique<database_provider::DatabaseProvider>(loop(), db_);
    repo_ = std::make_unique<repo::DbHelper>(*provider_, ids_);
  }
  void TearDown() override {
    if (db_) {
      // A picker's read may still be queued on the database thread when a test ends; it resumes
      // here, while the loop it resumes on is still there (jobs run in order on that thread).
      auto done = [](SQLite::Database&) {};
      (void)database::testing::Await(loop(), db_->Run(done));
      // Runs what the finished reads left on the loop, before the base is torn down.
      loop().RunUntilIdle();
    }
    DisplayTest::TearDown();
  }
  template <class A>
  auto Do(A awaitable) {
    // Drives the loop until the awaitable is done and returns its result, so a test can write to
    // the database in plain sequence.
    return database::testing::Await(loop(), std::move(awaitable));
  }
  // Flattens the menu to one list: each item's label, then the labels of its submenu indented by
  // two spaces. An empty submenu shows as a title with nothing indented after it.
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
      // Only entries inside submenus are searched, so the name of a top item such as
      // "domain-set-picker-large" is not found.
      if (item == nullptr || item->get_submenu() == nullptr) continue;
      for (Gtk::Widget* e : item->get_submenu()->get_children()) {
        if (e->get_name() == name) return *dynamic_cast<Gtk::MenuItem*>(e);
      }
    }
    // The function returns a reference and has no null to give, so a missing name throws, with the
    // name in the message.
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
  // One set with an opposite name and one without: the first must give two entries, the second
  // one.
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
  // The two reads end in no fixed order, so the wait is for both lists to be set, not for a number
  // of emits.
  ASSERT_TRUE(loop().RunUntil([&] {
    testkit::PumpToIdle();
    return picker.model().State().large && picker.model().State().small;
  }));
  testkit::PumpToIdle();
  // "Fallback" is expected although this test never adds it: a fresh database already holds that
  // domain set. It comes first, so "Mine" has index 1 among the small sets.
  EXPECT_EQ(Entries(picker.menu()),
            (std::vector<std::string>{"Large Domain Set", "  Streaming", "  Not Streaming", "  Ads",
                                      "Small Domain Set", "  Fallback", "  Mine"}));
  // The same name twice is handed over twice; the opposite name is a name like any other.
  Entry(picker.menu(), "domain-set-picker-large-1").activate();
  Entry(picker.menu(), "domain-set-picker-small-1").activate();
  Entry(picker.menu(), "domain-set-picker-small-1").activate();
  // Also shows that the picker keeps no record of what was picked and drops no repeats.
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
    // No large IP set was added, so this waits for `large` to be set to an empty list, which is
    // not the same as unread.
    return picker.model().State().large && picker.model().State().small;
  }));
  testkit::PumpToIdle();
  EXPECT_EQ(Entries(picker.menu()),
            (std::vector<std::string>{"Large IP Set", "Small IP Set", "  Office"}));
  // Later sets are seen by a picker made later.
  kivo::geo::GreatIPSetConfig g;
  g.set_name("Late");
  ASSERT_TRUE(Do(repo_->addGreatIpSet(g)).has_value());
  // The condition is never true, so the loop runs for the whole 50 ms, which gives a delivery for
  // the new set time to arrive if the picker still followed the stream.
  loop().RunUntil([] { return false; }, std::chrono::milliseconds(50));
  testkit::PumpToIdle();
  // Two titles and "Office" make three; had "Late" been followed there would be four.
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
  // "2" is the id of the root domain type in the collector's drop-down, checked below as
  // `RootDomain`.
  testkit::Choose(window, "domain-collector-type", "2");
  testkit::Type(window, "domain-collector-domain", " example.com ");
  testkit::Click(window, "domain-collector-add");
  testkit::PumpToIdle();
  testkit::Click(window, "domain-collector-add");  // an empty field is handed over too
  testkit::PumpToIdle();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type(), kivo::common::geo::Domain::RootDomain);
  // The spaces around the text must survive: the collector does not trim.
  EXPECT_EQ(got[0].value(), " example.com ");
  EXPECT_EQ(got[1].type(), kivo::common::geo::Domain::RootDomain) << "the type stays";
  EXPECT_EQ(got[1].value(), "");
  // The field is empty after the adds while the drop-down keeps its choice, so several domains of
  // one type can be entered in a row.
  EXPECT_EQ(testkit::Get<Gtk::Entry>(window, "domain-collector-domain").get_text(), "");
  EXPECT_EQ(testkit::Get<Gtk::ComboBoxText>(window, "domain-collector-type").get_active_text(),
            "Root Domain");
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "domain-collector");
}

// The texts a flow box shows, in order: a header's text, a chip's label.
std::vector<std::string> Shown(Gtk::FlowBox& wrap) {
  std::vector<std::string> out;
  for (Gtk::Widget* child : wrap.get_children()) {
    // The panel wraps its headers and chips in a flow box child, so the widget of interest is one
    // level further down.
    Gtk::Widget* w = dynamic_cast<Gtk::FlowBoxChild*>(child)->get_child();
    if (auto* chip = dynamic_cast<widgets::WrapChip*>(w)) {
      out.push_back(chip->Text());
    } else if (auto* label = dynamic_cast<Gtk::Label*>(w)) {
      // The brackets keep a header apart from a chip with the same text.
      out.push_back("[" + label->get_text() + "]");
    }
  }
  return out;
}

// Finds the flow box from a chip in it: the chip's parent is its flow box child, and that one's
// parent is the box. At least one chip must therefore be shown, as the headers have no name to
// look up.
Gtk::FlowBox& Wrap(Gtk::Widget& root, const std::string& chip) {
  return *dynamic_cast<Gtk::FlowBox*>(testkit::Get(root, chip).get_parent()->get_parent());
}

// One panel edits the domain condition of both a routing rule and a DNS rule: the domains by
// group in the fixed order whatever the stored order, equal entries as separate chips of which a
// removal takes the first, the removal only on the next turn, one call per edit.
TEST_F(SetPickerTest, TheDomainPanelGroupsByMatchTypeAndEditsTheListsInPlace) {
  if (IsSkipped()) return;
  using D = kivo::common::geo::Domain;
  google::protobuf::RepeatedPtrField<D> domains;
  google::protobuf::RepeatedPtrField<std::string> sets;
  auto add = [&](D::Type type, const std::string& value) {
    D* d = domains.Add();
    d->set_type(type);
    d->set_value(value);
  };
  // The stored order differs from the shown order on purpose, and "a.test" is stored twice, at 1
  // and 3, to tell which of two equal entries a removal takes.
  add(D::Regex, "^ads\\.");
  add(D::Full, "a.test");
  add(D::Plain, "shop");
  add(D::Full, "a.test");
  add(D::RootDomain, "b.test");
  *sets.Add() = "cn";
  *sets.Add() = "ads";
  *sets.Add() = "cn";
  // Counts calls of `changed`. The first edit below must bring it to 1, so drawing the panel for
  // the first time must not count.
  int changes = 0;
  Gtk::Window& window = Window(600, 400);
  DomainPanel panel(loop(), repo_.get(), testkit::En(), domains, sets, "c1", [&] { ++changes; });
  window.add(panel);
  Show(window);
  using Strings = std::vector<std::string>;
  // `Wrap` starts from chip 0, which is "shop": the first chip of the first group, though stored
  // third.
  EXPECT_EQ(Shown(Wrap(window, "c1-domain-0")),
            (Strings{"[Keyword]", "shop", "[Root Domain]", "b.test", "[Exact]", "a.test", "a.test",
                     "[Regular Expression]", "^ads\\."}));
  EXPECT_EQ(Shown(Wrap(window, "c1-domain-set-0")), (Strings{"cn", "ads", "cn"}));
  EXPECT_NE(testkit::Find(window, "c1-domain-set-add"), nullptr);
  testkit::ExpectAllNamed(window);

  // The second "a.test" chip (shown fourth) removes the first equal entry, on the next turn.
  testkit::PressAt(testkit::Get(window, "c1-domain-3"), 1, -1, -1, true);
  EXPECT_EQ(domains.size(), 5) << "not while the chip's handler runs";
  // Runs the removal that the chip posted; up to here the list is untouched.
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  ASSERT_EQ(domains.size(), 4);
  // The list was "^ads\\.", "a.test", "shop", "a.test", "b.test". With index 1 gone, "shop" moves
  // to 1 and the other "a.test" to 2. Had the second one been removed, "a.test" would still be at
  // 1.
  EXPECT_EQ(domains.Get(0).value(), "^ads\\.");
  EXPECT_EQ(domains.Get(1).value(), "shop");
  EXPECT_EQ(domains.Get(2).value(), "a.test");
  EXPECT_EQ(changes, 1);

  // This chip is the second "cn", yet the first one goes: "ads", "cn" is left, where removing the
  // pressed one would leave "cn", "ads".
  testkit::PressAt(testkit::Get(window, "c1-domain-set-2"), 1, -1, -1, true);
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  EXPECT_EQ(Strings(sets.begin(), sets.end()), (Strings{"ads", "cn"}));
  EXPECT_EQ(Shown(Wrap(window, "c1-domain-set-0")), (Strings{"ads", "cn"}));
  EXPECT_EQ(changes, 2);

  // "3" is the id of the exact match type, checked below as `Full`.
  testkit::Choose(window, "c1-domain-collector-type", "3");
  testkit::Type(window, "c1-domain-collector-domain", "c.test");
  testkit::Click(window, "c1-domain-collector-add");
  // Unlike a removal, an addition is made inside the click's handler, so the loop needs no turn of
  // its own here.
  testkit::PumpToIdle();
  ASSERT_EQ(domains.size(), 5);
  EXPECT_EQ(domains.Get(4).type(), D::Full);
  // "c.test" is stored last, at 4, but shown at the end of its group, ahead of the regular
  // expression stored at 0.
  EXPECT_EQ(Shown(Wrap(window, "c1-domain-0")),
            (Strings{"[Keyword]", "shop", "[Root Domain]", "b.test", "[Exact]", "a.test", "c.test",
                     "[Regular Expression]", "^ads\\."}));
  // Two removals and one addition, each reported once.
  EXPECT_EQ(changes, 3);
  ScreenshotsAtWidths(window, "domain-panel");
}

TEST_F(SetPickerTest, TheDomainPanelLeavesThePickerOutWithoutADatabase) {
  if (IsSkipped()) return;
  google::protobuf::RepeatedPtrField<kivo::common::geo::Domain> domains;
  google::protobuf::RepeatedPtrField<std::string> sets;
  Gtk::Window& window = Window(600, 300);
  // A null database leaves out just the set picker; the collector needs none and must still be
  // there.
  DomainPanel panel(loop(), nullptr, testkit::En(), domains, sets, "c1", [] {});
  window.add(panel);
  Show(window);
  EXPECT_EQ(testkit::Find(window, "c1-domain-set-add"), nullptr);
  EXPECT_NE(testkit::Find(window, "c1-domain-collector-add"), nullptr);
  testkit::ExpectAllNamed(window);
}

}  // namespace
}  // namespace corvane::set_picker
