#pragma once

// The routing side of the configuration until the routing assembly over the database takes its
// place: no DNS servers, no router rules (the core then sends everything through its first
// handler, "direct"), no selectors and no node sets.

#include "ui/quarl_config/quarl_config_helper.h"

namespace corvane {

class PendingRoutingAssembly final : public quarl_config::RoutingAssembly {
 public:
  runtime::Task<quarl::Result<kivo::dns::DnsConfig>> getDnsConfig() override;
  runtime::Task<quarl::Result<quarl_config::RouterGeo>> getRouterGeoConfig(
      const kivo::dns::DnsConfig& dns) override;
  runtime::Task<quarl::Result<kivo::router::SelectorsConfig>> getSelectorsConfig(
      const kivo::router::RouterConfig& router) override;
  runtime::Task<quarl::Result<controller::NodeSets>> getNodeSet() override;
  runtime::Task<quarl::Result<std::vector<std::string>>> currentModeSelectors() override;
  runtime::Task<quarl::Result<std::optional<kivo::outbound::HandlerConfig>>> handlerById(
      int64_t id) override;
};

}  // namespace corvane
