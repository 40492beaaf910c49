// The debug log page on a display: the switch shows the stored value and reaches the holder,
// "Delete Debug Logs" turns the switch off and removes both folders, "Upload" asks for a
// description first and shows its progress, "Save to Download" copies, every control is named.

#include "ui/app/settings/debug_log_setting_view.h"

#include "ui/common/layout.h"
#include "ui/data/database/testing.h"
#include "ui/runtime/completion.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace corvane::settings {
namespace {

namespace fs = std::filesystem;

class DebugLogViewTest : public testkit::DisplayTest {
 protected:
  DebugLogSettingPage& Open() {
    window_ = &Window(1280, 720);
    upload_done_.emplace(loop());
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
    ports.upload = [this](std::string reason) -> runtime::Task<quarl::Error> {
      reasons_.push_back(reason);
      auto wait = upload_done_->Wait();
      co_return co_await wait;
    };
    ports.downloads_dir = [this]() -> std::optional<std::string> { return dir_.File("Downloads"); };
    ports.now_ms = [] { return int64_t{1714566896789}; };
    stack_ = std::make_unique<Gtk::Stack>();
    pages_ = std::make_unique<widgets::StackPageHost>(*stack_);
    layout_.setFields(1280, 720);
    auto* page = Gtk::make_managed<DebugLogSettingPage>(DebugLogPageDeps{
        loop(), testkit::En(), std::move(ports), [this] {
          return widgets::EditorPlace{*window_, *pages_, layout_, loop(), testkit::En()};
        }});
    stack_->add(*page, "content");
    window_->add(*stack_);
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
  common::MyLayout layout_;
  std::unique_ptr<Gtk::Stack> stack_;
  std::unique_ptr<widgets::StackPageHost> pages_;
  std::vector<std::string> reasons_;
  // Made in Open(): the fixture's loop exists from SetUp on.
  std::optional<runtime::Completion<quarl::Error>> upload_done_;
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

TEST_F(DebugLogViewTest, UploadAsksFirstAndACancelledDialogStillUploads) {
  if (IsSkipped()) return;
  Open();
  auto& upload = testkit::Get<Gtk::Button>(*window_, "debug-log-upload");
  upload.clicked();
  Pump();
  auto& form = testkit::Get<Gtk::Dialog>("string-form");
  testkit::Settle(form);
  EXPECT_EQ(testkit::Get<Gtk::Label>(form, "string-form-title").get_text(),
            "Please describe the problem you encountered, if you have already contacted "
            "customer service, you can leave it blank");
  EXPECT_TRUE(reasons_.empty());  // nothing sent while the dialog is open
  testkit::Click(form, "string-form-cancel");
  Pump();
  EXPECT_EQ(reasons_, std::vector<std::string>{"no reason provided"});
  // Busy: the progress indicator in place of the label, the button still pressable.
  Gtk::Spinner* spinner = nullptr;
  for (Gtk::Widget* w : testkit::Descendants(upload)) {
    if (auto* found = dynamic_cast<Gtk::Spinner*>(w)) spinner = found;
  }
  ASSERT_NE(spinner, nullptr);
  EXPECT_TRUE(spinner->get_visible());
  EXPECT_TRUE(upload.get_sensitive());
  upload_done_->Complete(quarl::Error());
  Pump();
  EXPECT_FALSE(spinner->get_visible());
  testkit::ExpectAllNamed(*window_);
}

TEST_F(DebugLogViewTest, SaveToDownloadCopiesIntoANewFolder) {
  if (IsSkipped()) return;
  Write("debug_fenra_logs/kivo-go.txt");
  Write("debug_fenra_logs/.keep");
  Open();
  testkit::Get<Gtk::Button>(*window_, "debug-log-save").clicked();
  Pump();
  const std::string target = dir_.File("Downloads/kivo_debug_logs_1714566896789");
  EXPECT_TRUE(fs::exists(target + "/kivo-go.txt"));
  EXPECT_FALSE(fs::exists(target + "/.keep"));
}

}  // namespace
}  // namespace corvane::settings
