#pragma once

// What the live statistics need of the running core and of the node table. The application
// answers it with the controller and the outbound repository (`ControllerStatsCore`); tests with
// a scripted stand-in.

#include "common/errors/errors.h"
#include "kivo/grpcservice/grpcservice.pb.h"
#include "ui/data/database/outbound_handler.h"
#include "ui/runtime/grpc_bridge/grpc_bridge.h"
#include "ui/runtime/subject.h"
#include "ui/runtime/task.h"
#include "ui/tm/quarl_status.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::controller {
class QuarlController;
}
namespace corvane::outbound_repo {
class OutboundRepo;
}

namespace corvane::home {

using StatsStream = std::unique_ptr<grpc_bridge::ServerStream<kivo::grpcservice::StatsResponse>>;

class StatsCore {
 public:
  virtual ~StatsCore() = default;
  // The controller's status now, and its changes (the latest repeated to a new listener).
  virtual tm::QuarlStatus status() const = 0;
  virtual runtime::BehaviorSubject<tm::QuarlStatus>& statusStream() = 0;
  virtual runtime::BehaviorSubject<kivo::grpcservice::HandlerBeingUsed>&
  handlerBeingUsedStream() = 0;
  virtual runtime::Task<quarl::Result<StatsStream>> outboundStatsStream(uint32_t interval) = 0;
  virtual runtime::Task<quarl::Result<std::map<std::string, std::vector<std::string>>>>
  selectedHandlers() = 0;
  virtual runtime::Task<quarl::Result<std::vector<std::string>>> outboundHandlers() = 0;
  // Never fails: a handler that cannot be named comes back as its tag.
  virtual runtime::Task<std::string> getHandlerName(std::string tag) = 0;
  virtual runtime::Task<quarl::Result<std::optional<database::OutboundHandler>>> getHandlerById(
      int64_t id) = 0;
};

class ControllerStatsCore final : public StatsCore {
 public:
  ControllerStatsCore(controller::QuarlController& controller,
                      std::function<outbound_repo::OutboundRepo&()> repo)
      : controller_(controller), repo_(std::move(repo)) {}

  tm::QuarlStatus status() const override;
  runtime::BehaviorSubject<tm::QuarlStatus>& statusStream() override;
  runtime::BehaviorSubject<kivo::grpcservice::HandlerBeingUsed>& handlerBeingUsedStream() override;
  runtime::Task<quarl::Result<StatsStream>> outboundStatsStream(uint32_t interval) override;
  runtime::Task<quarl::Result<std::map<std::string, std::vector<std::string>>>> selectedHandlers()
      override;
  runtime::Task<quarl::Result<std::vector<std::string>>> outboundHandlers() override;
  runtime::Task<std::string> getHandlerName(std::string tag) override;
  runtime::Task<quarl::Result<std::optional<database::OutboundHandler>>> getHandlerById(
      int64_t id) override;

 private:
  controller::QuarlController& controller_;
  std::function<outbound_repo::OutboundRepo&()> repo_;
};

}  // namespace corvane::home
