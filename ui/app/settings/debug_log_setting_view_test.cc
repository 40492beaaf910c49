// The debug log page on a display: the switch shows the stored value and reaches the holder,
// "Delete Debug Logs" turns the switch off and removes both folders, every control is named.

#include "ui/app/settings/debug_log_setting_view.h"

#include "ui/data/database/testing.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace corvane::settings {
namespace {

namespace fs = std::filesystem;

class DebugLogViewTest : public testkit::DisplayTest {
 protected:
  DebugLogSettingPage& Open() {
    window_ = &Window(1280, 720);
    DebugLogPorts ports;
    ports.prefs = &prefs_;
    ports.restart = [this]() -> runtime::Task<quarl::Error> {
      ++restarts_;
      co_return quarl::Error();
    };
    ports.ui_logger = [this](bool on) { ui_logger_ = on; };
    ports.api_logger = [this](bool on) { api_logger_ = on; };
    ports.tunnel_dir = dir_.File("debug_tunnel_logs");
    ports.fenra_dir = dir_.File("debug_fenra_logs");
    auto* page = Gtk::make_managed<DebugLogSettingPage>(
        DebugLogPageDeps{loop(), testkit::En(), std::move(ports)});
    window_->add(*page);
    Show(*window_);
    return *page;
  }
  void Pump() {
    for (int i = 0; i < 3; ++i) {
      testkit::PumpToIdle();
      loop().RunUntilIdle();
    }
  }
  void Write(const std::string& name) {
    fs::create_directories(fs::path(dir_.File(name)).parent_path());
    std::ofstream(dir_.File(name)) << "log";
  }

  database::testing::TempDir dir_;
  std::unique_ptr<pref_helper::PreferenceStore> store_ = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs_{*store_};
  Gtk::Window* window_ = nullptr;
  int restarts_ = 0;
  std::optional<bool> ui_logger_;
  std::optional<bool> api_logger_;
};

TEST_F(DebugLogViewTest, TheSwitchStoresAndSwitchesTheLoggers) {
  if (IsSkipped()) return;
  Open();
  auto& sw = testkit::Get<Gtk::Switch>(*window_, "debug-log-switch");
  EXPECT_FALSE(sw.get_active());
  EXPECT_FALSE(store_->containsKey("enableDebugLog"));
  sw.set_active(true);
  Pump();
  EXPECT_TRUE(prefs_.enableDebugLog());
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(ui_logger_, true);
  EXPECT_EQ(api_logger_, true);
  testkit::ExpectAllNamed(*window_);
  ScreenshotsAtWidths(*window_, "settings-debug-log");
}

TEST_F(DebugLogViewTest, DeleteTurnsTheSwitchOffAndRemovesBothFolders) {
  if (IsSkipped()) return;
  prefs_.setEnableDebugLog(true);
  Write("debug_tunnel_logs/1.4.2.txt");
  Write("debug_fenra_logs/kivo-go.txt");
  Write("tunnel_logs/1.4.2.txt");
  Open();
  auto& sw = testkit::Get<Gtk::Switch>(*window_, "debug-log-switch");
  EXPECT_TRUE(sw.get_active());
  testkit::Get<Gtk::Button>(*window_, "debug-log-delete").clicked();
  Pump();
  EXPECT_FALSE(sw.get_active());
  EXPECT_FALSE(prefs_.enableDebugLog());
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(ui_logger_, false);
  EXPECT_EQ(api_logger_, false);
  EXPECT_FALSE(fs::exists(dir_.File("debug_tunnel_logs")));
  EXPECT_FALSE(fs::exists(dir_.File("debug_fenra_logs")));
  EXPECT_TRUE(fs::exists(dir_.File("tunnel_logs/1.4.2.txt")));
}

}  // namespace
}  // namespace corvane::settings
