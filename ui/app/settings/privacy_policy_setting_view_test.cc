// The privacy page on a display: the switch shows "shareLog" and reaches the holder, the button
// opens the policy, every control is named.

#include "ui/app/settings/privacy_policy_setting_view.h"

#include "ui/runtime/fake_loop.h"
#include "ui/testkit/fake_ports.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

namespace corvane::settings {
namespace {

class PrivacyViewTest : public testkit::DisplayTest {};

TEST_F(PrivacyViewTest, SwitchAndButtonReachTheHolder) {
  if (IsSkipped()) return;
  auto store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs{*store};
  testkit::FakeUrlOpener urls;
  int starts = 0, stops = 0;
  PrivacyPolicyPorts ports{.prefs = &prefs, .urls = &urls};
  ports.start_share = [&starts] { ++starts; };
  ports.stop_share = [&stops] { ++stops; };
  Gtk::Window& window = Window(1280, 720);
  auto* page = Gtk::make_managed<PrivacyPolicySettingPage>(
      PrivacyPolicyPageDeps{loop(), testkit::En(), std::move(ports)});
  window.add(*page);
  Show(window);

  auto& sw = testkit::Get<Gtk::Switch>(window, "privacy-share-log");
  EXPECT_TRUE(sw.get_active());
  sw.set_active(false);
  testkit::PumpToIdle();
  EXPECT_FALSE(prefs.shareLog());
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(starts, 0);
  testkit::Get<Gtk::Button>(window, "privacy-open-policy").clicked();
  testkit::PumpToIdle();
  EXPECT_EQ(urls.opened.size(), 1u);
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "settings-privacy");
}

}  // namespace
}  // namespace corvane::settings
