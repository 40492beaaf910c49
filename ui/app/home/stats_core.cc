/*
 * Passes the requests of the live statistics on unchanged: status, streams and handler lists come
 * from the controller, names and rows of handlers from the outbound repository.
 */
#include "ui/app/home/stats_core.h"

#include "ui/app/controller/quarl_controller.h"
#include "ui/app/outbound/outbound_repo/outbound_repo.h"

namespace corvane::home {

tm::QuarlStatus ControllerStatsCore::status() const { return controller_.status(); }

// This is the controller's own subject and not a copy, so the controller has to outlive its use.
runtime::BehaviorSubject<tm::QuarlStatus>& ControllerStatsCore::statusStream() {
  return controller_.statusStream();
}

runtime::BehaviorSubject<kivo::grpcservice::HandlerBeingUsed>&
ControllerStatsCore::handlerBeingUsedStream() {
  return controller_.handlerBeingUsedStream();
}

runtime::Task<quarl::Result<StatsStream>> ControllerStatsCore::outboundStatsStream(
    uint32_t interval) {
  return controller_.outboundStatsStream(interval);
}

runtime::Task<quarl::Result<std::map<std::string, std::vector<std::string>>>>
ControllerStatsCore::selectedHandlers() {
  return controller_.selectedHandlers();
}

runtime::Task<quarl::Result<std::vector<std::string>>> ControllerStatsCore::outboundHandlers() {
  return controller_.outboundHandlers();
}

runtime::Task<std::string> ControllerStatsCore::getHandlerName(std::string tag) {
  // The repository is fetched through the function at the time of the call, so this object can be
  // built before the repository exists.
  return repo_().getHandlerName(std::move(tag));
}

runtime::Task<quarl::Result<std::optional<database::OutboundHandler>>>
ControllerStatsCore::getHandlerById(int64_t id) {
  return repo_().getHandlerById(id);
}

}  // namespace corvane::home
