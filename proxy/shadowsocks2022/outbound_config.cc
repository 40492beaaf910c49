/*
 * Turns the client's configuration message into an outbound product: the registered callback
 * unpacks the message and build context into OutboundSettings and hands them to the maker.
 */
#include "proxy/shadowsocks2022/outbound_config.h"

#include "kivo/proxy/shadowsocks2022/shadowsocks2022.pb.h"

namespace quarl::shadowsocks2022 {

using kivo::proxy::shadowsocks2022::Shadowsocks2022ClientConfig;

Result<i::OutboundProduct> BuildOutbound(const Shadowsocks2022ClientConfig& m,
                                         const i::OutboundBuild& b,
                                         const i::Maker<OutboundSettings, i::Handler>& make) {
  QUARL_ASSIGN_OR_RETURN(auto ports, b.ports());
  // The braces fill OutboundSettings by position, so their order must follow the struct's fields.
  return i::ProductOf(make({b.address, std::move(ports), m.key(), m.method(), b.dialer}));
}

void RegisterOutbound(i::OutboundRegistry& registry, i::Maker<OutboundSettings, i::Handler> make) {
  registry.Add<Shadowsocks2022ClientConfig>(
      [make = std::move(make)](const Shadowsocks2022ClientConfig& m, const i::OutboundBuild& b) {
        return BuildOutbound(m, b, make);
      });
}

}  // namespace quarl::shadowsocks2022
