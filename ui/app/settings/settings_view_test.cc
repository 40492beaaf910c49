#include "ui/app/settings/settings_view.h"

#include "ui/app/router/routes.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/fake_ports.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

namespace corvane::settings {
namespace {

class SettingsViewTest : public testkit::DisplayTest {
 protected:
  // The ports point into the fixture and at `l10n`, so a frame made from them must not outlive
  // either.
  SettingFramePorts FramePorts(const l10n::AppLocalizations& l10n) {
    return SettingFramePorts{.loop = &loop(),
                             .urls = &urls_,
                             .prefs = &prefs_,
                             .l10n = &l10n,
                             .paths = utils::Paths("", "", ""),
                             .version = "1.4.2",
                             .build = "87",
                             .on_demo = [this] { ++demos_; }};
  }
  // The page's name tells which entry was asked for and how: privacyPolicy with `full_screen` set
  // gives "full-privacy", without it "pane-privacy".
  static EntryPageFactory Pages(const l10n::AppLocalizations& l10n) {
    return [&l10n](SettingItem item, bool full_screen) -> Gtk::Widget* {
      auto* page = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
      page->set_name(std::string(full_screen ? "full-" : "pane-") + std::string(PathSegment(item)));
      page->pack_start(*Gtk::make_managed<Gtk::Label>(l10n.Text(TitleText(item))));
      return page;
    };
  }

  testkit::FakeUrlOpener urls_;
  // Declared before `prefs_`, which is built from it; members are initialised in the order of
  // their declaration.
  std::unique_ptr<pref_helper::PreferenceStore> store_ = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs_{*store_};
  int demos_ = 0;
};

TEST_F(SettingsViewTest, LargeScreenSelectsOnTapAndKeepsTheList) {
  const auto& en = l10n::AppLocalizations::Of(l10n::Language::en);
  router::Router router("/home");
  router.SetTable(router::LargeScreenRouteConfig([] { return std::string("/home"); }));
  router.Go("/setting");
  // "/setting" names no entry, yet `at` needs the parameter: the wide table has to lead on to an
  // entry's route, and the first check below shows that it is the account's.
  LargeSettingCubit cubit(loop(), router, FromPathSegment(router.Top()->params.at("settingItem")));
  SettingFrame frame(FramePorts(en));
  Gtk::Window& window = Window(1280, 720);
  auto* view = Gtk::make_managed<LargeSettingView>(cubit, en, frame, Pages(en));
  window.add(*view);
  Show(window);

  ASSERT_NE(testkit::Find(window, "pane-account"), nullptr);
  EXPECT_TRUE(testkit::Find(window, "setting-account")->get_state_flags() &
              Gtk::STATE_FLAG_SELECTED);
  testkit::Click(window, "setting-general");
  EXPECT_EQ(router.Location(), "/setting/general");
  // The old page must be gone, not left in the pane beside the new one.
  EXPECT_EQ(testkit::Find(window, "pane-account"), nullptr);
  ASSERT_NE(testkit::Find(window, "pane-general"), nullptr);
  EXPECT_NE(testkit::Find(window, "setting-privacy"), nullptr);  // the list stays
  EXPECT_FALSE(testkit::Find(window, "setting-account")->get_state_flags() &
               Gtk::STATE_FLAG_SELECTED);

  testkit::Click(window, "setting-website");
  testkit::Click(window, "setting-rate");
  // Two buttons were clicked but one address was opened: rating only sets the preference checked
  // next.
  EXPECT_EQ(urls_.opened, std::vector<std::string>{std::string(WebsiteUrl())});
  EXPECT_TRUE(prefs_.reviewAutoPromptDisabled());

  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "settings-large");
}

TEST_F(SettingsViewTest, CompactListPushesTheEntryAndGoesBack) {
  for (l10n::Language language : l10n::kLanguages) {
    const auto& l10n = l10n::AppLocalizations::Of(language);
    router::Router router("/home");
    router.SetTable(router::CompactRouteConfig());
    router.Push("/setting");
    SettingFrame frame(FramePorts(l10n));
    // One pixel below 600, the widest window that gets the compact list.
    Gtk::Window& window = Window(599, 720);
    auto* view = Gtk::make_managed<CompactSettingView>(
        l10n, frame,
        [&router](SettingItem item) { router.Push(CompactTarget(router.Location(), item)); },
        [&router] { router.Pop(); });
    window.add(*view);
    Show(window);
    testkit::Click(window, "setting-privacy");
    EXPECT_EQ(router.Location(), "/setting/privacy");
    // Returns from "/setting/privacy" to "/setting". The window still holds the list, as nothing
    // ties it to the router, so its own back button can then lead to "/home".
    router.Pop();
    testkit::Click(window, "app-bar-back");
    EXPECT_EQ(router.Location(), "/home");
    testkit::ExpectAllNamed(window);
    ScreenshotsAtWidths(window, "settings-compact-" + std::string(l10n::LanguageCode(language)));
  }
}

TEST_F(SettingsViewTest, AFullScreenEntryPageHasItsTitleAndBack) {
  const auto& en = l10n::AppLocalizations::Of(l10n::Language::en);
  int backs = 0;
  Gtk::Window& window = Window(599, 720);
  window.add(*MakeFullScreenEntryPage(en, SettingItem::privacyPolicy,
                                      Pages(en)(SettingItem::privacyPolicy, true),
                                      [&] { ++backs; }));
  Show(window);
  // The content sits inside the frame under its own name, apart from the frame's
  // "setting-page-privacy".
  EXPECT_NE(testkit::Find(window, "full-privacy"), nullptr);
  testkit::Click(window, "app-bar-back");
  EXPECT_EQ(backs, 1);
  testkit::ExpectAllNamed(window);
}

}  // namespace
}  // namespace corvane::settings
