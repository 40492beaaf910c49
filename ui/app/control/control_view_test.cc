#include "ui/app/control/control_view.h"

#include "ui/app/control/control_help.h"
#include "ui/app/control/dns_switch_view.h"
#include "ui/app/controller/testing/controller_fakes.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace corvane::control {
namespace {

TEST(ControlHelpTest, SevenPointsInEnglishAndChineseOnly) {
  const auto en = ControlHelpTexts(l10n::AppLocalizations::Of(l10n::Language::en));
  const auto ru = ControlHelpTexts(l10n::AppLocalizations::Of(l10n::Language::ru));
  const auto zh = ControlHelpTexts(l10n::AppLocalizations::Of(l10n::Language::zh));
  ASSERT_EQ(en.size(), 7u);
  EXPECT_EQ(en[3], "FakeDNS can reduce latency");
  EXPECT_EQ(ru, en);
  EXPECT_EQ(zh[3], "FakeDNS 可以降低延迟");
}

class ControlViewTest : public testkit::DisplayTest {};

TEST_F(ControlViewTest, TheDrawerShowsTheInboundChipsAndTheHelp) {
  char tmpl[] = "/tmp/control-view-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs(*store);
  common::RootNotices notices;
  controller::testing::FakePlatform platform(loop());
  controller::testing::FakeConfigBuilder builder;
  controller::testing::FakeDialogs dialogs;
  controller::testing::FakeSystemProxy proxy;
  controller::testing::FakeCommands commands;
  runtime::BlockingPool pool{1, "control-test"};
  controller::ControllerDeps deps{loop(),         platform, builder,  prefs, notices,
                                  dialogs,        proxy,    commands, pool,  dir + "/grpc.sock",
                                  dir + "/config"};
  controller::QuarlController controller(std::move(deps));
  start_close::InboundCubit inbound(loop(), prefs, controller, notices);
  const auto& en = l10n::AppLocalizations::Of(l10n::Language::en);
  Gtk::Window& window = Window(1280, 720);
  ControlDrawer drawer(inbound, en);
  drawer.set_size_request(300, -1);
  drawer.set_halign(Gtk::ALIGN_END);
  window.add(drawer);
  Show(window);
  testkit::ExpectAllNamed(window);
  testkit::Click(window, "inbound-system-proxy");
  testkit::PumpToIdle();
  EXPECT_EQ(prefs.inboundMode(), tm::InboundMode::systemProxy);
  ScreenshotsAtWidths(window, "control-drawer");
  // The help button's mark is a question mark in a ring of the kit's, not the theme's question
  // icon, a diamond that reads as the replacement character of a missing glyph.
  auto& help_button = testkit::Get<Gtk::Button>(window, "control-help");
  auto* mark = dynamic_cast<Gtk::Label*>(help_button.get_child());
  ASSERT_NE(mark, nullptr);
  EXPECT_EQ(mark->get_text(), "?");
  EXPECT_TRUE(mark->get_style_context()->has_class("kivo-help-mark"));
  EXPECT_EQ(mark->get_allocated_width(), mark->get_allocated_height());
  testkit::Click(window, "control-help");
  testkit::PumpToIdle();
  Gtk::Dialog* help = nullptr;
  for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
    if (auto* d = dynamic_cast<Gtk::Dialog*>(w); d != nullptr && d->get_visible()) help = d;
  }
  ASSERT_NE(help, nullptr);
  testkit::ExpectAllNamed(*help);
  testkit::Settle(*help);
  testkit::Screenshot(*help,
                      "control-help-opened-at-" + std::to_string(window.get_allocated_width()));
  help->response(Gtk::RESPONSE_CLOSE);
  testkit::PumpToIdle();
  EXPECT_FALSE(help->get_visible());
  // Another language relabels the panel; the chosen mode stays chosen.
  drawer.SetTexts(l10n::AppLocalizations::Of(l10n::Language::ru));
  testkit::PumpToIdle();
  auto& proxy_chip = testkit::Get<widgets::ChoiceChip>(window, "inbound-system-proxy");
  EXPECT_EQ(proxy_chip.Label(),
            tm::localizedString(tm::InboundMode::systemProxy,
                                l10n::AppLocalizations::Of(l10n::Language::ru)));
  EXPECT_NE(proxy_chip.Label(), "System Proxy");
  EXPECT_TRUE(proxy_chip.Selected());
  std::filesystem::remove_all(dir);
}

TEST_F(ControlViewTest, TheFakeDnsCardShowsOnlyInTunModeAndStoresTheSwitch) {
  if (IsSkipped()) return;
  char tmpl[] = "/tmp/control-fake-dns-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs(*store);
  prefs.setInboundMode(tm::InboundMode::tun);
  common::RootNotices notices;
  controller::testing::FakePlatform platform(loop());
  controller::testing::FakeConfigBuilder builder;
  controller::testing::FakeDialogs dialogs;
  controller::testing::FakeSystemProxy proxy;
  controller::testing::FakeCommands commands;
  runtime::BlockingPool pool{1, "control-fake-dns-test"};
  controller::ControllerDeps deps{loop(),         platform, builder,  prefs, notices,
                                  dialogs,        proxy,    commands, pool,  dir + "/grpc.sock",
                                  dir + "/config"};
  controller::QuarlController controller(std::move(deps));
  start_close::InboundCubit inbound(loop(), prefs, controller, notices);
  const auto& en = l10n::AppLocalizations::Of(l10n::Language::en);
  Gtk::Window& window = Window(1280, 720);
  auto* card = Gtk::make_managed<FakeDnsView>(loop(), inbound, prefs, controller, notices);
  ControlDrawer drawer(inbound, en, {}, {card});
  drawer.set_size_request(300, -1);
  drawer.set_halign(Gtk::ALIGN_END);
  window.add(drawer);
  Show(window);
  testkit::ExpectAllNamed(window);
  ASSERT_TRUE(card->get_mapped());
  EXPECT_TRUE(testkit::Get<Gtk::Switch>(window, "fake-dns").get_active()) << "on by default";
  ScreenshotsAtWidths(window, "control-fake-dns");
  // No core runs: only the preference changes.
  testkit::Click(window, "fake-dns");
  ASSERT_TRUE(loop().RunUntil([&] { return !prefs.fakeDns(); }));
  testkit::PumpToIdle();
  EXPECT_FALSE(testkit::Get<Gtk::Switch>(window, "fake-dns").get_active());
  EXPECT_EQ(builder.builds, 0);

  testkit::Click(window, "inbound-system-proxy");
  ASSERT_TRUE(loop().RunUntil([&] { return inbound.State() == tm::InboundMode::systemProxy; }));
  testkit::PumpToIdle();
  EXPECT_FALSE(card->get_mapped());
  testkit::Click(window, "inbound-tun");
  ASSERT_TRUE(loop().RunUntil([&] { return inbound.State() == tm::InboundMode::tun; }));
  testkit::PumpToIdle();
  EXPECT_TRUE(card->get_mapped());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::control
