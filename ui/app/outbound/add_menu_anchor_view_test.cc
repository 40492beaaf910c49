// The add menu on a display: its three looks, the entries in order, the clipboard and file entries
// driving a real importer over fakes, and the placeholders.

#include "ui/app/outbound/add_menu_anchor_view.h"

#include "ui/app/outbound/import/import_testing.h"
#include "ui/data/database/testing.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/fake_ports.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

#include <fstream>

namespace corvane::outbound {
namespace {

class AddMenuAnchorTest : public testkit::DisplayTest {
 protected:
  void SetUp() override {
    testkit::DisplayTest::SetUp();
    if (IsSkipped()) return;
    db_ = std::make_shared<database::AppDatabase>(loop(), dir_.File("db.sqlite"));
    provider_.emplace(loop(), db_);
    repo_.emplace(*provider_, ids_);
    importer_.emplace(node_import::NodeImporterDeps{loop(), *repo_, api_, ports_.clipboard,
                                                    ports_.files, ui_, targets_, testkit::En()});
  }
  void TearDown() override {
    importer_.reset();
    repo_.reset();
    provider_.reset();
    db_.reset();
    testkit::DisplayTest::TearDown();
  }
  // Lets the importer's database reads and the loop's posts run.
  void Settle() {
    for (int i = 0; i < 8; ++i) {
      auto noop = [](SQLite::Database&) {};
      (void)database::testing::Await(loop(), db_->Run(noop));
      testkit::PumpToIdle();
    }
  }
  // Opens the menu as a click on the button would and chooses `entry`.
  void Choose(Gtk::Window& window, const std::string& entry) {
    auto& button = testkit::Get<Gtk::MenuButton>(window, "node-add");
    auto open = [&] {
      Gtk::Widget* item = testkit::Find(entry);
      return button.get_active() && item != nullptr && item->is_visible();
    };
    // GTK gives up a popup whose pointer grab a busy display refuses, and leaves the button
    // pressed; a person clicks again, and so does the test, a bounded number of times.
    for (int attempt = 0; attempt < 5 && !open(); ++attempt) {
      if (button.get_active()) {
        button.set_active(false);
        testkit::PumpToIdle();
      }
      testkit::Click(button);
      testkit::PumpToIdle();
    }
    testkit::Click(entry);
  }

  database::testing::TempDir dir_;
  std::shared_ptr<database::AppDatabase> db_;
  std::optional<database_provider::DatabaseProvider> provider_;
  common::SnowflakeId ids_{1};
  std::optional<outbound_repo::OutboundRepo> repo_;
  node_import::testing::DecodingApi api_;
  testkit::FakePorts ports_;
  node_import::testing::RecordingUi ui_;
  node_import::testing::RecordingTargets targets_;
  std::optional<node_import::NodeImporter> importer_;
};

TEST_F(AddMenuAnchorTest, EntriesInOrderAndTheirRequests) {
  if (IsSkipped()) return;
  Gtk::Window& window = Window(600, 400);
  Gtk::Box box(Gtk::ORIENTATION_HORIZONTAL, 8);
  int manual = 0;
  AddMenuAnchor anchor(*importer_, testkit::En(), {}, {.inputManually = [&] { ++manual; }});
  box.pack_start(anchor, Gtk::PACK_SHRINK);
  window.add(box);
  Show(window);

  std::vector<std::string> names, texts;
  for (Gtk::Widget* item : anchor.get_popup()->get_children()) {
    names.push_back(item->get_name());
    std::string text;
    for (Gtk::Widget* w : testkit::Descendants(*item)) {
      if (auto* label = dynamic_cast<Gtk::Label*>(w)) text = label->get_text();
    }
    texts.push_back(text);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"node-add-clipboard", "node-add-realm-device",
                                             "node-add-manually", "node-add-file"}));
  EXPECT_EQ(texts, (std::vector<std::string>{"Clipboard", "Realm device", "Input Manually",
                                             "Select From File"}));

  // The button opens the menu when closed and closes it when open.
  testkit::Click(window, "node-add");
  EXPECT_TRUE(anchor.get_active());
  EXPECT_TRUE(anchor.get_popup()->get_visible());
  testkit::Click(window, "node-add");
  EXPECT_FALSE(anchor.get_active());

  ports_.clipboard.text = "vless://u@127.0.0.1:443#pasted";
  Choose(window, "node-add-clipboard");
  Settle();
  EXPECT_EQ(api_.decoded, (std::vector<std::string>{"vless://u@127.0.0.1:443#pasted"}));
  ASSERT_EQ(targets_.handlers.size(), 1u);
  EXPECT_EQ(targets_.handlers[0].second, "default");

  std::string path = dir_.File("links.txt");
  std::ofstream(path) << "vless://u@127.0.0.1:443#a\nvless://u@127.0.0.1:444#b\n";
  ports_.files.answer = path;
  Choose(window, "node-add-file");
  Settle();
  ASSERT_EQ(targets_.handlers.size(), 2u);
  EXPECT_EQ(targets_.handlers[1].first.size(), 2u);
  EXPECT_EQ(ui_.snacks.back().message, "Successfully got 2 nodes, 0 nodes failed");

  // Without its dialog the realm entry is shown disabled; the manual entry runs its action.
  EXPECT_FALSE(testkit::Get(std::string_view("node-add-realm-device")).is_sensitive());
  Choose(window, "node-add-manually");
  EXPECT_EQ(manual, 1);

  testkit::ExpectAllNamed(window);
  testkit::ExpectAllNamed(*anchor.get_popup());
}

TEST_F(AddMenuAnchorTest, ThreeLooks) {
  if (IsSkipped()) return;
  Gtk::Window& window = Window(600, 200);
  Gtk::Box box(Gtk::ORIENTATION_HORIZONTAL, 16);
  AddMenuAnchor plain(*importer_, testkit::En(), {}, {}, "look-plain");
  AddMenuAnchor small(*importer_, testkit::En(), {.small = true}, {}, "look-small");
  AddMenuAnchor labelled(*importer_, testkit::En(), {.labelled = true}, {}, "look-labelled");
  AddMenuAnchor both(*importer_, testkit::En(), {.small = true, .labelled = true}, {}, "look-both");
  for (AddMenuAnchor* a : {&plain, &small, &labelled, &both}) box.pack_start(*a, Gtk::PACK_SHRINK);
  window.add(box);
  Show(window);
  // What the button itself shows (its menu is a descendant too).
  auto labels = [](AddMenuAnchor& w) {
    std::string text;
    for (Gtk::Widget* d : testkit::Descendants(*w.get_child())) {
      if (auto* l = dynamic_cast<Gtk::Label*>(d); l && l->get_visible()) text += l->get_text();
    }
    return text;
  };
  EXPECT_EQ(labels(plain), "");
  EXPECT_EQ(labels(small), "");
  EXPECT_EQ(labels(labelled), "Add Node");
  EXPECT_EQ(labels(both), "");
  EXPECT_EQ(plain.get_relief(), Gtk::RELIEF_NONE);
  EXPECT_GE(small.get_allocated_width(), 30);
  EXPECT_GE(small.get_allocated_height(), 30);
  EXPECT_TRUE(labelled.get_style_context()->has_class("suggested-action"));
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "add-menu-anchor");
}

// A managed button inside a window goes when the window goes (as the node page's does at exit).
TEST_F(AddMenuAnchorTest, AManagedButtonGoesWithItsWindow) {
  if (IsSkipped()) return;
  auto* window = new Gtk::Window();
  window->add(*Gtk::make_managed<AddMenuAnchor>(*importer_, testkit::En()));
  window->show_all();
  testkit::PumpToIdle();
  delete window;
  testkit::PumpToIdle();
}

}  // namespace
}  // namespace corvane::outbound
