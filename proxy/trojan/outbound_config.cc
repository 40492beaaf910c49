#include "proxy/trojan/outbound_config.h"

#include "i/user.h"
#include "kivo/proxy/trojan/trojan.pb.h"
#include "proxy/trojan/client.h"
#include "proxy/trojan/protocol.h"
#include "proxy/trojan/vision_security.h"

namespace quarl::trojan {

Result<i::OutboundProduct> BuildOutbound(const kivo::proxy::trojan::TrojanClientConfig& m,
                                         const i::OutboundBuild& b,
                                         const i::Maker<OutboundSettings, i::Handler>& make) {
  QUARL_ASSIGN_OR_RETURN(auto ports, b.ports());
  return i::ProductOf(make({b.address, std::move(ports), m.password(), b.dialer, m.vision()}));
}

Result<std::shared_ptr<i::Handler>> NewOutboundClient(OutboundSettings s) {
  auto account = NewMemoryAccount(std::make_shared<i::ClientUser>(std::move(s.password)));
  return std::make_shared<Client>(ClientSettings{std::move(s.address), std::move(s.port_picker),
                                                 std::move(account), std::move(s.dialer), s.vision,
                                                 VisionSecurityLayers()});
}

void RegisterOutbound(i::OutboundRegistry& registry, i::Maker<OutboundSettings, i::Handler> make) {
  registry.Add<kivo::proxy::trojan::TrojanClientConfig>(
      [make = std::move(make)](const kivo::proxy::trojan::TrojanClientConfig& m,
                               const i::OutboundBuild& b) { return BuildOutbound(m, b, make); });
}

}  // namespace quarl::trojan
