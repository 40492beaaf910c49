#include "app/router/selector/handler_probes.h"

#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/rand/rand.h"

namespace quarl::selector {
namespace {

// The logger of one test and the context that carries it to the tester and its probes.
struct Probe {
  log::Logger logger;
  Context ctx;
};

Probe Begin(const Context& ctx, const OutHandler& item, std::string_view start) {
  auto logger = log::FromContext(ctx).With("sid", rand::Uint32()).With("handler", item.Name());
  logger.Debug(start);
  return {logger, log::WithLogger(ctx, logger)};
}

// The outbound, or null after logging why there is none.
i::OutboundPtr Outbound(const Probe& p, OutHandler& item) {
  auto h = item.GetHandler();
  if (!h) {
    p.logger.Error("failed to get handler", log::Err(h.error()));
    return nullptr;
  }
  if (!*h) p.logger.Error("handler is nil", log::F("item", item.Name()));
  return *h;
}

}  // namespace

boost::asio::awaitable<void> TestHandlerPing(Context ctx, TesterPtr tester, OutHandlerPtr item) {
  auto p = Begin(ctx, *item, "test ping start");
  auto h = Outbound(p, *item);
  if (!h) co_return;
  int64_t ping = co_await tester->TestPing(p.ctx, h);
  item->SetPing(ping);
  item->SetOk(ping);
  p.logger.Debug("test ping result", log::F("ping", ping));
}

boost::asio::awaitable<void> TestHandler6(Context ctx, TesterPtr tester, OutHandlerPtr item) {
  auto p = Begin(ctx, *item, "test 6 start");
  auto h = Outbound(p, *item);
  if (!h) co_return;
  bool yes = co_await tester->TestIPv6(p.ctx, h);
  if (yes) {
    item->SetSupport6(1);
    item->SetOk(1);
  } else {
    item->SetSupport6(-1);
  }
  p.logger.Debug("ipv6 test done", log::F("yes", yes));
}

boost::asio::awaitable<void> TestHandlerUsable(Context ctx, TesterPtr tester, OutHandlerPtr item) {
  auto p = Begin(ctx, *item, "usable test start");
  auto h = Outbound(p, *item);
  if (!h) co_return;
  bool usable = co_await tester->TestUsable(p.ctx, h, false);
  if (usable) {
    item->SetOk(1);
    // A failed ping or speed from before would otherwise stick; 0 lets the next load measure again.
    if (item->GetPing() < 0) item->SetPing(0);
    if (item->GetSpeed() < 0) item->SetSpeed(0);
  } else {
    item->SetOk(-1);
  }
  p.logger.Debug("usable test result", log::F("usable", usable));
}

boost::asio::awaitable<void> TestHandlerSpeed(Context ctx, TesterPtr tester, OutHandlerPtr item,
                                              uint32_t size) {
  auto p = Begin(ctx, *item, "speed test start");
  auto h = Outbound(p, *item);
  if (!h) co_return;
  int64_t speed = co_await tester->TestSpeed(p.ctx, h, size, false);
  if (speed > 0) {
    item->SetSpeed(speed);
    item->SetOk(speed);
  } else {
    item->SetOk(-1);
  }
  p.logger.Debug("speed test result", log::F("speed", speed));
}

}  // namespace quarl::selector
