#pragma once

// The assembly of the one configuration message the quarl core takes, `TmConfig`, from the
// preferences and the database. Every start goes through it, and so does every live change that
// sends a part of it to a running core. It keeps no state between calls.
//
// The routing sections (router and geo, DNS, selectors) and the node lookups come from the
// routing assembly; this class builds every other section and the whole message, and stores it
// in the file "config" that the root core process reads.

#include "common/errors/errors.h"
#include "kivo/config.pb.h"
#include "kivo/dns/dns.pb.h"
#include "kivo/geo/geo.pb.h"
#include "kivo/outbound/outbound.pb.h"
#include "kivo/router/router.pb.h"
#include "kivo/router/selector.pb.h"
#include "ui/app/controller/config_builder.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/command_runner.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/task.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::quarl_config {

struct RouterGeo {
  kivo::router::RouterConfig router;
  kivo::geo::GeoConfig geo;
};

// The database side of the assembly.
class RoutingAssembly {
 public:
  virtual ~RoutingAssembly() = default;
  virtual runtime::Task<quarl::Result<kivo::dns::DnsConfig>> getDnsConfig() = 0;
  virtual runtime::Task<quarl::Result<RouterGeo>> getRouterGeoConfig(
      const kivo::dns::DnsConfig& dns) = 0;
  virtual runtime::Task<quarl::Result<kivo::router::SelectorsConfig>> getSelectorsConfig(
      const kivo::router::RouterConfig& router) = 0;
  virtual runtime::Task<quarl::Result<controller::NodeSets>> getNodeSet() = 0;
  virtual runtime::Task<quarl::Result<std::vector<std::string>>> currentModeSelectors() = 0;
  // The stored node's configuration with its tag set to the id; none when the row is gone.
  virtual runtime::Task<quarl::Result<std::optional<kivo::outbound::HandlerConfig>>> handlerById(
      int64_t id) = 0;
  // The failure text when no routing mode is chosen, in the language in force.
  virtual std::string selectRoutingModeText() const { return "Please select a routing mode"; }
};

struct ConfigHelperDeps {
  pref_helper::PrefHelperExtension& prefs;
  RoutingAssembly& routing;
  // File writes and the `id` program run here.
  runtime::BlockingPool& blocking;
  runtime::CommandRunner& commands;
  // The application-support folder: the control socket, the database, "config", the core's logs.
  std::string support_dir;
  // The application's version text, for the core's log file.
  std::string version;
  // A port free now on all IPv4 addresses (bound and released).
  std::function<quarl::Result<uint16_t>()> unused_port;
  // The local time, for the core's log file name.
  std::function<std::chrono::system_clock::time_point()> now;
  // This device's realm server inbound, asked only while "realmServerEnabled" is set; its
  // failure fails the build. Absent: no realm server.
  std::function<runtime::Task<quarl::Result<kivo::inbound::ProxyInboundConfig>>()>
      realm_server_inbound;
};

// "1.4.2-2025-03-01 14_05_09.123.txt": the version, the local date and time with milliseconds
// (and three more digits when the microseconds are not whole milliseconds), ":" as "_".
std::string LogFileName(const std::string& version, std::chrono::system_clock::time_point t);

// "10.0.0.0/8, ,192.168.0.0/16" to the two ranges: split at ",", trimmed, empty pieces dropped.
std::vector<std::string> SplitList(const std::string& text);

class QuarlConfigHelper final : public controller::ConfigBuilder {
 public:
  explicit QuarlConfigHelper(ConfigHelperDeps deps);

  runtime::Task<quarl::Result<kivo::TmConfig>> getConfig();
  // Assembles and stores: the "config" file is complete (0600) when this completes; a failed
  // write is logged ("storeConfig") and does not fail the assembly.
  runtime::Task<quarl::Result<kivo::TmConfig>> getAndOrStoreConfig() override;
  runtime::Task<quarl::Result<controller::NodeSets>> getNodeSet() override;
  runtime::Task<quarl::Result<std::vector<std::string>>> currentModeSelectors() override;

  std::string grpcListenAddrUnix() const { return support_dir_ + "/grpc.sock"; }
  std::string configFilePath() const { return support_dir_ + "/config"; }

  // The sections built from the preferences alone.
  kivo::inbound::InboundManagerConfig InboundConfig(bool fresh_ports) const;
  std::optional<kivo::tun::TunConfig> TunConfig() const;

 private:
  runtime::Task<quarl::Result<kivo::outbound::OutboundConfig>> OutboundConfig(
      kivo::router::RouterConfig router);

  pref_helper::PrefHelperExtension& prefs_;
  RoutingAssembly& routing_;
  runtime::BlockingPool& blocking_;
  runtime::CommandRunner& commands_;
  std::string support_dir_;
  std::string version_;
  std::function<quarl::Result<uint16_t>()> unused_port_;
  std::function<std::chrono::system_clock::time_point()> now_;
  std::function<runtime::Task<quarl::Result<kivo::inbound::ProxyInboundConfig>>()>
      realm_server_inbound_;
  mutable quarl::Error port_error_;
  // The user and group the interface runs as, once asked: they do not change while it runs, and
  // asking starts two programs on every connect.
  std::optional<std::pair<int64_t, int64_t>> owner_;
};

}  // namespace corvane::quarl_config
