#include "ui/app/start_close/start_close_button_view.h"

#include "ui/app/start_close/inbound_view.h"

#include "ui/app/controller/testing/controller_fakes.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/style.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace corvane::start_close {
namespace {

using tm::QuarlStatus;

class StartCloseButtonViewTest : public testkit::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;  // no display: nothing of the fixture is made
    char tmpl[] = "/tmp/start-close-view-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    store_ = pref_helper::PreferenceStore::InMemory();
    prefs_ = std::make_unique<pref_helper::PrefHelperExtension>(*store_);
    prefs_->setRoutingMode("Default");
    prefs_->setInboundMode(tm::InboundMode::systemProxy);
    builder_.config = controller::testing::ConfigWithInbounds(10801, 10800);
    platform_ = std::make_unique<controller::testing::FakePlatform>(loop());
    controller::ControllerDeps deps{
        loop(),          *platform_, builder_,  *prefs_, notices_,
        dialogs_,        proxy_,     commands_, *pool_,  dir_ + "/grpc.sock",
        dir_ + "/config"};
    controller_ = std::make_unique<controller::QuarlController>(std::move(deps));
    cubit_ = std::make_unique<StartCloseCubit>(loop(), *prefs_, *controller_, notices_);
  }
  void TearDown() override {
    if (!controller_) {
      DisplayTest::TearDown();
      return;
    }
    cubit_.reset();
    controller_.reset();
    pool_.reset();
    loop().RunUntilIdle();
    std::filesystem::remove_all(dir_);
    DisplayTest::TearDown();
  }
  void ShowStatus(QuarlStatus s) {
    controller_->statusStream().Add(s);
    testkit::PumpToIdle();
  }

  std::string dir_;
  // Ended in TearDown before the display fixture lets go of its loop: a job still running posts
  // its completion to that loop.
  std::unique_ptr<runtime::BlockingPool> pool_ =
      std::make_unique<runtime::BlockingPool>(1, "start-close-view");
  std::unique_ptr<pref_helper::PreferenceStore> store_;
  std::unique_ptr<pref_helper::PrefHelperExtension> prefs_;
  common::RootNotices notices_;
  std::unique_ptr<controller::testing::FakePlatform> platform_;
  controller::testing::FakeConfigBuilder builder_;
  controller::testing::FakeDialogs dialogs_;
  controller::testing::FakeSystemProxy proxy_;
  controller::testing::FakeCommands commands_;
  std::unique_ptr<controller::QuarlController> controller_;
  std::unique_ptr<StartCloseCubit> cubit_;
};

TEST_F(StartCloseButtonViewTest, EachStatusShowsItsContentAndOnlyTheLargeButtonItsLabel) {
  const auto& en = l10n::AppLocalizations::Of(l10n::Language::en);
  Gtk::Window& window = Window(1280, 720);
  Gtk::Box box(Gtk::ORIENTATION_HORIZONTAL, 24);
  box.set_halign(Gtk::ALIGN_CENTER);
  box.set_valign(Gtk::ALIGN_CENTER);
  StartCloseButtonView small(*cubit_, StartCloseButtonSize::small, false, en);
  StartCloseButtonView middle(*cubit_, StartCloseButtonSize::middle, true, en);
  StartCloseButtonView large(*cubit_, StartCloseButtonSize::large, false, en);
  box.pack_start(small, Gtk::PACK_SHRINK);
  box.pack_start(middle, Gtk::PACK_SHRINK);
  box.pack_start(large, Gtk::PACK_SHRINK);
  window.add(box);
  Show(window);
  testkit::ExpectAllNamed(window);
  struct Case {
    QuarlStatus status;
    const char* name;
    const char* label;
    bool ring;
    bool sensitive;
    bool error;
  };
  const std::vector<Case> cases = {
      {QuarlStatus::disconnected, "disconnected", "Start", false, true, false},
      {QuarlStatus::preparing, "preparing", "Preparing", true, false, false},
      {QuarlStatus::connecting, "connecting", "Connecting", true, false, false},
      {QuarlStatus::connected, "connected", "Disconnect", false, true, true},
      {QuarlStatus::disconnecting, "disconnecting", "Disconnecting", true, false, true},
      {QuarlStatus::reconnecting, "reconnecting", "Reconnecting", true, false, false},
      {QuarlStatus::unknown, "unknown", "Unknown", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShowStatus(c.status);
    for (StartCloseButtonView* b : {&small, &middle, &large}) {
      EXPECT_EQ(b->Ring().get_visible(), c.ring);
      EXPECT_EQ(b->Icon().get_visible(), !c.ring);
      EXPECT_EQ(b->is_sensitive(), c.sensitive);
      EXPECT_EQ(b->get_style_context()->has_class("error"), c.error);
      EXPECT_EQ(b->get_tooltip_text(), c.label);
    }
    EXPECT_EQ(large.Label().get_text(), c.label);
    EXPECT_TRUE(large.Label().get_mapped());
    EXPECT_FALSE(small.Label().get_mapped());
    EXPECT_FALSE(middle.Label().get_mapped());
    ScreenshotsAtWidths(window, std::string("start-close-") + c.name, 200);
  }
}

TEST_F(StartCloseButtonViewTest, PressingStartsAndThenStopsTheCore) {
  const auto& en = l10n::AppLocalizations::Of(l10n::Language::en);
  Gtk::Window& window = Window(600, 200);
  StartCloseButtonView large(*cubit_, StartCloseButtonSize::large, false, en);
  window.add(large);
  Show(window);
  testkit::Click(window, "start-close-large");
  ASSERT_TRUE(loop().RunUntil([&] { return cubit_->State().status == QuarlStatus::connected; }));
  testkit::PumpToIdle();
  EXPECT_EQ(platform_->starts.size(), 1u);
  EXPECT_EQ(large.Label().get_text(), "Disconnect");
  testkit::Click(window, "start-close-large");
  ASSERT_TRUE(loop().RunUntil([&] { return cubit_->State().status == QuarlStatus::disconnected; }));
  EXPECT_EQ(platform_->stops, 1);
  // Another language rebuilds the texts only.
  large.SetTexts(l10n::AppLocalizations::Of(l10n::Language::zh));
  EXPECT_EQ(large.Label().get_text(), "启动");
}

TEST_F(StartCloseButtonViewTest, TheInboundChipsShowAndChangeTheMode) {
  InboundCubit inbound(loop(), *prefs_, *controller_, notices_);
  Gtk::Window& window = Window(600, 200);
  InboundView view(inbound, l10n::AppLocalizations::Of(l10n::Language::en));
  window.add(view);
  Show(window);
  testkit::ExpectAllNamed(window);
  EXPECT_TRUE(view.SystemProxy().Selected());
  EXPECT_FALSE(view.Tun().Selected());
  testkit::Click(window, "inbound-tun");
  testkit::PumpToIdle();
  EXPECT_EQ(inbound.State(), tm::InboundMode::tun);
  EXPECT_EQ(prefs_->inboundMode(), tm::InboundMode::tun);
  EXPECT_TRUE(view.Tun().Selected());
  EXPECT_FALSE(view.SystemProxy().Selected());
  // The selected chip asks again (a connected core would restart); it stays selected.
  testkit::Click(window, "inbound-tun");
  testkit::PumpToIdle();
  EXPECT_TRUE(view.Tun().Selected());
  ScreenshotsAtWidths(window, "inbound-chips", 120);
}

}  // namespace
}  // namespace corvane::start_close
