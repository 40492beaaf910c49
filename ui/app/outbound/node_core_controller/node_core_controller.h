/*
 * Lets the node list talk to the running core through the NodeCore interface by passing its calls
 * on to a QuarlController. Arguments taken by value are moved along, and the controller's tasks
 * and connections go back to the caller unchanged. The adapter has no state besides its reference
 * to the controller.
 */
#pragma once

// The node list's view of the running core, answered by the controller.

#include "ui/app/controller/quarl_controller.h"
#include "ui/app/outbound/outbounds_bloc/node_core.h"

namespace corvane::node_core_controller {

class ControllerNodeCore final : public outbounds_bloc::NodeCore {
 public:
  // The controller is not owned and must outlive this object.
  explicit ControllerNodeCore(controller::QuarlController& c) : c_(c) {}

  sigc::connection listenHandlerBeingUsed(
      sigc::slot<void(const kivo::grpcservice::HandlerBeingUsed&)> on_report) override {
    return c_.handlerBeingUsedStream().Listen(std::move(on_report));
  }
  // Any status other than `connected` counts as not connected.
  bool connected() const override { return c_.status() == controller::QuarlStatus::connected; }
  runtime::Task<quarl::Result<uint32_t>> rttTest(std::string address, uint32_t port) override {
    return c_.rttTest(std::move(address), port);
  }
  runtime::Task<quarl::Error> handlerAdded() override { return c_.handlerAdded(); }
  runtime::Task<quarl::Error> handlersRemoved() override { return c_.handlersRemoved(); }
  runtime::Task<quarl::Error> handlerSelectedChange() override {
    return c_.handlerSelectedChange();
  }
  runtime::Task<void> updateHandlerSpeed(std::string tag, int32_t speed) override {
    return c_.updateHandlerSpeed(std::move(tag), speed);
  }
  runtime::Task<quarl::Error> selectorBalancingStrategyChange(
      std::string tag, kivo::router::SelectorConfig::BalanceStrategy strategy) override {
    return c_.selectorBalancingStrategyChange(std::move(tag), strategy);
  }

 private:
  controller::QuarlController& c_;
};

}  // namespace corvane::node_core_controller
