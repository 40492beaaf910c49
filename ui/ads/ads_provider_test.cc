// The ads provider on the fake loop: which ads are loaded, how they are handed out, and how sizes
// are fitted; the archive comes from a download stand-in that copies a prepared file.

#include "ui/ads/ads_provider.h"

#include "common/clock/clock.h"
#include "ui/runtime/fake_loop.h"
#include "ui/ui_common/log_archive.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace corvane::ads {
namespace {

namespace fs = std::filesystem;
using runtime::Task;

// Holds just the required fields, so the optional asset size and preset are absent and the natural
// size is w x h.
nlohmann::json AdJson(const std::string& name, int w, int h, const std::string& expires,
                      const std::string& type = "png") {
  return {{"name", name},         {"website", "https://ads.example/" + name},
          {"expiresAt", expires}, {"width", w},
          {"height", h},          {"imageType", type}};
}

// Gives each test a temporary folder with a built-in list and an empty ads folder. Tests write
// their lists, then call Make and Load, and nothing is read from disk before Load.
class AdsProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kivo-adsp-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ + "/bundled");
    fs::create_directories(root_ + "/support/ads");
    // The built-in ad expired long ago on purpose: it must still be handed out.
    std::ofstream(root_ + "/bundled/ads.json")
        << nlohmann::json::array({AdJson("old-builtin.png", 300, 100, "2000-01-01T00:00:00Z")})
               .dump();
  }
  void TearDown() override {
    // The provider goes first, then the loop runs out what is still queued, and only then do the
    // files disappear.
    provider_.reset();
    loop_.RunUntilIdle();
    fs::remove_all(root_);
  }
  AdsProvider& Make() {
    // This coroutine reads `this` from its closure, so the closure must outlive the call; the
    // provider keeps a copy for as long as it lives.
    auto download = [this](std::string, std::string dest) -> Task<quarl::Error> {
      // An empty archive_ plays the failed download.
      if (archive_.empty()) co_return quarl::errors::New("download failed: 404");
      std::ofstream(dest, std::ios::binary) << archive_;
      co_return quarl::Error();
    };
    // The fixed seed makes the shuffle the same on every run.
    provider_ = std::make_unique<AdsProvider>(loop_, jobs_, *prefs_, root_ + "/bundled",
                                              root_ + "/support/ads", "http://127.0.0.1:9/ads.zip",
                                              download, /*seed=*/7);
    return *provider_;
  }
  void Load(AdsProvider& p) {
    bool done = false;
    // Captures nothing and takes pointers instead: a coroutine's parameters are kept in its frame,
    // while captures would stay in the lambda object.
    auto run = [](AdsProvider* p, bool* done) -> Task<void> {
      co_await p->LoadAds();
      *done = true;
    };
    runtime::Spawn(loop_, run(&p, &done));
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(loop_.RunUntil([&] { return done; }));
  }
  void Downloaded(const nlohmann::json& list) {
    std::ofstream(root_ + "/support/ads/ads.json") << list.dump();
  }

  // The provider holds references to the loop, the job thread and the preferences, so these are
  // declared before it and destroyed after it.
  runtime::FakeLoop loop_;
  runtime::JobThread jobs_;
  std::unique_ptr<pref_helper::PreferenceStore> prefs_ = pref_helper::PreferenceStore::InMemory();
  std::string root_;
  // Read at each download, so a test can swap the archive between two calls on the same provider.
  std::string archive_;
  std::unique_ptr<AdsProvider> provider_;
};

TEST_F(AdsProviderTest, ExpiredDownloadedAdsAreDroppedAndBuiltInOnesKept) {
  Downloaded({AdJson("gone.png", 300, 100, "2000-01-01T00:00:00Z"),
              AdJson("live.png", 300, 100, "2999-01-01T00:00:00Z")});
  AdsProvider& p = Make();
  Load(p);
  EXPECT_EQ(p.adsLen(), 2u);
  std::set<std::string> names;
  // Four draws from two ads make two full cycles, so both names must turn up whatever the shuffle
  // gave.
  for (int i = 0; i < 4; ++i) {
    auto ad = p.getNextAd();
    ASSERT_TRUE(ad);
    names.insert(ad->name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"live.png", "old-builtin.png"}));
}

TEST_F(AdsProviderTest, AnUnknownImageTypeKeepsThePreviousQueues) {
  AdsProvider& p = Make();
  Load(p);
  ASSERT_EQ(p.adsLen(), 1u);
  // Only the type is wrong, so the refusal comes from "svg" and not from a missing field. The load
  // ends before the queues are replaced, and the count stays 1.
  Downloaded({AdJson("a.svg", 300, 100, "2999-01-01T00:00:00Z", "svg")});
  Load(p);
  EXPECT_EQ(p.adsLen(), 1u);
  auto kept = p.getNextAd();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "old-builtin.png");
}

TEST_F(AdsProviderTest, EachAdOnceACycleAndATallAdOnlyInTheWiderSearch) {
  // Takes the built-in ad away, so just the three downloaded ones are in play.
  std::ofstream(root_ + "/bundled/ads.json") << nlohmann::json::array({}).dump();
  Downloaded({AdJson("tall.png", 300, 120, "2999-01-01T00:00:00Z"),
              AdJson("a.png", 300, 50, "2999-01-01T00:00:00Z"),
              AdJson("b.png", 300, 50, "2999-01-01T00:00:00Z")});
  AdsProvider& p = Make();
  Load(p);
  std::multiset<std::string> cycle;
  for (int i = 0; i < 3; ++i) {
    auto ad = p.getNextAd(/*max_height=*/100.0);
    ASSERT_TRUE(ad);
    cycle.insert(ad->name);
  }
  // The short ones first (they fit); the tall one only when nothing else is left, within 150.
  EXPECT_EQ(cycle, (std::multiset<std::string>{"a.png", "b.png", "tall.png"}));
  // Drawing moves ads between the queues and never drops one, so the count holds.
  EXPECT_EQ(p.adsLen(), 3u);
  // Nothing fits 60 even widened (90) but the short ones.
  for (int i = 0; i < 5; ++i) {
    // The first draw starts a new cycle, and the two short ads go out. After that only the tall
    // one waits, 120 against 90, so the remaining draws repeat a short one and leave it waiting.
    auto ad = p.getNextAd(60.0);
    ASSERT_TRUE(ad);
    EXPECT_NE(ad->name, "tall.png");
  }
  // Even widened to 15 the limit is below every height, in both queues.
  EXPECT_FALSE(p.getNextAd(10.0));
}

TEST_F(AdsProviderTest, NoAdsAtAllGiveNone) {
  std::ofstream(root_ + "/bundled/ads.json") << "[]";
  AdsProvider& p = Make();
  Load(p);
  EXPECT_FALSE(p.getNextAd());
}

TEST_F(AdsProviderTest, SizesFollowTheImagesAspectAndTheSpace) {
  Ad ad;
  ad.width = 300;
  ad.height = 300;
  ad.assetWidthPx = 600;
  ad.assetHeightPx = 200;
  // The image's ratio is 3, so the square space keeps its width and the height falls from 300 to
  // 100.
  EXPECT_EQ(NaturalSize(ad), (Size{300, 100}));
  // Half the width halves the height as well; below, a height of 20 scales 300x100 by 0.2.
  EXPECT_EQ(FittedSize(ad, std::nullopt, 150.0), (Size{150, 50}));
  EXPECT_EQ(FittedSize(ad, 20.0, std::nullopt), (Size{60, 20}));
  ad.assetHeightPx = 0;  // a ratio below 1 pixel counts as 1
  EXPECT_EQ(NaturalSize(ad), (Size{300, 300}));
}

TEST_F(AdsProviderTest, AnArchiveUnpacksIntoTheAdsFolderAndABadOneChangesNothing) {
  // Also holds the image named in the list, to show that files other than ads.json arrive.
  auto good = ui_common::ZipFiles(
      {{"ads.json",
        nlohmann::json::array({AdJson("n.png", 300, 100, "2999-01-01T00:00:00Z")}).dump()},
       {"n.png", "PNG"}});
  ASSERT_TRUE(good);
  archive_ = *good;
  AdsProvider& p = Make();
  // Without captures for the same reason as in Load: the frame keeps the pointers.
  auto fetch = [](AdsProvider* p, quarl::Error* out, bool* done) -> Task<void> {
    *out = co_await p->DownloadZip();
    *done = true;
  };
  quarl::Error err;
  bool done = false;
  runtime::Spawn(loop_, fetch(&p, &err, &done));
  ASSERT_TRUE(loop_.RunUntil([&] { return done; }));
  EXPECT_FALSE(err) << err.Message();
  std::ifstream in(root_ + "/support/ads/n.png");
  std::string png;
  in >> png;
  EXPECT_EQ(png, "PNG");
  // The downloaded archive is removed after unpacking; the same check at the end covers the
  // refused one.
  EXPECT_FALSE(fs::exists(root_ + "/support/ads.zip"));

  // Relative to the ads folder this name points at support/x, which is checked below.
  auto bad = ui_common::ZipFiles({{"../x", "escaped"}});
  ASSERT_TRUE(bad);
  archive_ = *bad;
  // Must be reset, or RunUntil would be satisfied at once by the first download's result.
  done = false;
  runtime::Spawn(loop_, fetch(&p, &err, &done));
  ASSERT_TRUE(loop_.RunUntil([&] { return done; }));
  EXPECT_TRUE(err);
  EXPECT_FALSE(fs::exists(root_ + "/support/x"));
  // The image from the good archive is still there, so the refused one replaced nothing.
  EXPECT_TRUE(fs::exists(root_ + "/support/ads/n.png"));
  EXPECT_FALSE(fs::exists(root_ + "/support/ads.zip"));
}

}  // namespace
}  // namespace corvane::ads
