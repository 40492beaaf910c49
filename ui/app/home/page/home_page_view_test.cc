// The home page on a display with stand-in cards: which cards the standard page shows at each
// width, the customizable page's columns per preset, rebuilding on edits, the statistics stream
// follow-up and what an id that names no card shows.

#include "ui/app/home/page/home_page_view.h"

#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/name.h"

namespace corvane::home_page {
namespace {

using home::HomeLayoutPreset;
using pref_helper::PrefHelperExtension;

class HomePageViewTest : public testkit::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    store_ = pref_helper::PreferenceStore::InMemory();
    prefs_ = std::make_unique<PrefHelperExtension>(*store_);
    repo_ = std::make_unique<home::HomeLayoutRepo>(loop(), *prefs_);
    page_ = std::make_unique<home::HomePageCubit>(loop(), *prefs_);
    standard_ = std::make_unique<home::StandardHomeWidgetVisibilityNotifier>(loop(), *prefs_);
    layouts_ = std::make_unique<home::CustomHomePageLayoutProvider>(loop(), *repo_);
  }
  HomePageDeps Deps() {
    HomeCardBuilders builders;
    builders.builtIn = [](home::HomeWidgetId id, HomeLayoutPreset) -> Gtk::Widget* {
      const std::string key(home::HomeWidgetIdText(id));
      auto* b = Gtk::make_managed<Gtk::Button>(key);
      widgets::Name(*b, "card-" + key);
      return b;
    };
    builders.selector = [](const std::string& name) -> Gtk::Widget* {
      auto* b = Gtk::make_managed<Gtk::Button>(name);
      widgets::Name(*b, "card-selector-" + name);
      return b;
    };
    HomeCards cards;
    cards.card = [builders](const std::string& id, HomeLayoutPreset p) {
      return CardOf(builders, id, p);
    };
    cards.banner = [this]() -> Gtk::Widget* {
      auto* b = Gtk::make_managed<Gtk::Button>("ad");
      widgets::Name(*b, "banner-" + std::to_string(banners_++));
      return b;
    };
    return HomePageDeps{*page_,
                        *standard_,
                        *layouts_,
                        cards,
                        [this] { return manual_; },
                        [this] { return connected_; },
                        [this](bool v) { stats_.push_back(v); }};
  }
  // Shown cards, by id, after the page has settled at `width`.
  std::set<std::string> Shown(Gtk::Window& window, HomePageView& page, int width) {
    if (window.get_titlebar() != nullptr) {
      testkit::ResizeContentAndSettle(window, width, 800);
    } else {
      testkit::ResizeAndSettle(window, width, 800);
    }
    for (int i = 0; i < 20 && page.WindowWidth() != width; ++i) testkit::PumpToIdle();
    // The build runs at idle; its cards are laid out by the next resize.
    testkit::PumpToIdle();
    testkit::Settle(window);
    std::set<std::string> ids;
    for (Gtk::Widget* w : testkit::Descendants(page)) {
      const std::string name = w->get_name();
      if (name.rfind("card-", 0) == 0 && w->get_mapped()) ids.insert(name.substr(5));
    }
    return ids;
  }
  int X(Gtk::Window& window, const char* name) {
    int x = 0, y = 0;
    testkit::Get<Gtk::Widget>(window, name).translate_coordinates(window, 0, 0, x, y);
    return x;
  }

  std::unique_ptr<pref_helper::PreferenceStore> store_;
  std::unique_ptr<PrefHelperExtension> prefs_;
  std::unique_ptr<home::HomeLayoutRepo> repo_;
  std::unique_ptr<home::HomePageCubit> page_;
  std::unique_ptr<home::StandardHomeWidgetVisibilityNotifier> standard_;
  std::unique_ptr<home::CustomHomePageLayoutProvider> layouts_;
  bool manual_ = false, connected_ = false;
  int banners_ = 0;
  std::vector<bool> stats_;
};

TEST_F(HomePageViewTest, TheStandardPageShowsTheCardsOfEachWidth) {
  if (IsSkipped()) return;
  Gtk::Window& window = Window(599, 800);
  HomePageView page(Deps());
  window.add(page);
  Show(window);
  using S = std::set<std::string>;
  const S stats{"upload", "download", "memory", "connections"};
  auto with = [&stats](S more) {
    more.insert(stats.begin(), stats.end());
    return more;
  };
  // Automatic selection, not connected.
  EXPECT_EQ(Shown(window, page, 599),
            with({"nodes", "route", "proxySelector", "inbound", "subscription"}));
  for (int width : {600, 1280, 1600}) {
    EXPECT_EQ(Shown(window, page, width),
              with({"nodes", "nodesHelper", "route", "proxySelector", "inbound", "subscription"}))
        << width;
  }
  manual_ = true;
  connected_ = true;
  page.Refresh();
  EXPECT_EQ(Shown(window, page, 599), with({"nodes", "nodesHelper", "route", "proxySelector",
                                            "inbound", "subscription", "realmServer"}));
  EXPECT_EQ(stats_.back(), true);
  for (const char* id : {"upload", "download", "memory", "connections"}) standard_->hide(id);
  EXPECT_EQ(Shown(window, page, 1280), (S{"nodes", "nodesHelper", "route", "proxySelector",
                                          "inbound", "subscription", "realmServer"}));
  // Nothing of the statistics in view: the stream may stop.
  EXPECT_EQ(stats_.back(), false);
  standard_->show("memory");
  EXPECT_EQ(Shown(window, page, 1280).count("memory"), 1u);
  EXPECT_EQ(stats_.back(), true);
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "home-standard", 800);
}

TEST_F(HomePageViewTest, TheCustomizablePageLaysOutThePresetOfTheWindow) {
  if (IsSkipped()) return;
  page_->setUseCustomizableHomePage(true);
  Gtk::Window& window = Window(599, 800);
  HomePageView page(Deps());
  window.add(page);
  Show(window);
  const std::set<std::string> all{"upload",  "download",    "memory", "connections",
                                  "nodes",   "nodesHelper", "route",  "proxySelector",
                                  "inbound", "realmServer"};
  EXPECT_EQ(Shown(window, page, 599), all);
  EXPECT_EQ(X(window, "card-route"), X(window, "card-nodes"));
  EXPECT_EQ(Shown(window, page, 1280), all);
  EXPECT_LT(X(window, "card-route"), X(window, "card-nodes"));
  EXPECT_EQ(X(window, "card-nodes"), X(window, "card-memory"));
  EXPECT_EQ(Shown(window, page, 1600), all);
  EXPECT_LT(X(window, "card-route"), X(window, "card-proxySelector"));
  EXPECT_LT(X(window, "card-proxySelector"), X(window, "card-nodes"));
  // A pair shows side by side.
  EXPECT_LT(X(window, "card-upload"), X(window, "card-download"));
  EXPECT_EQ(stats_.back(), true);

  // Edits reach the page through the store; ids that name no card show nothing.
  repo_->setHomeWidgets(HomeLayoutPreset::large,
                        home::HomeLayout{{{0, {{"route"}, {"SUBSCRIPTION_x7"}, {"SELECTOR_"}}},
                                          {1, {{"SELECTOR_Proxy"}}},
                                          {2, {{"bogus"}}}}});
  EXPECT_EQ(Shown(window, page, 1600), (std::set<std::string>{"route", "selector-Proxy"}));
  EXPECT_EQ(stats_.back(), false);
  testkit::ExpectAllNamed(window);
  repo_->clearHomeWidgets(HomeLayoutPreset::large);
  ScreenshotsAtWidths(window, "home-customizable", 800);
}

// The connection's every step refreshes the page: only a step that changes which cards show builds
// it again, so a card that shows something of its own (a flipped statistics card) keeps it.
TEST_F(HomePageViewTest, ARefreshBuildsAgainOnlyWhenTheCardsShownChange) {
  if (IsSkipped()) return;
  Gtk::Window& window = Window(1280, 800);
  HomePageView page(Deps());
  window.add(page);
  Show(window);
  auto card = [&](const char* name) { return testkit::Find(window, name); };
  struct Step {
    const char* name;
    bool customizable, manual, connected;
    bool rebuilt;
  } steps[] = {
      {"connecting", false, false, false, false},
      // The realm server card shows while connected.
      {"connected", false, false, true, true},
      {"connected again", false, false, true, false},
      {"manual selection", false, true, true, false},
      {"disconnecting", false, true, true, false},
      {"disconnected", false, true, false, true},
      {"customizable", true, true, false, true},
      // The default large and medium layouts hold the realm server card.
      {"customizable, connected", true, true, true, true},
      {"customizable, still connected", true, true, true, false},
  };
  Shown(window, page, 1280);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Marked, not remembered by address: a new card may take the address of the one it replaced.
    Gtk::Widget* before = card("card-upload");
    ASSERT_NE(before, nullptr);
    before->get_style_context()->add_class("seen");
    if (page_->State() != step.customizable) page_->setUseCustomizableHomePage(step.customizable);
    manual_ = step.manual;
    connected_ = step.connected;
    page.Refresh();
    loop().RunUntilIdle();
    Shown(window, page, 1280);
    ASSERT_EQ(page.Customizable(), step.customizable);
    Gtk::Widget* after = card("card-upload");
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(!after->get_style_context()->has_class("seen"), step.rebuilt);
  }
}

// A window that draws its own title bar allocates its frame too: the preset goes by the content's
// width, as the shell does, or a 599-wide content would get two columns.
TEST_F(HomePageViewTest, WidthIsTheContentsInAWindowWithItsOwnTitleBar) {
  if (IsSkipped()) return;
  page_->setUseCustomizableHomePage(true);
  Gtk::Window& window = Window(599, 800);
  Gtk::HeaderBar bar;
  bar.set_show_close_button(true);
  window.set_titlebar(bar);
  HomePageView page(Deps());
  window.add(page);
  Show(window);
  struct Case {
    int width;
    int columns;  // of "route", "nodes" and "proxySelector", by their distinct x
  } cases[] = {{599, 1}, {600, 2}, {1599, 2}, {1600, 3}, {599, 1}};
  for (const Case& c : cases) {
    Shown(window, page, c.width);
    ASSERT_EQ(page.WindowWidth(), c.width) << "beside a window of " << window.get_allocated_width();
    const std::set<int> xs{X(window, "card-route"), X(window, "card-nodes"),
                           X(window, "card-proxySelector")};
    EXPECT_EQ(static_cast<int>(xs.size()), c.columns) << c.width;
  }
}

}  // namespace
}  // namespace corvane::home_page
