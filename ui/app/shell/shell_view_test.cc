#include "ui/app/shell/shell_view.h"

#include "ui/app/dialogs/dialogs_view.h"
#include "ui/app/router/router_view.h"
#include "ui/app/settings/settings_view.h"
#include "ui/corvane/app_services.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/fake_ports.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/name.h"

#include <gtest/gtest.h>

namespace corvane::shell {
namespace {

class ShellViewTest : public testkit::DisplayTest {
 protected:
  std::unique_ptr<pref_helper::PreferenceStore> store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs{*store};
  router::Router router{"/node"};
  common::MyLayout layout;
  testkit::FakeWindow window_port;
  AppServices services;
  router::PageRegistry registry;
  std::unique_ptr<ShellCubit> cubit;
  std::unique_ptr<router::BranchesView> branches;
  std::unique_ptr<ShellPage> page;
  int closes = 0;

  Gtk::Window& Build(int measured_before_shown = 0) {
    cubit =
        std::make_unique<ShellCubit>(loop(), router, layout, prefs, l10n::Language::en, nullptr);
    branches = std::make_unique<router::BranchesView>(router, registry, services, nullptr);
    page = std::make_unique<ShellPage>(
        *cubit, *branches, window_port, [this] { ++closes; }, StandInParts());
    if (measured_before_shown > 0) {
      layout.setFields(measured_before_shown, 600);
      router.SetTable(router::LargeScreenRouteConfig(nullptr));
      cubit->OnWidth(measured_before_shown);
    }
    Gtk::Window& w = Window(800, 600);
    w.add(*page);
    // As the root does: everything shown at once, after the shell was arranged.
    w.show_all();
    Show(w);
    return w;
  }

  // What the root does with each measurement.
  void Width(Gtk::Window& w, int width) {
    testkit::ResizeAndSettle(w, width, 700);
    layout.setFields(width, 700);
    router.SetTable(common::isCompact(width) ? router::CompactRouteConfig()
                                             : router::LargeScreenRouteConfig(nullptr));
    cubit->OnWidth(width);
    testkit::Settle(w);
  }

  // One request for the width, as a window manager snapping the window makes (no steps between):
  // what the root does with the width the window took, then the width it keeps.
  int StraightTo(Gtk::Window& w, int width) {
    testkit::ResizeAndSettle(w, width, 700);
    Width(w, w.get_allocated_width());
    return w.get_allocated_width();
  }

  // Named stand-ins for the parts the application gives, so the frame's placing is seen.
  static ShellParts StandInParts() {
    ShellParts parts;
    parts.start_close = [](StartCloseSize size, bool raised) -> Gtk::Widget* {
      const char* name = size == StartCloseSize::small    ? "start-close-small"
                         : size == StartCloseSize::middle ? "start-close-middle"
                                                          : "start-close-large";
      auto* b = Gtk::make_managed<Gtk::Button>(raised ? "raised" : "flat");
      widgets::Name(*b, name);
      return b;
    };
    parts.control = [] {
      auto* b = Gtk::make_managed<Gtk::Button>("control");
      widgets::Name(*b, "control-stand-in");
      return b;
    };
    parts.quick_actions = [](Gtk::Widget& logo) -> Gtk::Widget* {
      auto* b = Gtk::make_managed<Gtk::Button>();
      b->add(logo);
      widgets::Name(*b, "quick-actions-stand-in");
      return b;
    };
    return parts;
  }

  static bool Visible(Gtk::Widget& root, std::string_view name) {
    Gtk::Widget* w = testkit::Find(root, name);
    return w != nullptr && w->is_visible() && w->get_mapped();
  }
};

TEST_F(ShellViewTest, ThreeArrangementsByWidth) {
  Gtk::Window& w = Build();
  Width(w, 599);
  EXPECT_TRUE(Visible(w, "bottom-node"));
  EXPECT_EQ(testkit::Find(w, "bottom-setting"), nullptr);  // five entries, no settings
  EXPECT_TRUE(Visible(w, "compact-top-bar-settings"));
  EXPECT_TRUE(Visible(w, "start-close-middle"));
  EXPECT_FALSE(Visible(w, "rail-node"));
  Width(w, 600);
  EXPECT_EQ(page->Layout(), ShellLayout::medium);
  EXPECT_TRUE(Visible(w, "rail-setting"));
  EXPECT_FALSE(Visible(w, "top-bar-settings"));  // settings are in the rail from 600
  EXPECT_FALSE(Visible(w, "start-close-middle"));
  testkit::ExpectAllNamed(w);
  EXPECT_TRUE(Visible(w, "start-close-small"));
  Width(w, 1600);
  EXPECT_EQ(page->Layout(), ShellLayout::superLarge);
  EXPECT_TRUE(Visible(w, "drawer-home"));
  EXPECT_FALSE(Visible(w, "rail-home"));
  EXPECT_TRUE(Visible(w, "start-close-large"));
  // The control panel is there for good in the widest arrangement.
  EXPECT_TRUE(Visible(w, "control-stand-in"));
  testkit::ExpectAllNamed(w);
}

TEST_F(ShellViewTest, ArrangedBeforeShownKeepsTheStatesVisibility) {
  Gtk::Window& w = Build(800);
  EXPECT_TRUE(Visible(w, "rail-node"));
  // Neither the home editor's button (not on /home) nor settings (in the rail from 600).
  EXPECT_FALSE(Visible(w, "top-bar-home-edit"));
  EXPECT_FALSE(Visible(w, "top-bar-settings"));
  EXPECT_TRUE(Visible(w, "top-bar-tune"));
}

TEST_F(ShellViewTest, PagesStayAliveAcrossBranchesAndArrangements) {
  Gtk::Window& w = Build();
  Width(w, 1280);
  Gtk::Widget* node_page = testkit::Find(w, "placeholder:/node");
  ASSERT_NE(node_page, nullptr);
  testkit::Click(w, "rail-log");
  EXPECT_EQ(router.Location(), "/log");
  EXPECT_TRUE(testkit::Get<Gtk::ToggleButton>(w, "rail-log").get_active());
  EXPECT_FALSE(testkit::Get<Gtk::ToggleButton>(w, "rail-node").get_active());
  testkit::Click(w, "rail-node");
  EXPECT_EQ(testkit::Find(w, "placeholder:/node"), node_page);
  Width(w, 599);  // narrower: the same page in the compact frame
  EXPECT_EQ(testkit::Find(w, "placeholder:/node"), node_page);
  testkit::Click(w, "compact-top-bar-settings");
  EXPECT_EQ(router.Location(), "/setting");
}

TEST_F(ShellViewTest, ClickingTheCurrentEntryKeepsItSelected) {
  Gtk::Window& w = Build();
  Width(w, 1280);
  testkit::Click(w, "rail-node");
  EXPECT_TRUE(testkit::Get<Gtk::ToggleButton>(w, "rail-node").get_active());
  EXPECT_EQ(router.Location(), "/node");
}

TEST_F(ShellViewTest, WindowButtons) {
  Gtk::Window& w = Build();
  Width(w, 1280);
  testkit::Click(w, "window-minimize");
  EXPECT_EQ(window_port.minimized, 1);
  testkit::Click(w, "window-maximize");
  EXPECT_TRUE(window_port.maximized);
  testkit::Click(w, "window-close");
  EXPECT_EQ(closes, 1);
}

TEST_F(ShellViewTest, Pictures) {
  Gtk::Window& w = Build();
  // Each width through the root's steps, then its picture.
  for (int width : testkit::kScreenshotWidths) {
    Width(w, width);
    testkit::Screenshot(w, "shell-" + std::to_string(width));
  }
}

// A snap of the window to another width is one request: the arrangement shown must not hold the
// window at its own minimum, or the narrower one, picked from the allocated width, never comes.
TEST_F(ShellViewTest, OneRequestNarrowsStraightFromTheWidestArrangement) {
  struct Case {
    int from, to;
    ShellLayout layout;
  };
  Gtk::Window& w = Build();
  for (Case c : {Case{1600, 599, ShellLayout::compact}, Case{1600, 600, ShellLayout::medium},
                 Case{1280, 599, ShellLayout::compact}, Case{1600, 1280, ShellLayout::medium}}) {
    Width(w, c.from);
    ASSERT_EQ(w.get_allocated_width(), c.from);
    EXPECT_EQ(StraightTo(w, c.to), c.to) << c.from << " -> " << c.to;
    EXPECT_EQ(page->Layout(), c.layout) << c.from << " -> " << c.to;
    testkit::Screenshot(w, "shell-snap-" + std::to_string(c.from) + "-to-" + std::to_string(c.to));
    // And back up in one request.
    EXPECT_EQ(StraightTo(w, c.from), c.from) << c.to << " -> " << c.from;
    testkit::Screenshot(w, "shell-snap-" + std::to_string(c.to) + "-to-" + std::to_string(c.from));
  }
}

// An entry's page in the wide settings pane: the pane halves the screen with the list, so a page
// that needs 500 made the widest arrangement need more than 1280.
TEST_F(ShellViewTest, ASettingsPageInTheWidePaneDoesNotHoldTheWindow) {
  const auto& en = l10n::AppLocalizations::Of(l10n::Language::en);
  testkit::FakeUrlOpener urls;
  settings::SettingFrame frame(settings::SettingFramePorts{
      .loop = &loop(), .urls = &urls, .prefs = &prefs, .l10n = &en,
      .paths = utils::Paths("", "", ""), .version = "1.4.2", .build = "87", .on_demo = [] {}});
  std::vector<std::unique_ptr<settings::LargeSettingCubit>> cubits;
  registry.Register("/setting/:settingItem", [&](const router::RouteMatch& m, AppServices&) {
    cubits.push_back(std::make_unique<settings::LargeSettingCubit>(
        loop(), router, settings::FromPathSegment(m.params.at("settingItem"))));
    settings::EntryPageFactory pages = [](settings::SettingItem, bool) -> Gtk::Widget* {
      auto* p = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
      p->set_name("wide-pane-page");
      p->set_size_request(500, -1);
      return p;
    };
    return static_cast<Gtk::Widget*>(
        Gtk::make_managed<settings::LargeSettingView>(*cubits.back(), en, frame, pages));
  });
  Gtk::Window& w = Build();
  Width(w, 1600);
  router.Go("/setting/general");
  testkit::Settle(w);
  EXPECT_NE(testkit::Find(w, "wide-pane-page"), nullptr);
  EXPECT_EQ(w.get_allocated_width(), 1600);
  testkit::Screenshot(w, "settings-pane-1600");
  EXPECT_EQ(StraightTo(w, 1280), 1280);
  EXPECT_EQ(page->Layout(), ShellLayout::medium);
  EXPECT_NE(testkit::Find(w, "wide-pane-page"), nullptr);
  testkit::Screenshot(w, "settings-pane-snap-1600-to-1280");
  // Below 600 the list alone stands for the settings; the page in the pane must not hold the
  // window wider than that.
  EXPECT_EQ(StraightTo(w, 599), 599);
  EXPECT_EQ(page->Layout(), ShellLayout::compact);
  testkit::Screenshot(w, "settings-pane-snap-1280-to-599");
  EXPECT_EQ(StraightTo(w, 1600), 1600);
  // The pages use the frame and holders above: gone first.
  page.reset();
  branches.reset();
}

class SudoPromptTest : public testkit::DisplayTest {
 protected:
  std::unique_ptr<pref_helper::PreferenceStore> store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs{*store};
  common::MyLayout layout;
  std::unique_ptr<Gtk::Stack> stack;
  std::unique_ptr<widgets::StackPageHost> pages;
  std::optional<std::optional<dialogs::SudoPassword>> result;

  static runtime::Task<void> Ask(widgets::EditorPlace place, pref_helper::PrefHelperExtension* p,
                                 std::optional<std::optional<dialogs::SudoPassword>>* out) {
    auto r = co_await dialogs::ShowSudoPasswordDialog(place, *p);
    *out = std::move(r);
  }

  void Open(int width) {
    Gtk::Window& w = Window(width, 600);
    stack = std::make_unique<Gtk::Stack>();
    auto* content = Gtk::make_managed<Gtk::Label>("content");
    stack->add(*content, "content");
    w.add(*stack);
    Show(w);
    layout.setFields(width, 600);
    pages = std::make_unique<widgets::StackPageHost>(*stack);
    runtime::Spawn(loop(), Ask(widgets::EditorPlace{w, *pages, layout, loop(),
                                                    l10n::AppLocalizations::Of(l10n::Language::en)},
                               &prefs, &result));
    testkit::PumpToIdle();
  }
};

TEST_F(SudoPromptTest, EnterConfirmsLikeTheButton) {
  Open(800);
  testkit::Type(*testkit::Get("sudo-password").get_toplevel(), "sudo-password", "secret");
  testkit::Activate("sudo-password");
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->password, "secret");
  EXPECT_FALSE((*result)->remember);
}

TEST_F(SudoPromptTest, CancelGivesNothingButKeepsTheFlippedSwitch) {
  Open(800);
  testkit::Click("sudo-remember");
  EXPECT_TRUE(prefs.storeSudoPasswordInMemory());
  testkit::Click("dialog-cancel");
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
}

TEST_F(SudoPromptTest, AFullPageBelow600) {
  Open(599);
  EXPECT_NE(testkit::Find("page-save"), nullptr);
  testkit::Type(*testkit::Get("sudo-password").get_toplevel(), "sudo-password", "");
  testkit::Click("page-save");
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ((*result)->password, "");  // an empty field is confirmed like any other
}

}  // namespace
}  // namespace corvane::shell
