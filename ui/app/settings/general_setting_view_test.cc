// The general page on a display: the controls reach the holder, the fields hide with their
// switches, the note follows the latency method, the language page lists the machine-translated
// language after its note, and "Sync & Backup" holds the file row of the backup panel.

#include "ui/app/settings/general_setting_view.h"

#include "ui/data/database/testing.h"
#include "ui/runtime/completion.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/fake_ports.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace corvane::settings {
namespace {

// Puts the real page in a window over an in-memory preference store and records what leaves it:
// chosen locales in locales_, geo updates in geo_updates_. A test that needs the backup row must
// fill service_ before Open(), because the backup ports are built only there.
class GeneralViewTest : public testkit::DisplayTest {
 protected:
  GeneralSettingPage& Open(int width, l10n::Language language = l10n::Language::en) {
    window_ = &Window(width, 900);
    GeneralPorts ports;
    ports.prefs = &prefs_;
    ports.set_locale = [this](l10n::Language l) { locales_.push_back(l); };
    // Each opened page gets a fresh completion. update_geo stays suspended on it until the test
    // calls Complete(), which holds the busy state still long enough to be checked.
    geo_done_.emplace(loop());
    ports.update_geo = [this]() -> runtime::Task<quarl::Error> {
      ++geo_updates_;
      auto wait = geo_done_->Wait();
      co_return co_await wait;
    };
    std::optional<BackupPanelPorts> backup;
    if (service_) {
      backup = BackupPanelPorts{.service = service_.get(),
                                .picker = &picker_,
                                .notices = &notices_,
                                .l10n = &l10n::AppLocalizations::Of(language)};
    }
    // The ports left out keep their defaults, so there is no sync panel or cloud half, and the
    // sub-pages open on the page's own stack.
    auto* page = Gtk::make_managed<GeneralSettingPage>(GeneralPageDeps{
        loop(), l10n::AppLocalizations::Of(language), std::move(ports), std::move(backup)});
    window_->add(*page);
    Show(*window_);
    return *page;
  }
  // GTK events and loop tasks can each queue work for the other, so the two are drained in turn. A
  // chain that crosses between them more than three times would need more rounds.
  void Pump() {
    for (int i = 0; i < 3; ++i) {
      testkit::PumpToIdle();
      loop().RunUntilIdle();
    }
  }
  // The whole label text must match, not a part of it. is_visible() also asks the parents, so a
  // label inside a hidden row does not count as shown.
  bool ShowsText(const std::string& text) {
    for (Gtk::Widget* w : testkit::Descendants(*window_)) {
      auto* l = dynamic_cast<Gtk::Label*>(w);
      if (l && l->get_text() == text && l->is_visible()) return true;
    }
    return false;
  }

  // Declared before prefs_, whose initialiser dereferences it.
  std::unique_ptr<pref_helper::PreferenceStore> store_ = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs_{*store_};
  common::RootNotices notices_;
  testkit::FakeFilePicker picker_;
  std::unique_ptr<backup_service::BackupService> service_;
  Gtk::Window* window_ = nullptr;
  std::vector<l10n::Language> locales_;
  int geo_updates_ = 0;
  // Made in Open(): the fixture's loop exists from SetUp on.
  std::optional<runtime::Completion<quarl::Error>> geo_done_;
};

TEST_F(GeneralViewTest, UpdateNowShowsItsProgressAndStaysPressable) {
  if (IsSkipped()) return;
  Open(1280);
  auto& update = testkit::Get<Gtk::Button>(*window_, "general-geo-update");
  auto spinner_of = [](Gtk::Button& b) -> Gtk::Spinner* {
    for (Gtk::Widget* w : testkit::Descendants(b)) {
      if (auto* s = dynamic_cast<Gtk::Spinner*>(w)) return s;
    }
    return nullptr;
  };
  // The spinner is part of the button from the start and only its visibility changes, so it is
  // found while idle too.
  ASSERT_NE(spinner_of(update), nullptr);
  EXPECT_FALSE(spinner_of(update)->is_visible());
  update.clicked();
  Pump();
  EXPECT_EQ(geo_updates_, 1);
  EXPECT_TRUE(spinner_of(update)->is_visible());
  // This button stays sensitive while busy, unlike the two of the backup file row.
  EXPECT_TRUE(update.get_sensitive());
  EXPECT_FALSE(ShowsText("Update Now"));
  // The other button is not busy.
  EXPECT_TRUE(ShowsText("Restore to Default"));
  // A default-constructed Error means success; completing resumes the suspended update_geo.
  geo_done_->Complete(quarl::Error());
  Pump();
  EXPECT_FALSE(spinner_of(update)->is_visible());
  EXPECT_TRUE(ShowsText("Update Now"));
}

TEST_F(GeneralViewTest, TheControlsReachTheHolderAndFieldsFollowTheirSwitches) {
  if (IsSkipped()) return;
  Open(1280);
  EXPECT_TRUE(ShowsText("Time used to retrieve a result"));
  // Item "1" is Rtt. The note checked before this belongs to the previous method and has to
  // disappear with it.
  testkit::Choose(*window_, "general-ping-mode", "1");
  Pump();
  EXPECT_EQ(prefs_.pingMode(), pref_helper::PingMode::Rtt);
  EXPECT_FALSE(ShowsText("Time used to retrieve a result"));

  auto& geo = testkit::Get<Gtk::Entry>(*window_, "general-geo-interval");
  EXPECT_EQ(geo.get_text(), "7");
  // 0 lies below the smallest interval, so the field is corrected: both the entry's text and the
  // stored value become 1.
  geo.set_text("0");
  Pump();
  EXPECT_EQ(geo.get_text(), "1");
  EXPECT_EQ(prefs_.geoUpdateInterval(), 1);
  testkit::Get<Gtk::Switch>(*window_, "general-auto-geo").set_active(false);
  Pump();
  // The row is hidden, not destroyed, so the reference taken earlier can still be used.
  EXPECT_FALSE(geo.is_visible());

  auto& size = testkit::Get<Gtk::Entry>(*window_, "general-speed-test-size");
  // Unlike the interval, a size that is too small is not corrected: 999 writes nothing, while 1000
  // is stored. The raw key is checked because the getter could answer with a default.
  size.set_text("999");
  Pump();
  EXPECT_FALSE(store_->containsKey("outboundSpeedTestBytes"));
  size.set_text("1000");
  Pump();
  EXPECT_EQ(prefs_.outboundSpeedTestBytes(), 1000);

  testkit::Get<Gtk::Switch>(*window_, "general-node-tests").set_active(false);
  Pump();
  EXPECT_FALSE(prefs_.autoTestNodes());
  EXPECT_FALSE(testkit::Get<Gtk::Entry>(*window_, "general-node-interval").is_visible());

  testkit::Choose(*window_, "general-theme", "2");
  Pump();
  EXPECT_EQ(prefs_.themeMode(), pref_helper::ThemeMode::dark);
  testkit::ExpectAllNamed(*window_);
  ScreenshotsAtWidths(*window_, "settings-general");
}

TEST_F(GeneralViewTest, TheLanguagePageChoosesAndKeepsTheListBehindIt) {
  if (IsSkipped()) return;
  GeneralSettingPage& page = Open(1280);
  testkit::Click(*window_, "general-language");
  Pump();
  EXPECT_TRUE(
      ShowsText("The following languages are translated by AI, which may not be accurate."));
  // Radio buttons are collected in widget order, so this also fixes the machine-translated
  // language as the last row.
  std::vector<std::string> order;
  for (Gtk::Widget* w : testkit::Descendants(*window_)) {
    if (auto* r = dynamic_cast<Gtk::RadioButton*>(w)) order.push_back(r->get_label());
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"简体中文(中国)", "English(United States)", "русский"}));
  EXPECT_TRUE(testkit::Get<Gtk::RadioButton>(*window_, "language-en").get_active());
  testkit::Click(*window_, "language-ru");
  Pump();
  // Comparing the whole vector shows that the locale was set exactly once, and that opening the
  // page with English already active set nothing.
  EXPECT_EQ(locales_, std::vector<l10n::Language>{l10n::Language::ru});
  EXPECT_EQ(store_->getInt("language"), 2);
  testkit::ExpectAllNamed(*window_);
  ScreenshotsAtWidths(*window_, "settings-language");
  testkit::Click(*window_, "language-back");
  Pump();
  EXPECT_EQ(page.get_visible_child_name(), "list");
}

TEST_F(GeneralViewTest, SyncAndBackupHoldsTheFileRow) {
  if (IsSkipped()) return;
  // The folder is declared first, so it is removed last, after the pool and the database provider
  // that work inside it.
  database::testing::TempDir dir;
  utils::Paths paths(dir.File("support"), dir.File("cache"), dir.path());
  std::filesystem::create_directories(paths.resourceDir());
  runtime::BlockingPool pool{1, "general-view-backup"};
  database_provider::DatabaseProvider provider(
      loop(), std::make_shared<database::AppDatabase>(loop(), paths.getDbPath()));
  backup_service::BackupPorts bp{.pool = &pool, .provider = &provider, .paths = paths};
  // No core runs here, so stopping it succeeds at once.
  bp.stop_core = []() -> runtime::Task<quarl::Result<void>> { co_return quarl::Result<void>{}; };
  bp.open_database = [this](const std::string& p) {
    return std::make_shared<database::AppDatabase>(loop(), p);
  };
  service_ = std::make_unique<backup_service::BackupService>(loop(), std::move(bp));
  Open(1280);
  testkit::Click(*window_, "general-sync-backup");
  Pump();
  // The picker must have its answer before the click. It is the same folder that the wait below
  // searches.
  picker_.answer = dir.path();
  testkit::Click(*window_, "backup-export");
  // The backup file can appear before the operation has ended, so the wait asks for both the file
  // and backingUp() being false. Otherwise the button could still be disabled when it is checked.
  ASSERT_TRUE(loop().RunUntil([&] {
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with("kivo_backup_")) return !service_->backingUp();
    }
    return false;
  }));
  Pump();
  // Export asks for a folder, not a file name; at(0) throws if the picker was never asked.
  EXPECT_TRUE(picker_.requests.at(0).folder);
  EXPECT_TRUE(testkit::Get<Gtk::Button>(*window_, "backup-export").get_sensitive());
  testkit::ExpectAllNamed(*window_);
  ScreenshotsAtWidths(*window_, "settings-sync-backup");
  // The service refers to the pool and provider declared in this test, but the fixture would
  // destroy it only after them. So the page, which points at the service, goes first, and then the
  // service while those locals still exist.
  window_->remove();
  service_.reset();
}

}  // namespace
}  // namespace corvane::settings
