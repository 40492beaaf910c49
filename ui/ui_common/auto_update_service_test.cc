// Release checks against the test web server as the release feed and file server, with a
// terminal stand-in on PATH that records what it was asked to run.

#include "ui/ui_common/auto_update_service.h"

#include "ui/http/http_client.h"
#include "ui/http/testing/web_fake.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace corvane::ui_common {
namespace {

namespace fs = std::filesystem;
using http::testing::ReadText;
using http::testing::TrustOnly;
using http::testing::WebFake;

nlohmann::json Release(const std::string& tag, bool pre, std::vector<std::string> assets) {
  nlohmann::json a = nlohmann::json::array();
  for (auto& n : assets) a.push_back({{"name", n}, {"size", 3}});
  return {{"tag_name", tag},   {"name", tag},    {"body", "notes of " + tag},
          {"prerelease", pre}, {"draft", false}, {"assets", a}};
}

TEST(ReleasePick, TheNewestUsableReleaseWithThisMachinesInstaller) {
  const std::string deb = "kivo-x64.deb";
  const struct {
    const char* name;
    nlohmann::json feed;
    std::optional<std::string> offered;
  } cases[] = {
      {"a newer prerelease only",
       {Release("v3.0.0", true, {deb}), Release("v1.0.0", false, {deb})},
       std::nullopt},
      {"newest lacks the asset",
       {Release("v2.1.0", false, {"kivo-x64.rpm"}), Release("v2.0.1", false, {deb})},
       "2.0.1"},
      {"not newer", {Release("v1.2.3", false, {deb})}, std::nullopt},
      {"a tag with a shell command", {Release("1.2;touch x", false, {deb})}, std::nullopt},
      {"a tag with a path", {Release("../1.2", false, {deb})}, std::nullopt},
      {"refused tag, then a plain one",
       {Release("9.9$(id)", false, {deb}), Release("v2.0.0", false, {deb})},
       "2.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto releases = ParseReleases(c.feed.dump());
    ASSERT_TRUE(releases) << releases.error().Message();
    auto r = PickRelease(*releases, "1.2.3", deb);
    EXPECT_EQ(r ? std::optional<std::string>(r->version()) : std::nullopt, c.offered);
  }
  for (const char* bad :
       {"{}", "[1]", R"([{"name":"x"}])", R"([{"tag_name":"v1","prerelease":"no"}])", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseReleases(bad));
  }
}

TEST(ReleasePick, VersionsAndInstallerNames) {
  for (const char* ok : {"1", "1.2", "1.2.3", "10.20.30.40"}) EXPECT_TRUE(IsPlainVersion(ok)) << ok;
  for (const char* bad :
       {"", "1.", ".1", "1..2", "1.2.3.4.5", "1.2;x", "../1.2", "1.2 ", "v1.2", "1.2\n"}) {
    EXPECT_FALSE(IsPlainVersion(bad)) << bad;
  }
  EXPECT_EQ(AssetName(false, "x86_64"), "kivo-x64.deb");
  EXPECT_EQ(AssetName(true, "x86_64"), "kivo-x64.rpm");
  EXPECT_EQ(AssetName(false, "arm64"), "kivo-arm64.deb");
  EXPECT_EQ(AssetName(true, "aarch64"), "kivo-arm64.rpm");
}

class UpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = web_.Start(/*tls=*/true); !why.empty()) GTEST_SKIP() << why;
    trust_.emplace(web_.CaFile());
    cache_ = web_.Root() + "/../cache";
    fs::create_directories(cache_);
    bin_ = web_.Root() + "/../bin";
    fs::create_directories(bin_);
    fs::create_symlink(KIVO_FAKE_TERMINAL, bin_ + "/gnome-terminal");
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
    ::setenv("KIVO_TERMINAL_LOG", (bin_ + "/argv.json").c_str(), 1);
  }
  void TearDown() override {
    service_.reset();
    loop_.RunUntilIdle();
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("KIVO_TERMINAL_LOG");
  }
  void Feed(const nlohmann::json& releases) { web_.Serve("releases.json", releases.dump()); }
  AutoUpdateService& Make() {
    AutoUpdateOptions o;
    o.current_version = "1.2.3";
    o.asset_name = "kivo-x64.deb";
    o.cache_dir = cache_;
    o.feed_url = web_.Url("/files/releases.json");
    o.download_base = web_.Url("/files");
    auto download = [this](std::string url, std::string dest) -> runtime::Task<quarl::Error> {
      auto get = http::DownloadToFile(url, dest);
      co_return co_await io_.Run(std::move(get));
    };
    service_ = std::make_unique<AutoUpdateService>(
        loop_, io_, jobs_, runner_, *prefs_, o, download,
        [this](const GitHubRelease& r) { offered_.push_back(r.version()); },
        [this](const DownloadedInstaller& d) { ready_.push_back(d.version); });
    return *service_;
  }
  template <class T>
  T Await(runtime::Task<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    auto store = [](runtime::Task<T> t,
                    std::shared_ptr<std::optional<T>> o) -> runtime::Task<void> {
      o->emplace(co_await std::move(t));
    };
    runtime::Spawn(loop_, store(std::move(task), out));
    EXPECT_TRUE(loop_.RunUntil([&] { return out->has_value(); }));
    return std::move(**out);
  }
  int CacheFiles() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(cache_)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }

  WebFake web_;
  std::optional<TrustOnly> trust_;
  runtime::FakeLoop loop_;
  runtime::IoThread io_;
  runtime::JobThread jobs_;
  runtime::ProcessRunner runner_;
  std::unique_ptr<pref_helper::PreferenceStore> prefs_ = pref_helper::PreferenceStore::InMemory();
  std::unique_ptr<AutoUpdateService> service_;
  std::vector<std::string> offered_, ready_;
  std::string cache_, bin_, old_path_;
};

TEST_F(UpdateServiceTest, ANewerReleaseIsOfferedDownloadedAndShownInTheTerminal) {
  Feed(
      {Release("v2.1.0-beta", true, {"kivo-x64.deb"}), Release("v2.0.1", false, {"kivo-x64.deb"})});
  web_.Serve("kivo-x64.deb", "DEB");
  AutoUpdateService& s = Make();
  ASSERT_TRUE(loop_.RunUntil([&] { return !offered_.empty(); }));
  EXPECT_EQ(offered_, (std::vector<std::string>{"2.0.1"}));
  EXPECT_TRUE(prefs_->getInt("lastUpdateCheckTime").has_value());

  auto latest = Await(s.getLatestRelease());
  ASSERT_TRUE(latest && *latest);
  EXPECT_FALSE(Await(s.updateToRelease(**latest)));
  const std::string path = cache_ + "/2.0.1_kivo-x64.deb";
  EXPECT_EQ(ReadText(path), "DEB");
  EXPECT_EQ(ready_, (std::vector<std::string>{"2.0.1"}));
  ASSERT_TRUE(s.StoredInstaller());
  EXPECT_EQ(s.StoredInstaller()->path, path);
  EXPECT_EQ(s.StoredInstaller()->newFeatures, "notes of v2.0.1");

  EXPECT_FALSE(Await(s.installLocalInstaller()));
  nlohmann::json argv = nlohmann::json::parse(ReadText(bin_ + "/argv.json"));
  EXPECT_EQ(argv, nlohmann::json(InstallTerminalArgs(false, path)));
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(argv[0], "--");
  EXPECT_EQ(argv[1], "bash");
  EXPECT_EQ(argv[2], "-c");
  EXPECT_EQ(argv[3],
            "echo \"Running the following command to update Kivo:\"; echo \"sudo dpkg -i $1\"; "
            "bash");
  EXPECT_EQ(argv[4], "_");
  EXPECT_EQ(argv[5], path);

  // Skipped, the installer goes and the version is not offered again.
  s.setSkipCurrentVersion();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(prefs_->getString("skipVersion"), std::optional<std::string>("2.0.1"));
  offered_.clear();
  EXPECT_FALSE(Await(s.Check()));
  EXPECT_TRUE(offered_.empty());
  EXPECT_EQ(Await(s.installLocalInstaller()).Message(), "No installer found");
}

TEST_F(UpdateServiceTest, RefusedTagsWriteAndRunNothing) {
  for (const char* tag : {"1.2;touch x", "../1.2", "2.0.0 && id"}) {
    SCOPED_TRACE(tag);
    GitHubRelease r;
    r.tagName = tag;
    r.assets = {"kivo-x64.deb"};
    web_.Serve("kivo-x64.deb", "DEB");
    Feed(nlohmann::json::array());
    AutoUpdateService& s = Make();
    quarl::Error err = Await(s.updateToRelease(r));
    EXPECT_TRUE(err);
    EXPECT_EQ(CacheFiles(), 0);
    EXPECT_FALSE(s.StoredInstaller());
    // A stored installer whose version was tampered with is not installed either.
    prefs_->setString(
        "downloadedInstaller",
        nlohmann::json({{"version", tag}, {"path", "/tmp/x"}, {"newFeatures", ""}}).dump());
    EXPECT_TRUE(Await(s.installLocalInstaller()));
    EXPECT_FALSE(fs::exists(bin_ + "/argv.json"));
    prefs_->remove("downloadedInstaller");
  }
  EXPECT_TRUE(ready_.empty());
}

TEST_F(UpdateServiceTest, AFailedDownloadStoresNothingAndAnOldInstallerIsDeleted) {
  Feed(nlohmann::json::array());
  AutoUpdateService& s = Make();
  GitHubRelease r;
  r.tagName = "v2.0.0";
  r.assets = {"kivo-x64.deb"};  // the file server has no such file: 404
  EXPECT_FALSE(Await(s.updateToRelease(r)));
  EXPECT_EQ(CacheFiles(), 0);
  EXPECT_FALSE(s.StoredInstaller());
  EXPECT_FALSE(s.Downloading());

  // Installed meanwhile: the stored installer of the running version is deleted at the next check.
  const std::string old = cache_ + "/1.2.3_kivo-x64.deb";
  std::ofstream(old) << "OLD";
  prefs_->setString(
      "downloadedInstaller",
      nlohmann::json({{"version", "1.2.3"}, {"path", old}, {"newFeatures", ""}}).dump());
  EXPECT_FALSE(Await(s.Check()));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(prefs_->getString("downloadedInstaller"));
}

TEST_F(UpdateServiceTest, AFeedErrorFailsTheCheckAndStoresNoCheckTime) {
  AutoUpdateService& s = Make();  // no releases.json: 404
  auto latest = Await(s.getLatestRelease());
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().Message(), "Failed to fetch latest release. Status: 404");
  loop_.RunUntil([&] { return !s.task().running(); });
  EXPECT_FALSE(prefs_->getInt("lastUpdateCheckTime").has_value());
}

}  // namespace
}  // namespace corvane::ui_common
