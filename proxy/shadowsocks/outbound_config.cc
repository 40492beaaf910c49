/*
 * Turns a client configuration message into a running handler: the callback kept in the registry
 * hands the message to BuildOutbound, which gathers the settings and passes them to a maker, by
 * default NewOutboundClient. Because the maker is a parameter, the translation of the message can
 * be used with another factory.
 */
#include "proxy/shadowsocks/outbound_config.h"

#include "i/user.h"
#include "proxy/shadowsocks/client.h"
#include "proxy/shadowsocks/config.h"

namespace quarl::shadowsocks {

Result<i::OutboundProduct> BuildOutbound(const kivo::proxy::shadowsocks::ShadowsocksClientConfig& m,
                                         const i::OutboundBuild& b,
                                         const i::Maker<OutboundSettings, i::Handler>& make) {
  // A failure to get the ports returns here, before the maker runs.
  QUARL_ASSIGN_OR_RETURN(auto ports, b.ports());
  return i::ProductOf(make({b.address, std::move(ports), m.password(), m.cipher_type(), b.dialer}));
}

Result<std::shared_ptr<i::Handler>> NewOutboundClient(OutboundSettings s) {
  auto account = NewMemoryAccount(std::make_shared<i::ClientUser>(std::move(s.password)),
                                  static_cast<int32_t>(s.cipher_type), false, false);
  // Without an account no Client is constructed, and the account's error reaches the caller.
  if (!account) return Err(account.error());
  return std::make_shared<Client>(ClientSettings{std::move(s.address), std::move(s.port_picker),
                                                 std::move(*account), std::move(s.dialer)});
}

void RegisterOutbound(i::OutboundRegistry& registry, i::Maker<OutboundSettings, i::Handler> make) {
  registry.Add<kivo::proxy::shadowsocks::ShadowsocksClientConfig>(
      [make = std::move(make)](const kivo::proxy::shadowsocks::ShadowsocksClientConfig& m,
                               const i::OutboundBuild& b) { return BuildOutbound(m, b, make); });
}

}  // namespace quarl::shadowsocks
