#include "proxy/freedom/outbound_config.h"

#include "kivo/outbound/outbound.pb.h"
#include "kivo/proxy/freedom/freedom.pb.h"
#include "proxy/freedom/freedom.h"
#include "transport/host_resolver.h"

namespace quarl::freedom {

Result<i::OutboundProduct> BuildOutbound(const kivo::proxy::freedom::FreedomConfig&,
                                         const i::OutboundBuild& b,
                                         const i::Maker<OutboundSettings, i::Outbound>& make) {
  QUARL_ASSIGN_OR_RETURN(auto pl, b.packet_listener(true));
  auto dns = b.dialer_resolver;
  if (!dns) dns = b.ip_resolver;
  if (!dns) dns = transport::DefaultHostResolver();
  return i::ProductOf(make({b.handler->tag(), b.dialer, std::move(pl), std::move(dns)}));
}

Result<std::shared_ptr<i::Outbound>> NewOutbound(OutboundSettings s) {
  return std::make_shared<FreedomHandler>(std::move(s.tag), std::move(s.dialer),
                                          std::move(s.packet_listener), std::move(s.dns));
}

void RegisterOutbound(i::OutboundRegistry& registry, i::Maker<OutboundSettings, i::Outbound> make) {
  registry.Add<kivo::proxy::freedom::FreedomConfig>(
      [make = std::move(make)](const kivo::proxy::freedom::FreedomConfig& m,
                               const i::OutboundBuild& b) { return BuildOutbound(m, b, make); });
}

google::protobuf::Any DefaultProtocol() {
  google::protobuf::Any any;
  any.PackFrom(kivo::proxy::freedom::FreedomConfig());
  return any;
}

}  // namespace quarl::freedom
