#include "app/dispatcher/hooks/debug_hook.h"

#include <utility>

#include "common/appid/appid.h"
#include "common/log/log_context.h"
#include "common/task/task.h"

namespace quarl::hooks {

std::string_view NetworkName(net::Network n) {
  switch (n) {
    case net::Network::TCP:
      return "TCP";
    case net::Network::UDP:
      return "UDP";
    case net::Network::UNIX:
      return "UNIX";
    case net::Network::ICMP:
      return "ICMP";
    case net::Network::Unknown:
      break;
  }
  return "Unknown";
}

DebugHook::DebugHook() : DebugHook(&appid::GetAppId) {}

DebugHook::DebugHook(AppIdLookup lookup) : lookup_(std::move(lookup)) {}

boost::asio::awaitable<dispatcher::HookResult> DebugHook::BeforeHandlerSelection(
    Context ctx, session::Info& info, i::SessionStream rw) {
  const std::string& tag = info.GetInboundTag();
  if (info.app_id.empty() && log::GetLevel() == log::Level::kDebug &&
      tag.find("dns") == std::string::npos && tag.find("DNS") == std::string::npos) {
    auto lookup = [fn = lookup_, ctx, src = info.source, dst = info.target] {
      return fn(ctx, src, dst);
    };
    Result<std::string> r = co_await task::RunBlocking(lookup);
    if (!r || r->empty()) {
      log::FromContext(ctx).Debug("failed to get appId", log::Err(r ? Error() : r.error()));
    }
    info.app_id = r ? std::move(*r) : std::string();
  }
  co_return dispatcher::HookResult{std::move(ctx), std::move(rw), Error()};
}

boost::asio::awaitable<dispatcher::HookResult> DebugHook::AfterHandlerSelection(
    Context ctx, session::Info& info, i::SessionStream rw, const i::OutboundPtr& handler) {
  static const std::string kNoTag;
  const std::string& out_tag = handler ? handler->Tag() : kNoTag;
  const log::Logger logger = log::FromContext(ctx);
  if (std::holds_alternative<i::StreamPtr>(rw)) {
    logger.Debug("flow info", log::F("dst", info.target), log::F("out_tag", out_tag),
                 log::F("net", NetworkName(info.GetNetwork())), log::F("in_tag", info.inbound_tag),
                 log::F("src", info.source), log::F("sniffed_domain", info.sniffed_domain),
                 log::F("app", info.app_id), log::F("protocol", info.protocol));
  } else {
    logger.Debug("packetconn info", log::F("udp src", info.source),
                 log::F("inbound", info.inbound_tag), log::F("sniff", info.sniffed_domain),
                 log::F("dst", info.target), log::F("outbound", out_tag),
                 log::F("app", info.app_id), log::F("protocol", info.protocol));
  }
  co_return dispatcher::HookResult{std::move(ctx), std::move(rw), Error()};
}

void DebugHook::FlowSessionEnd(const Context& ctx, session::Info& info, const Error&) {
  log::FromContext(ctx).Debug(
      "flow session end", log::F("up", info.session_up_counter.load(std::memory_order_relaxed)),
      log::F("down", info.session_down_counter.load(std::memory_order_relaxed)));
}

void DebugHook::PacketConnSessionEnd(const Context& ctx, session::Info& info, const Error&) {
  log::FromContext(ctx).Debug(
      "packet conn session end",
      log::F("up", info.session_up_counter.load(std::memory_order_relaxed)),
      log::F("down", info.session_down_counter.load(std::memory_order_relaxed)));
}

}  // namespace quarl::hooks
