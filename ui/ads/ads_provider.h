#pragma once

// The ads: a list built into the application plus one downloaded daily as "ads.zip" from the ad
// server and unpacked (safely, see ads_archive.h) into the ads folder. Ads are handed out one at a
// time so that each is shown once before any is shown again, choosing ads whose size fits the
// space that asks. Loop thread only.

#include "common/errors/errors.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/holders.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/loop.h"
#include "ui/runtime/task.h"
#include "ui/ui_common/periodic_task.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace corvane::ads {

struct Ad {
  std::string name;  // the image's file name
  std::string website;
  std::chrono::system_clock::time_point expiresAt;
  int64_t width = 0, height = 0;
  std::optional<int64_t> assetWidthPx, assetHeightPx;
  std::optional<std::string> adSizePreset;
  std::string imageType;  // png, jpg, jpeg, gif or webp
  std::string image;      // the image file (downloaded) or asset path (built in); not written
};

struct Size {
  double width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// A JSON array of ads; an unknown "imageType" or a missing field fails the whole list.
quarl::Result<std::vector<Ad>> ParseAds(const std::string& json);
Size NaturalSize(const Ad& ad);
Size FittedSize(const Ad& ad, std::optional<double> max_height, std::optional<double> max_width);

class AdsProvider : public runtime::Notifier {
 public:
  using DownloadFn = std::function<runtime::Task<quarl::Error>(std::string url, std::string dest)>;

  // `bundled_dir` holds the built-in "ads.json" and its images; `ads_dir` is the ads folder.
  AdsProvider(runtime::Loop& loop, runtime::JobThread& blocking,
              pref_helper::PreferenceStore& prefs, std::string bundled_dir, std::string ads_dir,
              std::string archive_url, DownloadFn download, uint64_t seed = std::random_device{}());

  void start();
  runtime::Task<void> LoadAds();
  runtime::Task<quarl::Error> DownloadZip();
  std::optional<Ad> getNextAd(std::optional<double> max_height = std::nullopt,
                              std::optional<double> max_width = std::nullopt);
  size_t adsLen() const { return pending_.size() + shown_.size(); }
  // Whether `start` has set up the daily download of the archive.
  bool dailyRefreshScheduled() const { return task_ != nullptr; }
  // Downloads and unpacks the archive now, records the time as the daily download does, reads the
  // ads again and returns them all in the order they are handed out. A failed download changes
  // nothing and is returned.
  runtime::Task<quarl::Result<std::vector<Ad>>> fetchAllAds();

 private:
  runtime::Task<quarl::Error> FetchAds();

  runtime::JobThread& blocking_;
  pref_helper::PreferenceStore& prefs_;
  std::string bundled_dir_, ads_dir_, archive_url_;
  DownloadFn download_;
  std::mt19937_64 rng_;
  std::deque<Ad> pending_, shown_;
  std::unique_ptr<ui_common::PeriodicTask> task_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::ads
