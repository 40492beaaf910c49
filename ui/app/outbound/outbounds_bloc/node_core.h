#pragma once

// What the node list asks of a running core: the report of the node in use, latency measured by
// the control service, and the notices that the node table or a selector changed. The window
// hands the node list an adapter over `QuarlController`; tests hand it a recording fake.

#include "common/errors/errors.h"
#include "kivo/grpcservice/grpcservice.pb.h"
#include "kivo/router/selector.pb.h"
#include "ui/runtime/task.h"

#include <sigc++/connection.h>
#include <sigc++/slot.h>

#include <cstdint>
#include <string>

namespace corvane::outbounds_bloc {

class NodeCore {
 public:
  virtual ~NodeCore() = default;

  virtual sigc::connection listenHandlerBeingUsed(
      sigc::slot<void(const kivo::grpcservice::HandlerBeingUsed&)> on_report) = 0;
  virtual bool connected() const = 0;
  virtual runtime::Task<quarl::Result<uint32_t>> rttTest(std::string address, uint32_t port) = 0;
  virtual runtime::Task<quarl::Error> handlerAdded() = 0;
  virtual runtime::Task<quarl::Error> handlersRemoved() = 0;
  virtual runtime::Task<quarl::Error> handlerSelectedChange() = 0;
  virtual runtime::Task<void> updateHandlerSpeed(std::string tag, int32_t speed) = 0;
  virtual runtime::Task<quarl::Error> selectorBalancingStrategyChange(
      std::string tag, kivo::router::SelectorConfig::BalanceStrategy strategy) = 0;
};

}  // namespace corvane::outbounds_bloc
