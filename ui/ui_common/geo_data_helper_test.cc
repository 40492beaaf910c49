// The geo data helper against the test web server as the geo sources and the rule file hosts,
// with the API server's processing as a fake that counts its calls.

#include "ui/ui_common/geo_data_helper.h"

#include "common/clock/clock.h"
#include "ui/http/http_client.h"
#include "ui/http/testing/web_fake.h"
#include "ui/runtime/fake_loop.h"
#include "ui/runtime/io_thread.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace corvane::ui_common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::testing::ReadText;
using http::testing::WebFake;
using quarl::Result;
using runtime::Task;

class CountingApi final : public quarl_api::ApiClientPort {
 public:
  Task<Result<kivo::api::DecodeResponse>> decode(std::string) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<Result<kivo::api::FetchSubscriptionContentResponse>> fetchSubscriptionContent(
      kivo::api::FetchSubscriptionContentRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<Result<kivo::api::HandlerUsableResponse>> handlerUsable(
      kivo::api::HandlerUsableRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<Result<int64_t>> rtt(kivo::api::RttTestRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<Result<kivo::api::DownloadResponse>> download(kivo::api::DownloadRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<quarl::Error> processGeoFiles() override {
    ++processed;
    co_return quarl::Error();
  }
  Task<Result<kivo::api::ParseClashRuleFileResponse>> parseClashRuleFile(std::string) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  int processed = 0;
};

class GeoDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = web_.Start(/*tls=*/false); !why.empty()) GTEST_SKIP() << why;
    web_.Serve("geosite.dat", "GEOSITE");
    web_.Serve("geoip.dat", "GEOIP");
    web_.Serve("rules-a.yaml", "payload: [a]");
    web_.Serve("rules-b.yaml", "payload: [b]");
    support_ = web_.Root() + "/../support";
    fs::create_directories(support_);
    paths_ = std::make_unique<utils::Paths>(support_, support_ + "/../cache", support_);
    urls_.clash_rule_urls = {web_.Url("/files/rules-a.yaml"), web_.Url("/files/rules-b.yaml")};
  }
  void TearDown() override {
    helper_.reset();
    loop_.RunUntilIdle();
  }
  GeoDataHelper& Make() {
    auto download = [this](std::string url, std::string dest) -> Task<quarl::Error> {
      auto get = http::DownloadToFile(url, dest);
      co_return co_await io_.Run(std::move(get));
    };
    auto urls = [this]() -> Task<Result<GeoUrls>> { co_return urls_; };
    helper_ = std::make_unique<GeoDataHelper>(loop_, jobs_, *store_, api_, *paths_, download, urls,
                                              web_.Url("/files/geosite.dat"),
                                              web_.Url("/files/geoip.dat"));
    return *helper_;
  }
  int Requests(const std::string& path) {
    int n = 0;
    for (const auto& line : web_.Requests()) n += nlohmann::json::parse(line)["path"] == path;
    return n;
  }
  void Pass(GeoDataHelper& h, bool update) {
    bool done = false;
    auto run = [](GeoDataHelper* h, bool update, bool* done) -> Task<void> {
      co_await h->makeGeoDataAvailable(update);
      *done = true;
    };
    runtime::Spawn(loop_, run(&h, update, &done));
    ASSERT_TRUE(loop_.RunUntil([&] { return done; }));
  }

  WebFake web_;
  runtime::FakeLoop loop_;
  runtime::IoThread io_;
  runtime::JobThread jobs_;
  std::unique_ptr<pref_helper::PreferenceStore> store_ = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs_{*store_};
  CountingApi api_;
  std::string support_;
  std::unique_ptr<utils::Paths> paths_;
  GeoUrls urls_;
  std::unique_ptr<GeoDataHelper> helper_;
};

TEST_F(GeoDataTest, AFirstStartFetchesEverythingAndSchedulesSevenDaysOn) {
  GeoDataHelper& h = Make();
  h.reset();
  ASSERT_TRUE(loop_.RunUntil([&] { return prefs_.lastGeoUpdate().has_value(); }));
  EXPECT_EQ(ReadText(paths_->getGeositePath()), "GEOSITE");
  EXPECT_EQ(ReadText(paths_->getGeoIPPath()), "GEOIP");
  EXPECT_EQ(api_.processed, 1);
  EXPECT_EQ(ReadText(*paths_->getClashRulesPath(urls_.clash_rule_urls[0])), "payload: [a]");
  ASSERT_TRUE(h.ScheduledDelay());
  EXPECT_EQ(*h.ScheduledDelay(), 24h * 7);

  // A rule URL that no set names any more: its file goes at the next pass.
  const std::string b = *paths_->getClashRulesPath(urls_.clash_rule_urls[1]);
  ASSERT_TRUE(fs::exists(b));
  urls_.clash_rule_urls.pop_back();
  Pass(h, false);
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(*paths_->getClashRulesPath(urls_.clash_rule_urls[0])));
  EXPECT_EQ(Requests("/files/geosite.dat"), 1);  // present: not fetched again without update
}

TEST_F(GeoDataTest, TheScheduleFollowsTheLastUpdateAndTheSetting) {
  const auto now = quarl::clock::WallNow();
  const struct {
    const char* name;
    std::optional<std::chrono::hours> last_ago;
    int64_t days;
    bool enabled;
    std::optional<runtime::Duration> delay;
    bool runs_now;
  } cases[] = {
      {"overdue", 24h * 10, 7, true, 24h * 7, true},
      {"two days ago", 24h * 2, 7, true, 24h * 5, false},
      {"interval 0 is a day", 24h * 2, 0, true, 24h * 1, true},
      {"disabled", std::nullopt, 7, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_->remove("lastGeoUpdate");
    if (c.last_ago) prefs_.setLastGeoUpdate(now - *c.last_ago);
    prefs_.setGeoUpdateInterval(c.days);
    prefs_.setAutoUpdateGeoFiles(c.enabled);
    const int before = api_.processed;
    GeoDataHelper& h = Make();
    h.reset();
    // The stored time keeps whole milliseconds.
    ASSERT_EQ(h.ScheduledDelay().has_value(), c.delay.has_value());
    if (c.delay) {
      EXPECT_LE(*c.delay - *h.ScheduledDelay(), runtime::Duration(1ms));
      EXPECT_GE(*c.delay - *h.ScheduledDelay(), runtime::Duration::zero());
    }
    if (c.runs_now) {
      ASSERT_TRUE(loop_.RunUntil([&] { return api_.processed == before + 1; }));
    } else {
      loop_.RunUntilIdle();
      EXPECT_EQ(api_.processed, before);
    }
  }
}

TEST_F(GeoDataTest, TwoCallersShareOneDownload) {
  GeoDataHelper& h = Make();
  std::optional<quarl::Error> a, b;
  auto run = [](GeoDataHelper* h, std::optional<quarl::Error>* out) -> Task<void> {
    out->emplace(co_await h->downloadAndProcessGeo());
  };
  runtime::Spawn(loop_, run(&h, &a));
  runtime::Spawn(loop_, run(&h, &b));
  ASSERT_TRUE(loop_.RunUntil([&] { return a && b; }));
  EXPECT_FALSE(*a);
  EXPECT_FALSE(*b);
  EXPECT_EQ(Requests("/files/geosite.dat"), 1);
  EXPECT_EQ(Requests("/files/geoip.dat"), 1);
  EXPECT_EQ(api_.processed, 1);
  // A failed source fails both and makes nothing.
  std::filesystem::remove(web_.Root() + "/geoip.dat");
  a.reset();
  b.reset();
  runtime::Spawn(loop_, run(&h, &a));
  runtime::Spawn(loop_, run(&h, &b));
  ASSERT_TRUE(loop_.RunUntil([&] { return a && b; }));
  EXPECT_TRUE(*a);
  EXPECT_TRUE(*b);
  EXPECT_EQ(api_.processed, 1);
}

}  // namespace
}  // namespace corvane::ui_common
