// The API client and the background services in the object graph, headless: made at start in the
// start-up order, the log upload started only while the user shares logs, and a failed API start
// kept as the start-up error before the window exists.

#include "ui/corvane/background/background_services.h"

#include "ui/ads/ads_provider.h"
#include "ui/common/notices.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/quarl_api/quarl_api_client.h"
#include "ui/runtime/fake_loop.h"
#include "ui/ui_common/auto_update_service.h"
#include "ui/ui_common/geo_data_helper.h"
#include "ui/ui_common/log_upload_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace corvane::background {
namespace {

class BackgroundServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kivo-bg-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // No quarl.so in this folder: the API client's start fails.
    paths_ = std::make_unique<utils::Paths>(dir_ + "/support", dir_ + "/cache", dir_ + "/exe");
    std::filesystem::create_directories(dir_ + "/cache");
    // Every address on loopback, on a port nothing listens on.
    ::setenv("KIVO_RELEASE_FEED", "http://127.0.0.1:9/releases", 1);
    ::setenv("KIVO_DOWNLOAD_BASE", "http://127.0.0.1:9/files", 1);
    ::setenv("KIVO_LOG_ENDPOINT", "http://127.0.0.1:9/api/upload-logs", 1);
    ::setenv("KIVO_GEOSITE_URL", "http://127.0.0.1:9/geosite.dat", 1);
    ::setenv("KIVO_GEOIP_URL", "http://127.0.0.1:9/geoip.dat", 1);
    ::setenv("KIVO_AD_ARCHIVE", "http://127.0.0.1:9/ads.zip", 1);
  }
  void TearDown() override {
    services_.reset();
    loop_.RunUntilIdle();
    for (const char* k : {"KIVO_RELEASE_FEED", "KIVO_DOWNLOAD_BASE", "KIVO_LOG_ENDPOINT",
                          "KIVO_GEOSITE_URL", "KIVO_GEOIP_URL", "KIVO_AD_ARCHIVE"}) {
      ::unsetenv(k);
    }
    std::filesystem::remove_all(dir_);
  }
  void Build() {
    services_ = std::make_unique<AppServices>();
    services_->Value<runtime::Loop>(loop_);
    services_->Value<common::RootNotices>(notices_);
    services_->Value<pref_helper::PreferenceStore>(*store_);
    services_->Value<pref_helper::PrefHelperExtension>(prefs_);
    BackgroundValues v{*paths_, dir_ + "/docs", "1.2.3", "7"};
    RegisterApiAndLogUpload(*services_, v);
    RegisterReleaseCheck(*services_, v);
    services_->Start();
    loop_.RunUntil([&] { return notices_.startupError.has_value(); }, std::chrono::seconds(10));
  }

  runtime::FakeLoop loop_;
  std::string dir_;
  std::unique_ptr<utils::Paths> paths_;
  std::unique_ptr<pref_helper::PreferenceStore> store_ = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs_{*store_};
  common::RootNotices notices_;
  std::unique_ptr<AppServices> services_;
};

TEST_F(BackgroundServicesTest, MadeAtStartInOrderWithTheLogUploadFollowingShareLog) {
  for (bool share : {true, false}) {
    SCOPED_TRACE(share);
    prefs_.setShareLog(share);
    notices_.startupError.reset();
    Build();
    const auto& order = services_->MadeOrder();
    auto at = [&](const char* name) {
      for (size_t i = 0; i < order.size(); ++i) {
        if (order[i] == name) return static_cast<int>(i);
      }
      return -1;
    };
    const int api = at(typeid(quarl_api::QuarlApiClient).name());
    const int upload = at(typeid(ui_common::LogUploadService).name());
    const int geo = at(typeid(ui_common::GeoDataHelper).name());
    const int ads = at(typeid(ads::AdsProvider).name());
    const int update = at(typeid(ui_common::AutoUpdateService).name());
    ASSERT_GE(api, 0);
    EXPECT_GT(upload, api);
    EXPECT_GT(geo, upload);
    EXPECT_GT(ads, geo);
    EXPECT_GT(update, ads);
    EXPECT_EQ(services_->Get<ui_common::LogUploadService>().Running(), share);
    // Before the window: the failed API start waits as the start-up error.
    ASSERT_TRUE(notices_.startupError.has_value());
    EXPECT_NE(notices_.startupError->find("quarl.so"), std::string::npos) << *notices_.startupError;
    EXPECT_TRUE(services_->Get<quarl_api::QuarlApiClient>().IsReady());
    services_.reset();
    loop_.RunUntilIdle();
  }
}

}  // namespace
}  // namespace corvane::background
