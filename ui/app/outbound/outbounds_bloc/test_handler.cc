// The single-node test the home cards run. It lives with the node list so the node page and the
// home page store the same results the same way.

#include "ui/app/outbound/outbounds_bloc/outbounds_bloc.h"

#include "ui/utils/log.h"

namespace corvane::outbounds_bloc {

runtime::Task<NodeTestResult> OutboundBloc::testHandler(OutboundHandler node) {
  NodeTestResult result;
  outbound_repo::HandlerUpdate update;
  // Latency first. The test time is written in both modes, so a node tested here does not look
  // old to the periodic test.
  if (d_.prefs.pingMode() == pref_helper::PingMode::Real) {
    kivo::api::HandlerUsableRequest req;
    *req.mutable_handler() = node.toConfig();
    auto answer = co_await d_.api.handlerUsable(std::move(req));
    if (answer) {
      result.ping = answer->ping();
      result.ok = result.ping > 0 ? 1 : -1;
      update.pingTestTime = d_.now();
    } else {
      utils::Logger().E("handlerUsable error", answer.error().Message());
    }
  } else {
    quarl::Result<int64_t> latency = quarl::Err(quarl::errors::New("no address or port"));
    if (auto target = RttTargetOf(node)) {
      if (d_.core.connected()) {
        auto ms = co_await d_.core.rttTest(target->address, target->port);
        if (ms) {
          latency = static_cast<int64_t>(*ms);
        } else {
          latency = quarl::Err(ms.error());
        }
      } else {
        kivo::api::RttTestRequest req;
        req.set_addr(target->address);
        req.set_port(target->port);
        latency = co_await d_.api.rtt(std::move(req));
      }
    }
    if (latency) {
      result.ping = *latency;
      result.ok = result.ping > 0 ? 1 : -1;
      update.pingTestTime = d_.now();
    } else {
      utils::Logger().E("rtt error", latency.error().Message());
    }
  }

  // Then the speed. A reply that moved data keeps the latency just measured; only a node that
  // moved nothing loses it.
  kivo::api::SpeedTestRequest request;
  *request.add_handlers() = node.toConfig();
  request.set_size(static_cast<uint32_t>(SpeedTestBytes(d_.prefs.outboundSpeedTestBytes())));
  auto reader = co_await d_.api.speedTestStream(std::move(request));
  if (!reader) {
    utils::Logger().E("speedTest error", reader.error().Message());
  } else {
    while (true) {
      auto next = co_await (*reader)->Next();
      if (!next) {
        utils::Logger().E("speedTest error", next.error().Message());
        break;
      }
      if (!*next) break;
      const kivo::api::SpeedTestResponse& answer = **next;
      const int64_t down = answer.down();
      result.ok = down > 0 ? 1 : -1;
      if (down <= 0) result.ping = 0;
      result.speed = SpeedMbps(down);
      update.speedTestTime = d_.now();
      update.speed = result.speed;
      co_await d_.core.updateHandlerSpeed(answer.tag(), static_cast<int32_t>(down));
    }
  }

  update.ok = result.ok;
  update.ping = result.ping;
  noteResult(node.id);
  if (!update.speed) update.speed = result.speed;
  // Written before the node list re-reads the row, so it shows the new figures.
  co_await store(node.id, std::move(update));
  Add(HandlerUpdatedEvent{node.id});
  co_return result;
}

}  // namespace corvane::outbounds_bloc
