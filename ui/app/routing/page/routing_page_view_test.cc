/*
 * Drives RoutePageView over an in-memory preference store and reads back which child widget is on
 * show. The embedded pages and editors are replaced by labels whose text names the page, or the
 * kind and set, so a test can check the view's choice by comparing one string. The two page tests
 * click named buttons, pump the loop to idle and then look at the visible label. The last test
 * needs no window and checks the set names for each language.
 */
#include "ui/app/routing/page/routing_page_view.h"

#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

namespace corvane::routing_page {
namespace {

class RoutePageTest : public testkit::DisplayTest {
 protected:
  // Stand-ins for the embedded pages and editors, named after what they stand for.
  RoutePageParts Parts() {
    RoutePageParts p;
    // The order matters, as the view picks a factory by position: the tests expect index 0 to show
    // for the mode page and index 2 after a click on "route-selector".
    const char* pages[] = {"mode", "set", "selector", "dns"};
    for (size_t i = 0; i < 4; ++i) {
      const std::string name = std::string("page-") + pages[i];
      // The name is captured by copy because the factory runs after this loop turn has ended.
      p.advanced[i] = [name] { return Gtk::make_managed<Gtk::Label>(name); };
    }
    p.editor = [this](RouteCategory c, const std::string& set) -> Gtk::Widget* {
      // Indexed by the number of the RouteCategory, so the order must follow that enum. Index 2
      // with the set "Custom Direct" gives "ip of Custom Direct".
      const char* kinds[] = {"domain", "app", "ip"};
      auto* l =
          Gtk::make_managed<Gtk::Label>(std::string(kinds[static_cast<int>(c)]) + " of " + set);
      editors.push_back(l);
      return l;
    };
    return p;
  }
  // The text of the editor of `kind` on show.
  std::string Shown(Gtk::Widget& root) {
    for (Gtk::Widget* w : testkit::Descendants(root)) {
      auto* l = dynamic_cast<Gtk::Label*>(w);
      // is_visible() tells only the widget's own flag, so a label inside a hidden parent still
      // passes it; get_mapped() rules that one out. The rfind call with position 0 is a prefix
      // test.
      if (l != nullptr && l->is_visible() && l->get_mapped() &&
          (l->get_text().find(" of ") != std::string::npos ||
           l->get_text().rfind("page-", 0) == 0)) {
        return l->get_text();
      }
    }
    return "";
  }
  std::vector<Gtk::Label*> editors;
};

TEST_F(RoutePageTest, TheFormSurvivesARestartThroughItsPreference) {
  if (IsSkipped()) return;
  // Declared outside the block below so that the stored form outlives the first cubit and view,
  // which is what stands for the restart.
  auto store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs(*store);
  const auto& en = testkit::En();
  {
    // First opening: the simple form on "Proxy".
    RoutePageCubit cubit(loop(), prefs);
    Gtk::Window& window = Window(1280, 720);
    RoutePageView view(cubit, en, Parts());
    window.add(view);
    Show(window);
    EXPECT_EQ(testkit::Get<Gtk::Button>(window, "route-switch").get_label(), "Advanced");
    EXPECT_EQ(Shown(window), "domain of Custom Proxy");
    testkit::ExpectAllNamed(window);
    ScreenshotsAtWidths(window, "route-simple");
    testkit::Click(window, "route-switch");
    testkit::PumpToIdle();
    EXPECT_TRUE(prefs.advanceRouteMode());
    EXPECT_EQ(testkit::Get<Gtk::Button>(window, "route-switch").get_label(), "Simple");
    EXPECT_EQ(Shown(window), "page-mode");
    testkit::Click(window, "route-selector");
    testkit::PumpToIdle();
    EXPECT_EQ(Shown(window), "page-selector");
    // The view is a local that ends with this block, while the window is only held by reference,
    // so the view is taken out first.
    window.remove();
  }
  // A new page reads the stored form, with the first segments chosen.
  RoutePageCubit cubit(loop(), prefs);
  EXPECT_TRUE(cubit.State().advanced);
  EXPECT_EQ(cubit.State().page, AdvancedRoutePageSegment::mode);
  Gtk::Window& window = Window(1280, 720);
  RoutePageView view(cubit, en, Parts());
  window.add(view);
  Show(window);
  EXPECT_EQ(Shown(window), "page-mode");
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "route-advanced");
  testkit::Click(window, "route-switch");
  testkit::PumpToIdle();
  EXPECT_FALSE(prefs.advanceRouteMode());
}

TEST_F(RoutePageTest, TheNarrowFormKeepsTheKindAcrossDirections) {
  if (IsSkipped()) return;
  auto store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs(*store);
  RoutePageCubit cubit(loop(), prefs);
  Gtk::Window& window = Window(599, 720);
  RoutePageView view(cubit, testkit::En(), Parts());
  window.add(view);
  Show(window);
  testkit::PumpToIdle();
  EXPECT_EQ(Shown(window), "domain of Custom Proxy");
  testkit::Click(window, "route-category-ip");
  testkit::PumpToIdle();
  EXPECT_EQ(Shown(window), "ip of Custom Proxy");
  // Only the direction changes here, so the kind must stay "ip" while the set goes from "Custom
  // Proxy" to "Custom Direct".
  testkit::Click(window, "route-direct");
  testkit::PumpToIdle();
  EXPECT_EQ(Shown(window), "ip of Custom Direct");
  testkit::Click(window, "route-category-app");
  testkit::PumpToIdle();
  EXPECT_EQ(Shown(window), "app of Direct");
  testkit::ExpectAllNamed(window);
}

TEST(RouteSetNamesTest, TheSetsOfEachDirectionInEachLanguage) {
  struct Case {
    l10n::Language language;
    const char *proxy, *direct, *proxy_apps, *direct_apps;
  };
  const Case cases[] = {
      {l10n::Language::en, "Custom Proxy", "Custom Direct", "Proxy", "Direct"},
      {l10n::Language::ru, "Пользовательский прокси", "Custom Direct", "Прокси", "Прямой"},
      {l10n::Language::zh, "自定义代理", "自定义直连", "代理", "直连"},
  };
  for (const auto& c : cases) {
    const auto& l = l10n::AppLocalizations::Of(c.language);
    EXPECT_EQ(DomainAndIpSetName(SimpleRoutePageSegment::proxy, l), c.proxy);
    EXPECT_EQ(DomainAndIpSetName(SimpleRoutePageSegment::direct, l), c.direct);
    EXPECT_EQ(AppSetName(SimpleRoutePageSegment::proxy, l), c.proxy_apps);
    EXPECT_EQ(AppSetName(SimpleRoutePageSegment::direct, l), c.direct_apps);
  }
}

}  // namespace
}  // namespace corvane::routing_page
