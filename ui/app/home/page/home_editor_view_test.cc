// The home editor on a display: the page choice and the standard checklist, the layout editor's
// buttons, a real drag through the display (xdotool press, move, release), and pictures.

#include "ui/app/home/page/home_editor_view.h"

#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <glib.h>

namespace corvane::home_page {
namespace {

using home::HomeLayoutPreset;
using pref_helper::PrefHelperExtension;

// Everything under test hangs off one in-memory store, so each test starts with no stored layout
// and the edits made in one test can't reach the next.
class HomeEditorViewTest : public testkit::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    // A skip in the base SetUp returns from the base function alone, so it has to be asked for
    // again before building on a display that may not be there.
    if (IsSkipped()) return;
    store_ = pref_helper::PreferenceStore::InMemory();
    prefs_ = std::make_unique<PrefHelperExtension>(*store_);
    repo_ = std::make_unique<home::HomeLayoutRepo>(loop(), *prefs_);
    page_ = std::make_unique<home::HomePageCubit>(loop(), *prefs_);
    standard_ = std::make_unique<home::StandardHomeWidgetVisibilityNotifier>(loop(), *prefs_);
  }
  // Reads the raw text under the preset's key. An empty optional means no layout is stored at all,
  // which is how the tests tell an untouched or reset preset from an edited one.
  std::optional<std::string> Stored(HomeLayoutPreset p) {
    return store_->getString(PrefHelperExtension::homeWidgetRowsKey(p));
  }
  // A widget that is in the tree but not mapped counts as absent. Where a test compares Find with
  // nullptr instead, it asks for more: the widget must be gone, not just hidden.
  bool Present(Gtk::Widget& root, const char* name) {
    Gtk::Widget* w = testkit::Find(root, name);
    return w != nullptr && w->get_mapped();
  }

  // The order matters: members are destroyed from the last to the first, so the repo, the cubit
  // and the notifier go before the preferences and the store they were built on.
  std::unique_ptr<pref_helper::PreferenceStore> store_;
  std::unique_ptr<PrefHelperExtension> prefs_;
  std::unique_ptr<home::HomeLayoutRepo> repo_;
  std::unique_ptr<home::HomePageCubit> page_;
  std::unique_ptr<home::StandardHomeWidgetVisibilityNotifier> standard_;
};

// Runs xdotool with `args` and waits for it, then lets the display handle what it sent.
void Xdotool(const std::vector<std::string>& args) {
  // The array holds bare pointers into tool and copy, so both must outlive the spawn and copy must
  // not grow once its pointers are taken. The closing null marks the end of the list.
  std::vector<char*> argv;
  std::string tool = "xdotool";
  argv.push_back(tool.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = 0;
  GError* error = nullptr;
  // The spawn blocks this thread, so the events xdotool causes wait until the pump at the end. A
  // failed assertion leaves this helper but not the calling test, which runs on.
  ASSERT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                           nullptr, nullptr, &status, &error))
      << (error ? error->message : "");
  ASSERT_EQ(status, 0);
  testkit::PumpToIdle();
}

// The middle of `w` in root coordinates.
std::pair<int, int> Centre(Gtk::Widget& w) {
  // The widget must be realized, or it has no window to ask. One without a window of its own draws
  // in its parent's, and its allocation is an offset there: origin (100, 50) with a 200 by 80
  // allocation at (20, 30) gives (220, 120).
  int x = 0, y = 0;
  w.get_window()->get_origin(x, y);
  const Gtk::Allocation a = w.get_allocation();
  if (!w.get_has_window()) {
    x += a.get_x();
    y += a.get_y();
  }
  return {x + a.get_width() / 2, y + a.get_height() / 2};
}

TEST_F(HomeEditorViewTest, TheStandardChecklistHidesAndShowsCards) {
  if (IsSkipped()) return;
  Gtk::Window& window = Window(520, 700);
  HomeEditorContentView view(loop(), *page_, *standard_, *repo_, testkit::En(),
                             HomeLayoutPreset::compact);
  window.add(view);
  Show(window);
  EXPECT_TRUE(testkit::Get<widgets::ChoiceChip>(window, "home-standard").Selected());
  EXPECT_EQ(view.LayoutEditor(), nullptr);
  auto& route = testkit::Get<Gtk::CheckButton>(window, "home-show-route");
  EXPECT_TRUE(route.get_active());
  testkit::Click(route);
  EXPECT_EQ(standard_->hiddenIds(), std::set<std::string>{"route"});
  // A change from elsewhere shows here too.
  standard_->show("route");
  testkit::PumpToIdle();
  // This reads through the reference taken at the start, so a refresh has to update the existing
  // button; replacing it would leave the reference dangling.
  EXPECT_TRUE(route.get_active());
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "home-editor-standard");
}

TEST_F(HomeEditorViewTest, TheLayoutEditorsButtonsEditTheStoredLayout) {
  if (IsSkipped()) return;
  Gtk::Window& window = Window(1280, 900);
  HomeEditorContentView view(loop(), *page_, *standard_, *repo_, testkit::En(),
                             HomeLayoutPreset::medium);
  window.add(view);
  Show(window);
  testkit::Click(window, "home-customizable");
  EXPECT_TRUE(page_->State());
  EXPECT_TRUE(prefs_->useCustomizableHomePage());
  ASSERT_NE(view.LayoutEditor(), nullptr);
  EXPECT_EQ(view.LayoutEditor()->preset(), HomeLayoutPreset::medium);
  EXPECT_FALSE(Present(window, "home-show-route"));
  for (const char* tile : {"home-tile-upload-download", "home-tile-memory-connections",
                           "home-tile-route", "home-tile-nodes", "home-tile-realmServer"}) {
    EXPECT_TRUE(Present(window, tile)) << tile;
  }
  // Every offerable card is in the layout: no tray.
  EXPECT_EQ(testkit::Find(window, "home-tray-route"), nullptr);

  testkit::Click(window, "home-eye-route");
  EXPECT_FALSE(Present(window, "home-tile-route"));
  EXPECT_TRUE(Present(window, "home-tray-route"));
  // Hiding one card moves others too. Read across the columns, the remaining rows are dealt in
  // turn: upload/download to 0, memory/connections to 1, nodes to 0, proxySelector to 1, and so on
  // to realmServer in 0.
  EXPECT_EQ(Stored(HomeLayoutPreset::medium),
            R"({"0":[["upload","download"],["nodes"],["nodesHelper"],["realmServer"]],)"
            R"("1":[["memory","connections"],["proxySelector"],["inbound"]]})");
  testkit::Click(window, "home-tray-eye-route");
  EXPECT_TRUE(Present(window, "home-tile-route"));
  EXPECT_EQ(testkit::Find(window, "home-tray-route"), nullptr);

  testkit::Click(window, "home-split-connections");
  EXPECT_TRUE(Present(window, "home-tile-memory"));
  EXPECT_TRUE(Present(window, "home-tile-connections"));
  // The card whose menu is opened comes first in the new pair, so memory/connections returns from
  // split and merge as connections-memory.
  testkit::Click(window, "home-merge-connections");
  testkit::Click("home-merge-connections-memory");
  testkit::PumpToIdle();
  EXPECT_TRUE(Present(window, "home-tile-connections-memory"));

  // Another preset is edited apart from the window's.
  testkit::Click(window, "home-preset-large");
  EXPECT_EQ(view.LayoutEditor()->preset(), HomeLayoutPreset::large);
  testkit::Click(window, "home-eye-nodes");
  EXPECT_TRUE(Stored(HomeLayoutPreset::large).has_value());
  testkit::Click(window, "home-reset-order");
  // Reset removes the stored entry instead of writing the default layout into it.
  EXPECT_EQ(Stored(HomeLayoutPreset::large), std::nullopt);
  EXPECT_TRUE(Present(window, "home-tile-nodes"));
  testkit::ExpectAllNamed(window);

  testkit::Click(window, "home-standard");
  EXPECT_EQ(view.LayoutEditor(), nullptr);
  EXPECT_TRUE(Present(window, "home-show-route"));
}

TEST_F(HomeEditorViewTest, ADragThroughTheDisplayExchangesRows) {
  if (IsSkipped()) return;
  Gtk::Window& window = Window(1280, 1000);
  // Set before the view is made, so the view opens on the layout editor without a click on the
  // chip.
  page_->setUseCustomizableHomePage(true);
  HomeEditorContentView view(loop(), *page_, *standard_, *repo_, testkit::En(),
                             HomeLayoutPreset::medium);
  window.add(view);
  Show(window);
  testkit::Settle(window);
  auto [fx, fy] = Centre(testkit::Get<Gtk::Widget>(window, "home-tile-route"));
  auto [tx, ty] = Centre(testkit::Get<Gtk::Widget>(window, "home-tile-nodes"));
  Xdotool({"mousemove", std::to_string(fx), std::to_string(fy)});
  Xdotool({"mousedown", "1"});
  // A few steps, as a hand moves; each is handled before the next.
  for (int k = 1; k <= 8; ++k) {
    // Multiplying before dividing keeps the integer steps even: over a distance of 100, step 3
    // moves 37, and step 8 lands exactly on the target.
    Xdotool({"mousemove", std::to_string(fx + (tx - fx) * k / 8),
             std::to_string(fy + (ty - fy) * k / 8)});
  }
  // The pointer is already on the target, so one more pixel gives a further motion over it before
  // the release.
  Xdotool({"mousemove", std::to_string(tx + 1), std::to_string(ty + 1)});
  Xdotool({"mouseup", "1"});
  // The drop is completed by messages through the display, so the store is polled. The bound ends
  // the wait if nothing arrives, and the comparison below then fails.
  for (int i = 0; i < 200 && !Stored(HomeLayoutPreset::medium); ++i) testkit::PumpToIdle();
  // The two rows trade places, each in the second row of the other's column, and no other row
  // moves.
  EXPECT_EQ(Stored(HomeLayoutPreset::medium),
            R"({"0":[["upload","download"],["nodes"],["proxySelector"],["inbound"]],)"
            R"("1":[["memory","connections"],["route"],["nodesHelper"],["realmServer"]]})");
  EXPECT_FALSE(view.LayoutEditor()->CurrentDrag().has_value());
}

TEST_F(HomeEditorViewTest, DropsRefuseOwnIdsAndTheBottomTakesEveryCard) {
  if (IsSkipped()) return;
  Gtk::Window& window = Window(1280, 900);
  page_->setUseCustomizableHomePage(true);
  HomeEditorContentView view(loop(), *page_, *standard_, *repo_, testkit::En(),
                             HomeLayoutPreset::medium);
  window.add(view);
  Show(window);
  HomeLayoutEditorView& editor = *view.LayoutEditor();
  // The dragged card is already part of the target pair. The drop must write nothing, not even an
  // unchanged layout, hence the empty optional.
  editor.DropOnTile({"upload", "download"}, EditDrag{{"download"}, false});
  EXPECT_EQ(Stored(HomeLayoutPreset::medium), std::nullopt);
  // The pair lands as two single rows at the end of column 0. Its old row is gone from there, and
  // realmServer comes over from column 1.
  editor.DropOnBottom(0, EditDrag{{"upload", "download"}, false});
  EXPECT_EQ(Stored(HomeLayoutPreset::medium),
            R"({"0":[["route"],["proxySelector"],["inbound"],["realmServer"],["upload"],)"
            R"(["download"]],"1":[["memory","connections"],["nodes"],["nodesHelper"]]})");
  testkit::PumpToIdle();
  EXPECT_TRUE(Present(window, "home-tile-upload"));
  EXPECT_TRUE(Present(window, "home-drop-bottom-1"));
  ScreenshotsAtWidths(window, "home-editor-customizable", 900);
}

// Stands in for the window's page stack. It keeps plain pointers and owns no page; the host keeps
// ownership of what it pushes.
class RecordingPages : public widgets::PageHost {
 public:
  void PushPage(Gtk::Widget& page) override { shown.push_back(&page); }
  void PopPage(Gtk::Widget& page) override { std::erase(shown, &page); }
  std::vector<Gtk::Widget*> shown;
};

TEST_F(HomeEditorViewTest, TheEditorOpensAsAPageWhenNarrowAndAsADialogWhenWide) {
  if (IsSkipped()) return;
  Gtk::Window& window = Window(1280, 800);
  Show(window);
  // Declared before the host, so it is still there when the host, which keeps a pointer to it, is
  // destroyed.
  RecordingPages pages;
  HomeEditorHost host;
  const HomeEditorHost::Deps deps{window, pages, loop(), *page_, *standard_, *repo_, testkit::En()};
  // An unmeasured window and one just under the limit of 600 must both give a page. The same host
  // is opened again after each close, so closing has to leave it reusable.
  for (std::optional<double> width : {std::optional<double>(), std::optional<double>(599)}) {
    host.Open(deps, width);
    ASSERT_EQ(pages.shown.size(), 1u);
    EXPECT_EQ(host.Dialog(), nullptr);
    testkit::Click(*host.Page(), "home-editor-close");
    EXPECT_TRUE(pages.shown.empty());
  }
  host.Open(deps, 1280);
  ASSERT_NE(host.Dialog(), nullptr);
  testkit::Settle(*host.Dialog());
  EXPECT_EQ(host.Dialog()->get_allocated_width(), HomeEditorHost::kStandardDialogWidth);
  testkit::ExpectAllNamed(*host.Dialog());
  testkit::Click(*host.Dialog(), "home-customizable");
  // The layout editor takes what the window allows.
  int asked = 0, unused = 0;
  // The request is read rather than the allocation, which follows only when the dialog is laid out
  // again.
  host.Dialog()->get_size_request(asked, unused);
  EXPECT_EQ(asked, 1152);
  ASSERT_NE(host.Content()->LayoutEditor(), nullptr);
  // The preset follows the window's 1280, not the width of the dialog, which opened at 520.
  EXPECT_EQ(host.Content()->LayoutEditor()->preset(), HomeLayoutPreset::medium);
  testkit::Click(*host.Dialog(), "home-editor-close");
  EXPECT_EQ(host.Dialog(), nullptr);
  testkit::PumpToIdle();
}

}  // namespace
}  // namespace corvane::home_page
