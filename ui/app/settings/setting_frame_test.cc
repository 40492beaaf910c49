#include "ui/app/settings/setting_frame.h"

#include "ui/data/database/testing.h"
#include "ui/testkit/fake_ports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace corvane::settings {
namespace {

namespace fs = std::filesystem;
using database::testing::Await;
using database::testing::QueryText;
using database::testing::TempDir;

class RecordingSnacks final : public common::SnackHost {
 public:
  void ShowSnack(const std::string& message, runtime::Duration) override {
    shown.push_back(message);
  }
  std::vector<std::string> shown;
};

std::string CleanDbAsset() {
  const char* env = std::getenv("KIVO_CLEAN_DB");
  return env != nullptr ? env : "assets/clean.db";
}

class SettingFrameTest : public ::testing::Test {
 protected:
  SettingFrameTest()
      : paths_(dir_.File("support"), dir_.File("cache"), dir_.path()),
        store_(pref_helper::PreferenceStore::InMemory()),
        prefs_(*store_),
        provider_(loop_, nullptr) {
    fs::create_directories(paths_.resourceDir());
    provider_.SetDatabase(std::make_shared<database::AppDatabase>(loop_, paths_.getDbPath()));
    backup_ = std::make_unique<backup_service::BackupService>(
        loop_, backup_service::BackupPorts{.pool = &pool_,
                                           .provider = &provider_,
                                           .paths = paths_,
                                           .stop_core = [this]() -> runtime::Task<Result<void>> {
                                             ++stops_;
                                             co_return Result<void>{};
                                           },
                                           .open_database =
                                               [this](const std::string& path) {
                                                 return std::make_shared<database::AppDatabase>(
                                                     loop_, path);
                                               }});
    notices_.MountMessageArea(&snacks_);
    auto add = [](SQLite::Database& c) {
      c.exec(
          "INSERT INTO outbound_handlers (id, selected, country_code, sni, server_ip, config) "
          "VALUES (7001, 0, 'US', 'sni', '10.0.0.1', x'0a00')");
    };
    EXPECT_TRUE(Await(loop_, provider_.database()->Run(add)).has_value());
    prefs_.setWelcomeShown();
    prefs_.setDatabaseInitialized(true);
    prefs_.setSniff(false);
  }
  ~SettingFrameTest() override { notices_.MountMessageArea(nullptr); }

  SettingFramePorts Ports() {
    SettingFramePorts p{.urls = &urls_,
                        .prefs = &prefs_,
                        .notices = &notices_,
                        .l10n = &l10n::AppLocalizations::Of(l10n::Language::en),
                        .backup = backup_.get(),
                        .paths = paths_,
                        .clean_db_asset = CleanDbAsset()};
    p.confirm_reset = [this]() -> runtime::Task<bool> {
      ++asked_;
      co_return answer_reset_;
    };
    p.reset_complete = [this]() -> runtime::Task<bool> {
      ++completed_;
      co_return answer_exit_;
    };
    p.screen_shown = [this] { return screen_shown_; };
    p.exit_app = [this] { ++exits_; };
    return p;
  }

  Result<void> Run(runtime::Task<Result<void>> task) {
    std::optional<Result<void>> out;
    runtime::Spawn(loop_, database::testing::Collect<Result<void>>(std::move(task), &out));
    EXPECT_TRUE(loop_.RunUntil([&] { return out.has_value(); }));
    return out.value_or(quarl::Err(quarl::errors::New("never ended")));
  }
  std::string Nodes() {
    return QueryText(loop_, *provider_.database(), "SELECT count(*) FROM outbound_handlers");
  }

  TempDir dir_;
  runtime::FakeLoop loop_;
  runtime::BlockingPool pool_{1, "frame-test"};
  utils::Paths paths_;
  std::unique_ptr<pref_helper::PreferenceStore> store_;
  pref_helper::PrefHelperExtension prefs_;
  database_provider::DatabaseProvider provider_;
  std::unique_ptr<backup_service::BackupService> backup_;
  RecordingSnacks snacks_;
  common::RootNotices notices_;
  testkit::FakeUrlOpener urls_;
  bool answer_reset_ = false;
  bool answer_exit_ = false;
  bool screen_shown_ = true;
  int asked_ = 0, completed_ = 0, exits_ = 0, stops_ = 0;
};

TEST_F(SettingFrameTest, TheButtonsComeInTheirOrderAndTheLinksAreBuildSettings) {
  EXPECT_EQ(BottomButtons(),
            (std::vector<BottomButton>{
                BottomButton::website, BottomButton::rateKivo, BottomButton::tutorial,
                BottomButton::publishAds, BottomButton::repairDbSchema, BottomButton::reset,
                BottomButton::version, BottomButton::checkUpdate, BottomButton::bannerAd}));
  SettingFrame frame(Ports());
  frame.OpenWebsite();
  frame.OpenTutorial();
  frame.OpenPublishAds();
  EXPECT_EQ(urls_.opened,
            (std::vector<std::string>{std::string(WebsiteUrl()), std::string(TutorialUrl()),
                                      std::string(PublishAdsUrl())}));
  for (const std::string& url : urls_.opened) EXPECT_TRUE(url.starts_with("https://")) << url;
}

TEST_F(SettingFrameTest, RatingOnTheDesktopOnlyTurnsTheAutomaticPromptOff) {
  SettingFrame frame(Ports());
  EXPECT_FALSE(prefs_.reviewAutoPromptDisabled());
  frame.RateKivo();
  frame.RateKivo();
  EXPECT_TRUE(prefs_.reviewAutoPromptDisabled());
  EXPECT_TRUE(urls_.opened.empty());
  EXPECT_TRUE(snacks_.shown.empty());
}

TEST_F(SettingFrameTest, ClosingTheQuestionChangesNothing) {
  SettingFrame frame(Ports());
  ASSERT_TRUE(Run(frame.Reset()).has_value());
  EXPECT_EQ(asked_, 1);
  EXPECT_TRUE(prefs_.welcomeShown());
  EXPECT_TRUE(prefs_.databaseInitialized());
  EXPECT_EQ(Nodes(), "1\n");
  EXPECT_EQ(stops_, 0);
  EXPECT_EQ(completed_, 0);
}

TEST_F(SettingFrameTest, ResetBringsBackTheFirstRunStateAndExitLeaves) {
  answer_reset_ = true;
  answer_exit_ = true;
  SettingFrame frame(Ports());
  Result<void> r = Run(frame.Reset());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(prefs_.welcomeShown());
  EXPECT_TRUE(store_->containsKey("databaseInitialized"));
  EXPECT_FALSE(prefs_.databaseInitialized());
  EXPECT_FALSE(store_->containsKey("sniff"));
  EXPECT_EQ(Nodes(), "0\n");  // the clean database, whose default rows the next start inserts
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(completed_, 1);
  EXPECT_EQ(exits_, 1);
  EXPECT_TRUE(snacks_.shown.empty());
}

TEST_F(SettingFrameTest, ResetAfterTheScreenWentTellsInASnackAndCloseStays) {
  struct Case {
    bool shown;
    bool exit;
    int completed;
    int exits;
    std::vector<std::string> snacks;
  };
  const std::vector<Case> cases = {
      {true, false, 1, 0, {}},
      {false, true, 0, 0, {"Database and preferences have been reset. Restart Kivo to continue."}},
  };
  for (const Case& c : cases) {
    answer_reset_ = true;
    answer_exit_ = c.exit;
    screen_shown_ = c.shown;
    completed_ = exits_ = 0;
    snacks_.shown.clear();
    SettingFrame frame(Ports());
    ASSERT_TRUE(Run(frame.Reset()).has_value());
    EXPECT_EQ(completed_, c.completed);
    EXPECT_EQ(exits_, c.exits);
    EXPECT_EQ(snacks_.shown, c.snacks);
  }
}

TEST_F(SettingFrameTest, AMissingAssetFailsWithASnackAndThePreferencesStayCleared) {
  answer_reset_ = true;
  SettingFramePorts ports = Ports();
  ports.clean_db_asset = dir_.File("no/clean.db");
  SettingFrame frame(std::move(ports));
  Result<void> r = Run(frame.Reset());
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(snacks_.shown.size(), 1u);
  EXPECT_TRUE(snacks_.shown[0].starts_with("Failed to reset: ")) << snacks_.shown[0];
  EXPECT_FALSE(prefs_.welcomeShown());
  EXPECT_EQ(Nodes(), "1\n");
  EXPECT_EQ(stops_, 0);
}

}  // namespace
}  // namespace corvane::settings
