#include "proxy/anytls/outbound_config.h"

#include "kivo/proxy/anytls/anytls.pb.h"

namespace quarl::anytls {

Result<i::OutboundProduct> BuildOutbound(const kivo::proxy::anytls::AnytlsClientConfig& m,
                                         const i::OutboundBuild& b,
                                         const i::Maker<OutboundSettings, i::Handler>& make) {
  QUARL_ASSIGN_OR_RETURN(auto ports, b.ports());
  return i::ProductOf(make({b.address, std::move(ports), m.password(),
                            std::chrono::seconds(m.idle_session_check_interval()),
                            std::chrono::seconds(m.idle_session_timeout()), m.min_idle_session(),
                            false, b.dialer}));
}

void RegisterOutbound(i::OutboundRegistry& registry, i::Maker<OutboundSettings, i::Handler> make) {
  registry.Add<kivo::proxy::anytls::AnytlsClientConfig>(
      [make = std::move(make)](const kivo::proxy::anytls::AnytlsClientConfig& m,
                               const i::OutboundBuild& b) { return BuildOutbound(m, b, make); });
}

}  // namespace quarl::anytls
