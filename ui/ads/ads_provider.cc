/*
 * Loads the downloaded and the built-in ad lists, hands their ads out one by one according to
 * size, and renews the downloaded list daily or on request. A renewal passes through the disk:
 * DownloadZip fetches the archive and unpacks it over the ads folder, and LoadAds then reads both
 * lists again. LoadAds shuffles the ads into pending_ and empties shown_; getNextAd moves ads from
 * pending_ to shown_ and refills pending_ from shown_ once it runs dry. Reading and unpacking run
 * as jobs on blocking_, and the queues are touched only outside those jobs.
 */
#include "ui/ads/ads_provider.h"

#include "common/clock/clock.h"
#include "ui/ads/ads_archive.h"
#include "ui/utils/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace corvane::ads {

namespace fs = std::filesystem;
using quarl::Error;
using quarl::Result;
using quarl::errors::New;
using runtime::Task;

namespace {

utils::LoggerWrapper& Log() { return utils::Logger(); }

// "2027-01-31T12:00:00Z", "2027-01-31T12:00:00.000Z", "2027-01-31T12:00:00+02:00", "2027-01-31".
std::optional<std::chrono::system_clock::time_point> ParseIso(const std::string& s) {
  std::tm tm{};
  int y, mo, d, h = 0, mi = 0;
  double sec = 0;
  char tail[16] = {0};
  // A bare date fills three fields and leaves the time at 0. %lf takes a fraction such as "00.000"
  // whole, so `tail` receives just "Z" or the offset.
  int n = std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%lf%15s", &y, &mo, &d, &h, &mi, &sec, tail);
  if (n < 3) return std::nullopt;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = static_cast<int>(sec);
  // timegm reads the fields as UTC whatever the machine's time zone is; mktime would shift them by
  // the local one.
  std::time_t t = timegm(&tm);
  int offset = 0;
  std::string zone(tail);
  // For 12:00:00+02:00 the offset is 7200 seconds, and subtracting it below gives 10:00 UTC.
  // Without digits there, std::stoi throws, which ParseAds turns into an error for the whole list.
  if (zone.size() >= 6 && (zone[0] == '+' || zone[0] == '-')) {
    offset = (std::stoi(zone.substr(1, 2)) * 60 + std::stoi(zone.substr(4, 2))) * 60;
    if (zone[0] == '-') offset = -offset;
  }
  t -= offset;
  // The clock's nanoseconds end in 2262: a later expiry is "never".
  if (t > std::time_t{9000000000}) return std::chrono::system_clock::time_point::max();
  return std::chrono::system_clock::from_time_t(t);
}

// A missing file reads as an empty string, which ParseAds then rejects as no JSON array.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Tests the size before any fitting, limits included. A limit that isn't given always passes.
bool Fits(const Ad& ad, std::optional<double> mh, std::optional<double> mw) {
  Size s = NaturalSize(ad);
  return (!mh || s.height <= *mh) && (!mw || s.width <= *mw);
}

}  // namespace

Result<std::vector<Ad>> ParseAds(const std::string& json) {
  // With exceptions off, bad JSON gives a discarded value, which is no array and so fails the
  // check below.
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_array()) return quarl::Err(New("ads list is no JSON array"));
  static const std::set<std::string> kTypes = {"png", "jpg", "jpeg", "gif", "webp"};
  std::vector<Ad> out;
  // A missing field or a wrong type makes `at` or `get` throw; the catch turns that into an error,
  // so the caller gets the full list or none of it.
  try {
    for (const auto& a : doc) {
      Ad ad;
      ad.name = a.at("name").get<std::string>();
      ad.website = a.at("website").get<std::string>();
      auto when = ParseIso(a.at("expiresAt").get<std::string>());
      if (!when) return quarl::Err(New("bad expiresAt of ad " + ad.name));
      ad.expiresAt = *when;
      ad.width = a.at("width").get<int64_t>();
      ad.height = a.at("height").get<int64_t>();
      if (a.contains("assetWidthPx")) ad.assetWidthPx = a["assetWidthPx"].get<int64_t>();
      if (a.contains("assetHeightPx")) ad.assetHeightPx = a["assetHeightPx"].get<int64_t>();
      if (a.contains("adSizePreset")) ad.adSizePreset = a["adSizePreset"].get<std::string>();
      ad.imageType = a.at("imageType").get<std::string>();
      if (!kTypes.count(ad.imageType)) return quarl::Err(New("unknown imageType " + ad.imageType));
      // The name becomes a file of the ads folder: a plain name only.
      if (ad.name.empty() || ad.name.find('/') != std::string::npos || ad.name == "..") {
        return quarl::Err(New("bad image name of an ad"));
      }
      out.push_back(std::move(ad));
    }
  } catch (const std::exception& e) {
    return quarl::Err(New(std::string("bad ads list: ") + e.what()));
  }
  return out;
}

// The largest size within width x height that has the image file's aspect. A 300x300 space with a
// 600x200 image has ratio 3, so the height drops to 100; a 300x100 space with a square image
// becomes 100x100. If width or height isn't positive, both are returned as they are.
Size NaturalSize(const Ad& ad) {
  double w = static_cast<double>(ad.width), h = static_cast<double>(ad.height);
  const double aw = static_cast<double>(ad.assetWidthPx.value_or(ad.width));
  const double ah = static_cast<double>(ad.assetHeightPx.value_or(ad.height));
  const double ratio = (aw < 1 || ah < 1) ? 1.0 : aw / ah;
  if (w > 0 && h > 0) {
    if (h >= w / ratio) {
      h = w / ratio;
    } else {
      w = h * ratio;
    }
  }
  return {w, h};
}

// Shrinks to the width limit first and then the result to the height limit, keeping the aspect,
// and never enlarges. 300x100 with width 150 and height 20 becomes 150x50, then 60x20.
Size FittedSize(const Ad& ad, std::optional<double> mh, std::optional<double> mw) {
  Size s = NaturalSize(ad);
  if (mw && s.width > *mw && s.width > 0) {
    const double k = *mw / s.width;
    s = {s.width * k, s.height * k};
  }
  if (mh && s.height > *mh && s.height > 0) {
    const double k = *mh / s.height;
    s = {s.width * k, s.height * k};
  }
  return s;
}

AdsProvider::AdsProvider(runtime::Loop& loop, runtime::JobThread& blocking,
                         pref_helper::PreferenceStore& prefs, std::string bundled_dir,
                         std::string ads_dir, std::string archive_url, DownloadFn download,
                         uint64_t seed)
    : Notifier(loop),
      blocking_(blocking),
      prefs_(prefs),
      bundled_dir_(std::move(bundled_dir)),
      ads_dir_(std::move(ads_dir)),
      archive_url_(std::move(archive_url)),
      download_(std::move(download)),
      rng_(seed) {}

void AdsProvider::start() {
  Log().D("Starting ads provider");
  // Reads what is already on disk first, so ads can be shown without waiting for a download.
  runtime::Spawn(GetLoop(), lifetime_.Ref(), LoadAds(), "load ads");
  auto fetch = [this]() { return FetchAds(); };
  task_ = std::make_unique<ui_common::PeriodicTask>(
      GetLoop(), prefs_, fetch, std::chrono::seconds(86400), "lastAdsFetchTime");
  task_->start();
}

Task<void> AdsProvider::LoadAds() {
  struct Loaded {
    Result<std::vector<Ad>> downloaded = std::vector<Ad>();
    Result<std::vector<Ad>> bundled = std::vector<Ad>();
  };
  // The job takes copies of the two paths, so it doesn't reach into the provider from the other
  // thread. A missing downloaded list is no error: the result stays an empty list.
  auto read = [ads = ads_dir_, bundled = bundled_dir_] {
    Loaded l;
    if (fs::exists(ads + "/ads.json")) l.downloaded = ParseAds(ReadFile(ads + "/ads.json"));
    l.bundled = ParseAds(ReadFile(bundled + "/ads.json"));
    return l;
  };
  Loaded l = co_await blocking_.Run(read);
  // Leaves before the queues are touched, so a bad downloaded list keeps the ads loaded earlier.
  if (!l.downloaded) {
    Log().E("Error loading cached ads: " + l.downloaded.error().Message());
    co_return;
  }
  std::vector<Ad> all;
  const auto now = quarl::clock::WallNow();
  for (auto& ad : *l.downloaded) {
    // An ad that expires exactly now is dropped too. The built-in ads below aren't checked, so
    // they stay available whatever their date.
    if (ad.expiresAt <= now) continue;
    ad.image = ads_dir_ + "/" + ad.name;
    all.push_back(std::move(ad));
  }
  if (l.bundled) {
    for (auto& ad : *l.bundled) {
      ad.image = bundled_dir_ + "/" + ad.name;
      all.push_back(std::move(ad));
    }
  } else {
    Log().D("Error loading bundled ads", l.bundled.error().Message());
  }
  std::shuffle(all.begin(), all.end(), rng_);
  // Copied rather than moved, since the log line below still needs the count. Both queues are set
  // before the listeners run, because those may call adsLen or getNextAd at once.
  pending_.assign(all.begin(), all.end());
  shown_.clear();
  NotifyListeners();
  Log().I("Loaded " + std::to_string(all.size()) + " cached ads");
}

Task<Error> AdsProvider::DownloadZip() {
  // Beside the ads folder: ".../support/ads" gives ".../support/ads.zip".
  const std::string zip = ads_dir_ + ".zip";
  Error err = co_await download_(archive_url_, zip);
  if (!err) {
    auto unpack = [zip, dir = ads_dir_] { return UnpackAdsArchive(zip, dir); };
    err = co_await blocking_.Run(unpack);
  }
  if (err) Log().E("Error downloading ads zip: " + err.Message());
  std::error_code ec;
  // Runs after success and failure alike, so no archive stays behind. The error code form doesn't
  // throw when the download left no file.
  fs::remove(zip, ec);
  co_return err;
}

Task<Error> AdsProvider::FetchAds() {
  Error err = co_await DownloadZip();
  if (err) {
    Log().E("Error fetching ads: " + err.Message());
    co_return Error();
  }
  // Spawned, not awaited, so the daily task ends without waiting for the lists to be read.
  runtime::Spawn(GetLoop(), lifetime_.Ref(), LoadAds(), "load ads");
  co_return Error();
}

Task<Result<std::vector<Ad>>> AdsProvider::fetchAllAds() {
  // Taken before the download but stored only after it worked, so a failed one leaves the recorded
  // time alone.
  const int64_t started = quarl::clock::UnixMillis();
  Error err = co_await DownloadZip();
  if (err) co_return quarl::Err(err);
  prefs_.setInt("lastAdsFetchTime", started);
  co_await LoadAds();
  std::vector<Ad> all(pending_.begin(), pending_.end());
  // Ads may already have been handed out when LoadAds returns, for instance by its listeners, so
  // both queues are needed. Those in shown_ come last because their turn comes after pending_.
  all.insert(all.end(), shown_.begin(), shown_.end());
  co_return all;
}

std::optional<Ad> AdsProvider::getNextAd(std::optional<double> mh, std::optional<double> mw) {
  // A new cycle reuses the order in which the ads were last shown, without another shuffle.
  if (pending_.empty()) {
    if (shown_.empty()) return std::nullopt;
    pending_ = std::move(shown_);
    shown_.clear();
  }
  // The second search allows half as much again: for a limit of 100, an ad 120 high is refused at
  // first and accepted within 150. A missing limit stays missing.
  auto grow = [](std::optional<double> v) { return v ? std::optional<double>(*v * 1.5) : v; };
  auto it =
      std::find_if(pending_.begin(), pending_.end(), [&](const Ad& a) { return Fits(a, mh, mw); });
  if (it == pending_.end()) {
    it = std::find_if(pending_.begin(), pending_.end(),
                      [&](const Ad& a) { return Fits(a, grow(mh), grow(mw)); });
  }
  if (it != pending_.end()) {
    Ad ad = *it;
    pending_.erase(it);
    shown_.push_back(ad);
    return ad;
  }
  // Nothing waiting fits even the wider limits, so an ad already shown is repeated. The queues
  // stay as they are, and the waiting ads keep their turn. An empty shown_ must leave here, as
  // size() - 1 would wrap around.
  if (shown_.empty()) return std::nullopt;
  std::uniform_int_distribution<size_t> pick(0, shown_.size() - 1);
  const size_t start = pick(rng_);
  // Visits each shown ad once from a random start: with three ads and start 2, the order is 2, 0,
  // 1.
  for (size_t k = 0; k < shown_.size(); ++k) {
    const Ad& a = shown_[(start + k) % shown_.size()];
    if (Fits(a, grow(mh), grow(mw))) return a;
  }
  return std::nullopt;
}

}  // namespace corvane::ads
