#include "proxy/vless/outbound_config.h"

#include "common/uuid/uuid.h"
#include "kivo/proxy/vless/vless.pb.h"
#include "proxy/vless/handler.h"

namespace quarl::vless {

Result<i::OutboundProduct> BuildOutbound(const kivo::proxy::vless::VlessClientConfig& m,
                                         const i::OutboundBuild& b,
                                         const i::Maker<OutboundSettings, i::Handler>& make) {
  QUARL_ASSIGN_OR_RETURN(auto ports, b.ports());
  QUARL_ASSIGN_OR_RETURN(auto id, uuid::ParseString(m.id()));
  return i::ProductOf(make({b.address, std::move(ports), protocol::NewID(id), m.flow(),
                            m.encryption(), b.policy, b.dialer}));
}

Result<std::shared_ptr<i::Handler>> NewOutboundClient(OutboundSettings s) {
  auto account = std::make_shared<const MemoryAccount>(std::move(s.id), std::move(s.flow),
                                                       std::move(s.encryption));
  return std::make_shared<Handler>(ClientSettings{std::move(s.address), std::move(s.server_picker),
                                                  std::move(account), s.timeout_setting,
                                                  std::move(s.dialer)});
}

void RegisterOutbound(i::OutboundRegistry& registry, i::Maker<OutboundSettings, i::Handler> make) {
  registry.Add<kivo::proxy::vless::VlessClientConfig>(
      [make = std::move(make)](const kivo::proxy::vless::VlessClientConfig& m,
                               const i::OutboundBuild& b) { return BuildOutbound(m, b, make); });
}

}  // namespace quarl::vless
