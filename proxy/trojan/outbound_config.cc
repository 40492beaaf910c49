#include "proxy/trojan/outbound_config.h"

#include "kivo/proxy/trojan/trojan.pb.h"

namespace quarl::trojan {

Result<i::OutboundProduct> BuildOutbound(const kivo::proxy::trojan::TrojanClientConfig& m,
                                         const i::OutboundBuild& b,
                                         const i::Maker<OutboundSettings, i::Handler>& make) {
  QUARL_ASSIGN_OR_RETURN(auto ports, b.ports());
  return i::ProductOf(make({b.address, std::move(ports), m.password(), b.dialer, m.vision()}));
}

void RegisterOutbound(i::OutboundRegistry& registry, i::Maker<OutboundSettings, i::Handler> make) {
  registry.Add<kivo::proxy::trojan::TrojanClientConfig>(
      [make = std::move(make)](const kivo::proxy::trojan::TrojanClientConfig& m,
                               const i::OutboundBuild& b) { return BuildOutbound(m, b, make); });
}

}  // namespace quarl::trojan
