/*
 * Turns a client configuration message into an outbound handler: BuildOutbound gathers the
 * settings and passes them to a maker, which is NewOutboundClient unless the registrant supplies
 * another.
 */
#include "proxy/socks/outbound_config.h"

#include "kivo/outbound/outbound.pb.h"
#include "kivo/proxy/socks/socks.pb.h"
#include "proxy/socks/client.h"

namespace quarl::socks {

Result<i::OutboundProduct> BuildOutbound(const kivo::proxy::socks::SocksClientConfig& m,
                                         const i::OutboundBuild& b,
                                         const i::Maker<OutboundSettings, i::Handler>& make) {
  QUARL_ASSIGN_OR_RETURN(auto ports, b.ports());
  (void)ports;  // the port is fixed; a bad range still refuses the handler
  const auto& h = *b.handler;
  // The range list wins over the single port: with ranges starting at 1000 and 3000 the server
  // port is 1000, and h.port() counts only when the list is empty.
  uint32_t port = h.ports().empty() ? h.port() : h.ports(0).from();
  return i::ProductOf(
      make({net::TCPDestination(b.address, static_cast<uint16_t>(port)), m.name(), m.password(),
            b.policy, m.delay_auth_write(), b.ip_resolver, b.dialer}));
}

Result<std::shared_ptr<i::Handler>> NewOutboundClient(OutboundSettings s) {
  // The process policy outlives every handler: held without owning it.
  std::shared_ptr<const i::TimeoutSetting> policy(std::shared_ptr<void>(), s.policy);
  return std::make_shared<Client>(
      ClientSettings{std::move(s.server_dest), std::move(s.user), std::move(s.secret),
                     std::move(policy), s.delay_auth_write, std::move(s.dns), std::move(s.dialer)});
}

void RegisterOutbound(i::OutboundRegistry& registry, i::Maker<OutboundSettings, i::Handler> make) {
  // The lambda owns the maker, since registry entries run after this function's parameter is gone.
  registry.Add<kivo::proxy::socks::SocksClientConfig>(
      [make = std::move(make)](const kivo::proxy::socks::SocksClientConfig& m,
                               const i::OutboundBuild& b) { return BuildOutbound(m, b, make); });
}

}  // namespace quarl::socks
