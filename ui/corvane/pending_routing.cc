/*
 * Answers each routing question with an empty or default-constructed value inside a successful
 * Result. The arguments are not read and nothing is awaited, so a caller goes straight on with a
 * configuration that has no routing of its own.
 */
#include "ui/corvane/pending_routing.h"

namespace corvane {

using quarl::Result;
using runtime::Task;

Task<Result<kivo::dns::DnsConfig>> PendingRoutingAssembly::getDnsConfig() {
  co_return kivo::dns::DnsConfig();
}

Task<Result<quarl_config::RouterGeo>> PendingRoutingAssembly::getRouterGeoConfig(
    const kivo::dns::DnsConfig&) {
  co_return quarl_config::RouterGeo{};
}

Task<Result<kivo::router::SelectorsConfig>> PendingRoutingAssembly::getSelectorsConfig(
    const kivo::router::RouterConfig&) {
  co_return kivo::router::SelectorsConfig();
}

Task<Result<controller::NodeSets>> PendingRoutingAssembly::getNodeSet() {
  co_return controller::NodeSets{};
}

Task<Result<std::vector<std::string>>> PendingRoutingAssembly::currentModeSelectors() {
  co_return std::vector<std::string>{};
}

Task<Result<std::optional<kivo::outbound::HandlerConfig>>> PendingRoutingAssembly::handlerById(
    int64_t) {
  // The empty optional is a success that says no handler has this id, not an error.
  co_return std::optional<kivo::outbound::HandlerConfig>();
}

}  // namespace corvane
