#pragma once

// The background node-test service's view of the node list: it reads all nodes and hands the
// ones with old results to the node list's status and speed tests.

#include "ui/app/outbound/outbound_repo/outbound_repo.h"
#include "ui/app/outbound/outbounds_bloc/outbounds_bloc.h"
#include "ui/ui_common/node_test_service.h"

namespace corvane::outbounds_bloc {

class BlocNodeTests final : public ui_common::NodeTestPort {
 public:
  BlocNodeTests(OutboundBloc& bloc, outbound_repo::OutboundRepo& repo) : bloc_(bloc), repo_(repo) {}

  runtime::Task<quarl::Result<std::vector<database::OutboundHandler>>> getHandlers() override;
  void statusTest(std::vector<database::OutboundHandler> nodes) override {
    bloc_.Add(StatusTestEvent{std::move(nodes)});
  }
  void speedTest(std::vector<database::OutboundHandler> nodes) override {
    bloc_.Add(SpeedTestEvent{std::move(nodes)});
  }

 private:
  OutboundBloc& bloc_;
  outbound_repo::OutboundRepo& repo_;
};

}  // namespace corvane::outbounds_bloc
