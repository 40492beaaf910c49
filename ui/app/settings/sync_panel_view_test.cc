// "Sync & Backup" with its sync panel on a display: shown only to a signed-in user, the switches
// and the password field reach the holder, Save clears the unsaved note, and the page at the four
// widths.
#include "ui/app/settings/general_setting_view.h"
#include "ui/app/settings/sync_panel_view.h"
#include "ui/data/database/testing.h"
#include "ui/data/sync_service/testing.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace corvane::settings {
namespace {

namespace db = corvane::database;

class SyncPanelViewTest : public testkit::DisplayTest {
 protected:
  void MakeService() {
    database_ = std::make_shared<db::AppDatabase>(loop(), dir_.File("quarl_database.sqlite"));
    provider_ = std::make_unique<database_provider::DatabaseProvider>(loop(), database_);
    auth_ = std::make_unique<sync_service::testing::TestAuth>(loop());
    sync_service::SyncPorts ports;
    ports.auth = auth_.get();
    ports.provider = provider_.get();
    ports.backend = &backend_;
    ports.storage = &storage_;
    ports.preferences = store_.get();
    ports.pool = &pool_;
    ports.device_id = "device-a";
    ports.log = [](utils::Level, std::string, std::string) {};
    service_ = std::make_shared<sync_service::SyncService>(loop(), std::move(ports));
  }
  GeneralSettingPage& Open(int width, bool signed_in) {
    window_ = &Window(width, 1000);
    GeneralPorts ports;
    ports.prefs = &prefs_;
    ports.set_locale = [](l10n::Language) {};
    ports.update_geo = []() -> runtime::Task<quarl::Error> { co_return quarl::Error(); };
    SyncPanelPorts sync{service_.get(), store_.get(), [signed_in] { return signed_in; }};
    std::filesystem::create_directories(paths_.resourceDir());
    backup_service::BackupPorts bp{.pool = &pool_, .provider = provider_.get(), .paths = paths_};
    bp.stop_core = []() -> runtime::Task<quarl::Result<void>> { co_return quarl::Result<void>{}; };
    bp.open_database = [this](const std::string& p) {
      return std::make_shared<db::AppDatabase>(loop(), p);
    };
    backups_ = std::make_unique<backup_service::BackupService>(loop(), std::move(bp));
    BackupPanelPorts file{.service = backups_.get(), .picker = nullptr, .notices = &notices_,
                          .l10n = &testkit::En()};
    CloudBackupPanelPorts cloud;
    cloud.actions.latest = []() -> runtime::Task<quarl::Result<std::optional<std::string>>> {
      co_return std::optional<std::string>("2026-12-29T21:04:05.123.db");
    };
    cloud.service = backups_.get();
    cloud.storage = &storage_;
    cloud.notices = &notices_;
    cloud.l10n = &testkit::En();
    cloud.signed_in = signed_in;
    auto* page = Gtk::make_managed<GeneralSettingPage>(
        GeneralPageDeps{loop(), testkit::En(), std::move(ports), file, sync, cloud});
    window_->add(*page);
    Show(*window_);
    testkit::Click(*window_, "general-sync-backup");
    Pump();
    return *page;
  }
  void Pump() {
    for (int i = 0; i < 3; ++i) {
      testkit::PumpToIdle();
      loop().RunUntilIdle();
    }
  }
  bool ShowsText(const std::string& text) {
    for (Gtk::Widget* w : testkit::Descendants(*window_)) {
      auto* l = dynamic_cast<Gtk::Label*>(w);
      if (l && l->get_text() == text && l->is_visible() && l->get_mapped()) return true;
    }
    return false;
  }

  db::testing::TempDir dir_;
  utils::Paths paths_{dir_.File("support"), dir_.File("cache"), dir_.path()};
  common::RootNotices notices_;
  std::unique_ptr<backup_service::BackupService> backups_;
  runtime::BlockingPool pool_{1, "sync-view"};
  std::unique_ptr<pref_helper::PreferenceStore> store_ = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs_{*store_};
  std::shared_ptr<db::AppDatabase> database_;
  std::unique_ptr<database_provider::DatabaseProvider> provider_;
  std::unique_ptr<sync_service::testing::TestAuth> auth_;
  sync_service::testing::MemoryBackend backend_;
  ssh_server::MemorySecureStorage storage_;
  std::shared_ptr<sync_service::SyncService> service_;
  Gtk::Window* window_ = nullptr;
};

TEST_F(SyncPanelViewTest, SignedOutShowsNoPanelAndNoDivider) {
  if (IsSkipped()) return;
  MakeService();
  Open(1280, false);
  EXPECT_FALSE(testkit::Find(*window_, "sync-node-sub"));
  EXPECT_FALSE(ShowsText("Database Backup"));
  EXPECT_FALSE(testkit::Find(*window_, "backup-upload")->get_mapped());  // no cloud row
  EXPECT_TRUE(testkit::Find(*window_, "backup-password"));
  window_->remove();
}

TEST_F(SyncPanelViewTest, SwitchesAndThePasswordReachTheHolder) {
  if (IsSkipped()) return;
  MakeService();
  storage_.values["syncPassword"] = "saved";
  auth_->Set(sync_service::AuthState{sync_service::User{"user-1", "a@example.com"}});
  Pump();
  Open(1280, true);
  EXPECT_TRUE(ShowsText("Database Backup"));
  EXPECT_TRUE(ShowsText("Node/Subscription"));
  EXPECT_TRUE(ShowsText("Current Backup 2026-12-29 21:04:05"));
  EXPECT_TRUE(testkit::Find(*window_, "backup-delete-cloud")->get_mapped());
  EXPECT_FALSE(testkit::Get<Gtk::ToggleButton>(*window_, "sync-lan").get_sensitive());
  EXPECT_EQ(testkit::Get<Gtk::Entry>(*window_, "sync-password").get_text(), "saved");
  EXPECT_FALSE(testkit::Get<Gtk::Entry>(*window_, "sync-password").get_visibility());

  testkit::Get<Gtk::Switch>(*window_, "sync-route").set_active(true);
  Pump();
  EXPECT_EQ(store_->getBool("syncRoute"), true);
  ASSERT_TRUE(loop().RunUntil([&] { return service_->enabled(); }));
  EXPECT_FALSE(backend_.takes.empty());  // turning the first group on fetched at once

  testkit::Get<Gtk::Entry>(*window_, "backup-password").set_text("backup one");
  testkit::Click(*window_, "backup-password-save");
  Pump();
  EXPECT_EQ(storage_.values["backupPassword"], "backup one");
  testkit::Get<Gtk::Entry>(*window_, "sync-password").set_text("new one");
  Pump();
  EXPECT_TRUE(ShowsText("Unsaved"));
  testkit::ExpectAllNamed(*window_);
  ScreenshotsAtWidths(*window_, "settings-sync-and-backup");
  testkit::Click(*window_, "sync-save");
  Pump();
  EXPECT_FALSE(ShowsText("Unsaved"));
  EXPECT_EQ(storage_.values["syncPassword"], "new one");
  window_->remove();
}

// In the two-pane settings the list's half is as wide as the page's: the cloud buttons held as one
// line made the page 400 pixels at the least, and a window with it open could not be narrower
// than 894. They keep one line where the page is wide and wrap where it is not.
TEST_F(SyncPanelViewTest, TheCloudButtonsWrapRatherThanHoldTheWidth) {
  if (IsSkipped()) return;
  MakeService();
  auth_->Set(sync_service::AuthState{sync_service::User{"user-1", "a@example.com"}});
  Pump();
  Open(1280, true);
  int sum = 0, widest = 0;
  std::vector<Gtk::Widget*> buttons;
  for (const char* name : {"backup-upload", "backup-restore", "backup-delete-cloud"}) {
    Gtk::Widget* b = testkit::Find(*window_, name);
    ASSERT_NE(b, nullptr) << name;
    int min = 0, nat = 0;
    b->get_preferred_width(min, nat);
    sum += nat;
    widest = std::max(widest, nat);
    buttons.push_back(b);
  }
  Gtk::Widget* row = buttons[0]->get_parent()->get_parent();
  int min = 0, nat = 0;
  row->get_preferred_width(min, nat);
  EXPECT_LT(min, sum);
  EXPECT_GE(min, widest);
  // Wide: one line.
  for (Gtk::Widget* b : buttons) {
    EXPECT_EQ(b->get_allocation().get_y(), buttons[0]->get_allocation().get_y());
  }
  window_->remove();
}

// The file row's two buttons and the cloud and LAN chips (with the sync button at the end) were
// the page's widest rows once the cloud buttons wrapped: a window of 600 with the page open was
// 618. Each row wraps where the page is narrow and keeps one line where it is wide.
TEST_F(SyncPanelViewTest, TheFileRowAndTheSyncKindsWrapRatherThanHoldTheWidth) {
  if (IsSkipped()) return;
  MakeService();
  auth_->Set(sync_service::AuthState{sync_service::User{"user-1", "a@example.com"}});
  Pump();
  Open(1280, true);
  // The lines are read from the allocation: the page laid out at its width first.
  testkit::ResizeAndSettle(*window_, 1280, 1000);
  struct Row {
    std::vector<const char*> names;  // the row is their nearest common holder
    const char* wrapping;            // the ones that may go to a line of their own
  };
  for (const Row& r : {Row{{"backup-export", "backup-select"}, "both"},
                       Row{{"sync-cloud", "sync-lan", "sync-now"}, "the two chips"}}) {
    SCOPED_TRACE(r.names[0]);
    int sum = 0, widest = 0;
    std::vector<Gtk::Widget*> parts;
    for (const char* name : r.names) {
      Gtk::Widget* w = testkit::Find(*window_, name);
      ASSERT_NE(w, nullptr) << name;
      int min = 0, nat = 0;
      w->get_preferred_width(min, nat);
      sum += min;
      widest = std::max(widest, min);
      parts.push_back(w);
    }
    Gtk::Widget* row = parts[0]->get_parent();
    auto holds = [](Gtk::Widget* outer, Gtk::Widget* w) {
      for (; w != nullptr; w = w->get_parent()) {
        if (w == outer) return true;
      }
      return false;
    };
    while (row != nullptr &&
           !std::all_of(parts.begin(), parts.end(), [&](Gtk::Widget* w) { return holds(row, w); }))
      row = row->get_parent();
    ASSERT_NE(row, nullptr);
    int min = 0, nat = 0;
    row->get_preferred_width(min, nat);
    EXPECT_LT(min, sum) << r.wrapping << " held on one line at the least";
    EXPECT_GE(min, widest);
    // Wide: one line, each part beside the first (measured in the window: the parts sit in holders
    // of their own, and the sync button is not as tall as the chips).
    auto top = [this](Gtk::Widget* w) {
      int x = 0, y = 0;
      w->translate_coordinates(*window_, 0, 0, x, y);
      return y;
    };
    const int first = top(parts[0]), first_end = first + parts[0]->get_allocated_height();
    for (Gtk::Widget* w : parts) {
      EXPECT_LT(top(w), first_end) << w->get_name();
      EXPECT_GT(top(w) + w->get_allocated_height(), first) << w->get_name();
    }
  }
  window_->remove();
}

}  // namespace
}  // namespace corvane::settings
