#include "ui/ui_common/geo_data_helper.h"

#include "common/clock/clock.h"
#include "ui/utils/log.h"

#include <filesystem>
#include <set>
#include <utility>

namespace corvane::ui_common {

namespace fs = std::filesystem;
using quarl::Error;
using runtime::Task;

namespace {

utils::LoggerWrapper& Log() { return utils::Logger(); }

// Runs the tasks together and waits for all; the first error, or none. Each ends with `owner`.
Task<Error> AllOf(runtime::Loop& loop, runtime::OwnerRef owner, std::vector<Task<Error>> tasks) {
  if (tasks.empty()) co_return Error();
  auto left = std::make_shared<size_t>(tasks.size());
  auto first = std::make_shared<Error>();
  auto done = std::make_shared<runtime::Completion<bool>>(loop);
  auto one = [](Task<Error> t, std::shared_ptr<size_t> left, std::shared_ptr<Error> first,
                std::shared_ptr<runtime::Completion<bool>> done) -> Task<void> {
    Error e = co_await std::move(t);
    if (e && !*first) *first = e;
    if (--*left == 0) done->Complete(true);
  };
  for (auto& t : tasks) runtime::Spawn(loop, owner, one(std::move(t), left, first, done));
  co_await done->Wait();
  co_return *first;
}

std::string Iso(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

GeoDataHelper::GeoDataHelper(runtime::Loop& loop, runtime::JobThread& blocking,
                             pref_helper::PreferenceStore& store, quarl_api::ApiClientPort& api,
                             const utils::Paths& paths, DownloadFn download, UrlsFn urls,
                             std::string geosite_source, std::string geoip_source)
    : loop_(loop),
      blocking_(blocking),
      prefs_(store),
      api_(api),
      paths_(paths),
      download_(std::move(download)),
      urls_(std::move(urls)),
      geosite_source_(std::move(geosite_source)),
      geoip_source_(std::move(geoip_source)) {}

void GeoDataHelper::StartMakeAvailable(bool update) {
  runtime::Spawn(loop_, lifetime_.Ref(), makeGeoDataAvailable(update), "geo data");
}

void GeoDataHelper::reset() {
  timer_.reset();
  delay_.reset();
  if (!prefs_.autoUpdateGeoFiles()) {
    Log().D("Geo file auto-update is disabled");
    return;
  }
  const auto now = quarl::clock::WallNow();
  // An interval of 0 days would refresh without a pause: it counts as one day.
  const int64_t days = std::max<int64_t>(1, prefs_.geoUpdateInterval());
  const auto interval = std::chrono::hours(24 * days);
  auto next = now + interval;
  auto last = prefs_.lastGeoUpdate();
  if (!last) {
    Log().D("No previous geo file update, updating immediately");
    StartMakeAvailable(true);
  } else if (*last + interval <= now) {
    Log().D("Geo file update is overdue, updating immediately");
    StartMakeAvailable(true);
  } else {
    next = *last + interval;
  }
  const runtime::Duration delay = std::chrono::duration_cast<runtime::Duration>(next - now);
  delay_ = delay;
  timer_ = loop_.After(delay, [this, interval] {
    StartMakeAvailable(true);
    timer_ = loop_.Every(std::chrono::duration_cast<runtime::Duration>(interval),
                         [this] { StartMakeAvailable(true); });
  });
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(delay).count();
  Log().D("Geo file auto-update scheduled: interval=" + std::to_string(days) +
          " days, next update at " + Iso(next) + " (in " + std::to_string(minutes / 60) + "h " +
          std::to_string(minutes % 60) + "m)");
}

Task<Error> GeoDataHelper::downloadAndProcessGeo() {
  if (running_) {
    auto joined = *running_;
    co_return co_await joined.Wait();
  }
  running_.emplace(loop_);
  Log().D("downloadGeo");
  std::vector<Task<Error>> both;
  both.push_back(download_(geosite_source_, paths_.getGeositePath()));
  both.push_back(download_(geoip_source_, paths_.getGeoIPPath()));
  Task<Error> all = AllOf(loop_, lifetime_.Ref(), std::move(both));
  Error err = co_await std::move(all);
  if (!err) err = co_await api_.processGeoFiles();
  if (err) Log().E("downloadAndProcessGeo error", err.Message());
  auto done = std::move(*running_);
  running_.reset();
  done.Complete(err);
  co_return err;
}

Task<void> GeoDataHelper::makeGeoDataAvailable(bool update) {
  Log().D("makeGeoDataAvailable");
  auto fail = [](const Error& e) { Log().E("makeGeoDataAvailable error", e.Message()); };
  const bool missing = !fs::exists(paths_.getGeoIPPath()) || !fs::exists(paths_.getGeositePath());
  if (missing || update) {
    Error err = co_await downloadAndProcessGeo();
    if (err) {
      fail(err);
      co_return;
    }
  }
  auto urls = co_await urls_();
  if (!urls) {
    fail(urls.error());
    co_return;
  }
  std::set<std::string> keep;
  std::vector<Task<Error>> fetches;
  auto plan = [&](const std::string& url, quarl::Result<std::string> path) -> Error {
    if (!path) return path.error();
    keep.insert(*path);
    if (!update && fs::exists(*path)) return Error();
    fetches.push_back(download_(url, *path));
    return Error();
  };
  for (const auto& u : urls->clash_rule_urls) {
    if (Error e = plan(u, paths_.getClashRulesPath(u))) {
      fail(e);
      co_return;
    }
  }
  for (const auto& u : urls->geo_urls) {
    if (Error e = plan(u, paths_.getGeoUrlPath(u))) {
      fail(e);
      co_return;
    }
  }
  Task<Error> all_fetched = AllOf(loop_, lifetime_.Ref(), std::move(fetches));
  Error fetched = co_await std::move(all_fetched);
  if (fetched) {
    fail(fetched);
    co_return;
  }
  auto clash_dir = paths_.getClashRulesDir();
  auto geo_dir = paths_.getGeoDir();
  if (!clash_dir || !geo_dir) {
    fail(clash_dir ? geo_dir.error() : clash_dir.error());
    co_return;
  }
  auto sweep = [dirs = std::vector<std::string>{*clash_dir, *geo_dir}, keep] {
    for (const auto& d : dirs) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(d, ec)) {
        if (!keep.count(e.path().string())) {
          std::error_code rm;
          fs::remove_all(e.path(), rm);
        }
      }
    }
    return true;
  };
  co_await blocking_.Run(sweep);
  prefs_.setLastGeoUpdate(quarl::clock::WallNow());
}

}  // namespace corvane::ui_common
