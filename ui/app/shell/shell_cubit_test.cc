/*
 * Tests the shell's decisions without a display: a router, an in-memory preference store and a
 * layout feed a ShellCubit on a fake loop, and the tests read State() after each step. The welcome
 * dialog is replaced by a counter.
 */
#include "ui/app/shell/shell_cubit.h"

#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

namespace corvane::shell {
namespace {

using router::NaviDestination;

TEST(ShellLayoutFor, WidthClasses) {
  EXPECT_EQ(ShellLayoutFor(0), ShellLayout::compact);
  EXPECT_EQ(ShellLayoutFor(599), ShellLayout::compact);
  EXPECT_EQ(ShellLayoutFor(600), ShellLayout::medium);
  EXPECT_EQ(ShellLayoutFor(1599), ShellLayout::medium);
  EXPECT_EQ(ShellLayoutFor(1600), ShellLayout::superLarge);
}

// The cubit is the last member because it takes references to the others; it is also destroyed
// first, while the router it disconnects from still exists.
struct ShellTest : ::testing::Test {
  runtime::FakeLoop loop;
  std::unique_ptr<pref_helper::PreferenceStore> store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs{*store};
  router::Router router{"/node"};
  common::MyLayout layout;
  int welcomes = 0;
  ShellCubit shell{loop, router, layout, prefs, l10n::Language::en, [this] { ++welcomes; }};

  // The shell is told last, so that it recomputes when the layout and the route table already fit
  // the new width.
  void Width(double w) {
    layout.setFields(w, 600);
    router.SetTable(common::isCompact(w) ? router::CompactRouteConfig()
                                         : router::LargeScreenRouteConfig(nullptr));
    shell.OnWidth(w);
  }
};

TEST_F(ShellTest, DestinationAndSelectionFollowTheRouter) {
  Width(1280);
  EXPECT_EQ(shell.State().layout, ShellLayout::medium);
  EXPECT_EQ(shell.State().destination, NaviDestination::outbound);
  // The router starts at "/node", the second entry.
  EXPECT_EQ(shell.State().selected, 1);
  EXPECT_FALSE(shell.State().settings_button);
  shell.Choose(5);
  // Choose(5) goes to "/setting", and the wide route table leads on to "/setting/account"; the
  // destination is still settings.
  EXPECT_EQ(router.Location(), "/setting/account");
  EXPECT_EQ(shell.State().destination, NaviDestination::settings);
  EXPECT_EQ(shell.State().bottom_selected, 0);  // not among the bottom bar's five
  shell.Choose(0);
  EXPECT_TRUE(shell.State().home);
  shell.Choose(9);  // out of range: nothing
  EXPECT_EQ(router.Location(), "/home");
}

TEST_F(ShellTest, CompactReachesSettingsThroughItsButtonOnly) {
  Width(599);
  const ShellState& s = shell.State();
  EXPECT_EQ(s.layout, ShellLayout::compact);
  EXPECT_TRUE(s.settings_button);
  shell.OpenSettings();
  EXPECT_EQ(router.Location(), "/setting");
  // OpenSettings pushes instead of going, so the page is counted on the router's outside stack.
  EXPECT_EQ(router.OutsideStack().size(), 1u);
  Width(1600);
  EXPECT_EQ(shell.State().layout, ShellLayout::superLarge);
}

TEST_F(ShellTest, LabelsFollowTheLanguage) {
  Width(1280);
  std::vector<std::string> labels;
  for (const auto& d : shell.State().destinations) labels.push_back(d.label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Home", "Node", "Log", "Routing", "Server", "Settings"}));
  shell.SetLanguage(l10n::Language::ru);
  EXPECT_EQ(shell.State().destinations[0].label, "Главная");
  EXPECT_EQ(shell.State().destinations[5].label, "Настройки");
}

TEST_F(ShellTest, StatesAreOnlyPublishedOnChange) {
  Width(1280);
  int states = 0;
  shell.Listen([&](const ShellState&) { ++states; });
  // 1280 and 1300 are both medium, so the recomputed state equals the last and is dropped. The
  // count of 0 also shows that Listen does not report the current state on connecting.
  shell.OnWidth(1300);  // same arrangement, same destination
  EXPECT_EQ(states, 0);
  shell.ToggleSidePanel();
  EXPECT_EQ(states, 1);
  EXPECT_TRUE(shell.State().side_panel_open);
}

TEST_F(ShellTest, WelcomeOnce) {
  shell.OnFirstFrame();
  EXPECT_EQ(welcomes, 1);
  EXPECT_TRUE(prefs.welcomeShown());
  // A second cubit over the same preferences stands for the next start of the program.
  ShellCubit again{loop, router, layout, prefs, l10n::Language::en, [this] { ++welcomes; }};
  again.OnFirstFrame();
  EXPECT_EQ(welcomes, 1);
}

}  // namespace
}  // namespace corvane::shell
