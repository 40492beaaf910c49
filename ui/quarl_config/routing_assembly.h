#pragma once

// The database side of the configuration assembly: the routing mode in force becomes the core's
// router, geo, DNS and selector sections, and the nodes become the two "__node__" sets. Each call
// reads the preferences and the provider's current database afresh and keeps nothing afterwards.
//
// The geo files the sets point at are made sure of before the router section is returned: the
// built-in simplified files when either is missing, and every full, Clash rule or custom geo file
// that a collected set needs and that is not on disk (downloaded together, with a snack bar shown
// while they run).

#include "common/errors/errors.h"
#include "ui/common/notices.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/quarl_config/quarl_config_helper.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/task.h"

#include <functional>
#include <string>

namespace corvane::outbound_repo {
class OutboundRepo;
}

namespace corvane::quarl_config {

// The geo file operations the routing step starts.
class GeoFiles {
 public:
  virtual ~GeoFiles() = default;
  // Writes the built-in simplified geosite and geoip files, replacing what is there.
  virtual runtime::Task<quarl::Error> writeStaticGeo() = 0;
  // Fetches the full geosite and geoip files and makes the simplified ones from them.
  virtual runtime::Task<quarl::Error> downloadAndProcessGeo() = 0;
  // Fetches `url` into `path`, through the user's nodes when they can reach it.
  virtual runtime::Task<quarl::Error> downloadProxyFirst(std::string url, std::string path) = 0;
};

// `GeoFiles` from three functions, for wiring the geo data service and the downloader in; a
// function not given fails its call with "no geo file service".
class GeoFileFunctions final : public GeoFiles {
 public:
  std::function<runtime::Task<quarl::Error>()> write_static_geo;
  std::function<runtime::Task<quarl::Error>()> download_and_process_geo;
  std::function<runtime::Task<quarl::Error>(std::string url, std::string path)>
      download_proxy_first;

  runtime::Task<quarl::Error> writeStaticGeo() override;
  runtime::Task<quarl::Error> downloadAndProcessGeo() override;
  runtime::Task<quarl::Error> downloadProxyFirst(std::string url, std::string path) override;
};

struct RoutingAssemblyDeps {
  pref_helper::PrefHelperExtension& prefs;
  database_provider::DatabaseProvider& databases;
  outbound_repo::OutboundRepo& outbounds;
  GeoFiles& geo;
  // The snack bar and the texts of the language in force (Chinese before there is one).
  common::RootNotices& notices;
  // File checks and folder creation run here.
  runtime::BlockingPool& blocking;
  // The application-support folder, where the geo files live.
  std::string support_dir;
};

// The geo files of the application-support folder.
std::string SimplifiedGeositePath(const std::string& support_dir);
std::string SimplifiedGeoipPath(const std::string& support_dir);
std::string FullGeositePath(const std::string& support_dir);
std::string FullGeoipPath(const std::string& support_dir);
// One file per URL, named by the SHA-256 of the URL in lower-case hex.
std::string ClashRulePath(const std::string& support_dir, const std::string& url);
std::string GeoUrlPath(const std::string& support_dir, const std::string& url);

class DbRoutingAssembly final : public RoutingAssembly {
 public:
  explicit DbRoutingAssembly(RoutingAssemblyDeps deps);

  runtime::Task<quarl::Result<kivo::dns::DnsConfig>> getDnsConfig() override;
  runtime::Task<quarl::Result<RouterGeo>> getRouterGeoConfig(
      const kivo::dns::DnsConfig& dns) override;
  runtime::Task<quarl::Result<kivo::router::SelectorsConfig>> getSelectorsConfig(
      const kivo::router::RouterConfig& router) override;
  runtime::Task<quarl::Result<controller::NodeSets>> getNodeSet() override;
  runtime::Task<quarl::Result<std::vector<std::string>>> currentModeSelectors() override;
  runtime::Task<quarl::Result<std::optional<kivo::outbound::HandlerConfig>>> handlerById(
      int64_t id) override;
  std::string selectRoutingModeText() const override;

  // The TUN subnets of the preferences that are valid, as written.
  std::vector<std::string> tunSubnetCidrs() const;

 private:
  class Run;

  pref_helper::PrefHelperExtension& prefs_;
  database_provider::DatabaseProvider& databases_;
  outbound_repo::OutboundRepo& outbounds_;
  GeoFiles& geo_;
  common::RootNotices& notices_;
  runtime::BlockingPool& blocking_;
  std::string support_dir_;
};

}  // namespace corvane::quarl_config
