#pragma once

// The Shadowsocks client of an outbound handler, from its configuration message.

#include <memory>
#include <string>

#include "common/net/address.h"
#include "i/outbound_maker.h"
#include "kivo/proxy/shadowsocks/shadowsocks.pb.h"

namespace quarl::shadowsocks {

struct OutboundSettings {
  net::Address address;
  std::shared_ptr<i::PortSelector> port_picker;
  std::string password;
  kivo::proxy::shadowsocks::ShadowsocksCipherType cipher_type{};
  std::shared_ptr<i::Dialer> dialer;
};

Result<i::OutboundProduct> BuildOutbound(
    const kivo::proxy::shadowsocks::ShadowsocksClientConfig& config, const i::OutboundBuild& build,
    const i::Maker<OutboundSettings, i::Handler>& make);
// The account is made from the password (as the user's secret) and the cipher, with both further
// options off.
Result<std::shared_ptr<i::Handler>> NewOutboundClient(OutboundSettings settings);
void RegisterOutbound(i::OutboundRegistry& registry,
                      i::Maker<OutboundSettings, i::Handler> make = NewOutboundClient);

}  // namespace quarl::shadowsocks
