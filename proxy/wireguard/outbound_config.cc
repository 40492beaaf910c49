/*
 * Turns a WireGuard configuration message into an outbound handler in two stages. BuildOutbound
 * gathers the message, tag, resolvers, strategy and dialer into OutboundSettings and passes them
 * to a maker; MakeHandler, the default maker, moves them into HandlerSettings for wireguard::New.
 * RegisterOutbound ties this to the message type, and a caller can supply another maker there.
 */
#include "proxy/wireguard/outbound_config.h"

#include "kivo/outbound/outbound.pb.h"
#include "proxy/wireguard/wireguard.h"
#include "transport/host_resolver.h"

namespace quarl::wireguard {
namespace {

std::shared_ptr<i::IPResolver> OrHostResolver(const std::shared_ptr<i::IPResolver>& r) {
  return r ? r : transport::DefaultHostResolver();
}

}  // namespace

Result<std::shared_ptr<i::Outbound>> MakeHandler(OutboundSettings s) {
  HandlerSettings h;
  h.Name = std::move(s.name);
  // wireguard::New normalises its own copy of the configuration.
  h.Conf = std::make_shared<kivo::proxy::wireguard::DeviceConfig>(*s.conf);
  h.DnsForRequestAddress = std::move(s.dns_for_request_address);
  h.DnsForEndpoint = std::move(s.dns_for_endpoint);
  h.Strategy = s.strategy;
  h.Dialer = std::move(s.dialer);
  auto made = New(std::move(h));
  if (!made) return Err(made.error());
  return std::shared_ptr<i::Outbound>(std::move(*made));
}

Result<i::OutboundProduct> BuildOutbound(const kivo::proxy::wireguard::DeviceConfig& m,
                                         const i::OutboundBuild& b,
                                         const i::Maker<OutboundSettings, i::Outbound>& make) {
  // The message is copied into shared ownership, so the settings do not depend on the lifetime of
  // m. The strategy is cast by number, so both enums must number their values alike.
  return i::ProductOf(
      make({b.handler->tag(), std::make_shared<kivo::proxy::wireguard::DeviceConfig>(m),
            OrHostResolver(b.ip_resolver_for_request_address), OrHostResolver(b.ip_resolver),
            static_cast<domain::DomainStrategy>(b.handler->domain_strategy()), b.dialer}));
}

void RegisterOutbound(i::OutboundRegistry& registry, i::Maker<OutboundSettings, i::Outbound> make) {
  registry.Add<kivo::proxy::wireguard::DeviceConfig>(
      [make = std::move(make)](const kivo::proxy::wireguard::DeviceConfig& m,
                               const i::OutboundBuild& b) { return BuildOutbound(m, b, make); });
}

}  // namespace quarl::wireguard
