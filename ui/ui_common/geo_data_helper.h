#pragma once

// Keeps the geo files present and fresh: the full public geosite and geoip files (cut down by the
// API server into the simplified ones after each download), and the Clash rule and custom geo
// files that the user's routing sets name. Refreshes every `geoUpdateInterval` days (at least one)
// while `autoUpdateGeoFiles` is on; files no set names any more are deleted. Loop thread only.

#include "common/errors/errors.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/quarl_api/api_client_port.h"
#include "ui/runtime/completion.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/loop.h"
#include "ui/runtime/task.h"
#include "ui/utils/paths.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::ui_common {

// The URLs the routing sets name: Clash rule files and custom geo files, each once.
struct GeoUrls {
  std::vector<std::string> clash_rule_urls;
  std::vector<std::string> geo_urls;
};

class GeoDataHelper {
 public:
  using DownloadFn = std::function<runtime::Task<quarl::Error>(std::string url, std::string dest)>;
  using UrlsFn = std::function<runtime::Task<quarl::Result<GeoUrls>>()>;

  GeoDataHelper(runtime::Loop& loop, runtime::JobThread& blocking,
                pref_helper::PreferenceStore& store, quarl_api::ApiClientPort& api,
                const utils::Paths& paths, DownloadFn download, UrlsFn urls,
                std::string geosite_source, std::string geoip_source);

  // (Re)schedules the refresh from the preferences.
  void reset();
  runtime::Task<void> makeGeoDataAvailable(bool update = false);
  // `makeGeoDataAvailable` in the background, for as long as this helper lives.
  void StartMakeAvailable(bool update);
  runtime::Task<quarl::Error> downloadAndProcessGeo();

  // The wait the last `reset` armed, or none.
  std::optional<runtime::Duration> ScheduledDelay() const { return delay_; }

 private:
  runtime::Loop& loop_;
  runtime::JobThread& blocking_;
  pref_helper::PrefHelperExtension prefs_;
  quarl_api::ApiClientPort& api_;
  const utils::Paths& paths_;
  DownloadFn download_;
  UrlsFn urls_;
  std::string geosite_source_, geoip_source_;
  std::optional<runtime::SharedCompletion<quarl::Error>> running_;
  std::optional<runtime::Timer> timer_;
  std::optional<runtime::Duration> delay_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::ui_common
