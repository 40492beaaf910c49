// "Check Update" over the real update service, the test web server as its release feed: what the
// button shows and says for no release, a newer one (skipped before or not) and a feed that fails.

#include "ui/app/settings/check_update.h"

#include "common/clock/clock.h"
#include "ui/http/testing/web_fake.h"
#include "ui/runtime/completion.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::settings {
namespace {

namespace fs = std::filesystem;

nlohmann::json Release(const std::string& tag) {
  return {{"tag_name", tag},     {"name", tag},    {"body", "notes"},
          {"prerelease", false}, {"draft", false}, {"assets", {{{"name", "kivo-x64.deb"}}}}};
}

class CheckUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = web_.Start(/*tls=*/false); !why.empty()) GTEST_SKIP() << why;
    cache_ = web_.Root() + "/../cache";
    fs::create_directories(cache_);
    // Checked just now: the daily check does not run during the test.
    prefs_->setInt("lastUpdateCheckTime", quarl::clock::UnixMillis());
    notices_.MountMessageArea(&shown_);
    ui_common::AutoUpdateOptions o;
    o.current_version = "1.2.3";
    o.asset_name = "kivo-x64.deb";
    o.cache_dir = cache_;
    o.feed_url = web_.Url("/files/releases.json");
    o.download_base = web_.Url("/files");
    // The download waits for the test, so that the button is seen while it runs.
    auto download = [this](std::string, std::string dest) -> runtime::Task<quarl::Error> {
      ++downloads_;
      runtime::Completion<bool> go = *release_;
      co_await go.Wait();
      std::ofstream(dest) << "DEB";
      co_return quarl::Error();
    };
    service_ = std::make_unique<ui_common::AutoUpdateService>(loop_, io_, jobs_, runner_, *prefs_,
                                                              o, download, nullptr, nullptr);
    cubit_ = std::make_unique<CheckUpdateCubit>(loop_, *service_, notices_,
                                                l10n::AppLocalizations::Of(l10n::Language::en));
    cubit_->Listen([this](const CheckUpdateState& s) { seen_.push_back(s); });
  }
  void TearDown() override {
    cubit_.reset();
    service_.reset();
    loop_.RunUntilIdle();
    notices_.MountMessageArea(nullptr);
  }
  std::vector<std::string> Snacks() const {
    std::vector<std::string> out;
    for (const auto& s : shown_.snacks) out.push_back(s.message);
    return out;
  }
  bool Idle() const { return !cubit_->State().checking && !cubit_->State().downloading; }

  http::testing::WebFake web_;
  runtime::FakeLoop loop_;
  runtime::IoThread io_;
  runtime::JobThread jobs_;
  runtime::ProcessRunner runner_;
  std::unique_ptr<pref_helper::PreferenceStore> prefs_ = pref_helper::PreferenceStore::InMemory();
  common::RootNotices notices_;
  common::RecordingNoticeHost shown_;
  std::string cache_;
  int downloads_ = 0;
  std::optional<runtime::Completion<bool>> release_{std::in_place, loop_};
  std::unique_ptr<ui_common::AutoUpdateService> service_;
  std::unique_ptr<CheckUpdateCubit> cubit_;
  std::vector<CheckUpdateState> seen_;
};

TEST_F(CheckUpdateTest, NoNewerReleaseSaysSoAndThePressCanComeAgain) {
  web_.Serve("releases.json", nlohmann::json::array({Release("v1.2.3")}).dump());
  EXPECT_EQ(cubit_->Label(), "Check Update");
  cubit_->Press();
  EXPECT_TRUE(cubit_->State().checking);
  EXPECT_FALSE(cubit_->State().Pressable());
  cubit_->Press();  // pressed again while it checks: nothing more
  ASSERT_TRUE(loop_.RunUntil([&] { return Idle(); }));
  EXPECT_EQ(Snacks(), (std::vector<std::string>{"No new versions"}));
  EXPECT_TRUE(cubit_->State().Pressable());
  EXPECT_EQ(downloads_, 0);
}

// A skipped version is offered all the same: the button is the user asking.
TEST_F(CheckUpdateTest, ANewerReleaseIsDownloadedWhileTheButtonSaysSo) {
  for (bool skipped : {false, true}) {
    SCOPED_TRACE(skipped);
    prefs_->remove("downloadedInstaller");
    if (skipped) prefs_->setString("skipVersion", "2.0.1");
    release_.emplace(loop_);
    seen_.clear();
    downloads_ = 0;
    web_.Serve("releases.json", nlohmann::json::array({Release("v2.0.1")}).dump());
    cubit_->Press();
    ASSERT_TRUE(loop_.RunUntil([&] { return downloads_ == 1; }));
    EXPECT_FALSE(cubit_->State().checking);
    EXPECT_EQ(cubit_->State().downloading, std::optional<std::string>("2.0.1"));
    EXPECT_FALSE(cubit_->State().Pressable());
    EXPECT_EQ(cubit_->Label(), "Downloading 2.0.1...");
    release_->Complete(true);
    ASSERT_TRUE(loop_.RunUntil([&] { return Idle(); }));
    EXPECT_EQ(cubit_->Label(), "Check Update");
    ASSERT_TRUE(service_->StoredInstaller().has_value());
    EXPECT_EQ(service_->StoredInstaller()->version, "2.0.1");
    EXPECT_TRUE(Snacks().empty());
    // Shown in order: checking, the download, its end.
    ASSERT_GE(seen_.size(), 3u);
    EXPECT_TRUE(seen_.front().checking);
    EXPECT_TRUE(seen_.back().Pressable());
  }
}

TEST_F(CheckUpdateTest, AFailingFeedShowsItsError) {
  // Nothing is served under that name: the feed answers 404.
  cubit_->Press();
  ASSERT_TRUE(loop_.RunUntil([&] { return Idle(); }));
  EXPECT_EQ(Snacks(), (std::vector<std::string>{"Failed to fetch latest release. Status: 404"}));
  EXPECT_TRUE(cubit_->State().Pressable());
  EXPECT_EQ(downloads_, 0);
}

}  // namespace
}  // namespace corvane::settings
