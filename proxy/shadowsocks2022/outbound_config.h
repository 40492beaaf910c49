#pragma once

// The Shadowsocks 2022 client of an outbound handler, from its configuration message.

#include <memory>
#include <string>

#include "common/net/address.h"
#include "i/outbound_maker.h"

namespace kivo::proxy::shadowsocks2022 {
class Shadowsocks2022ClientConfig;
}  // namespace kivo::proxy::shadowsocks2022

namespace quarl::shadowsocks2022 {

struct OutboundSettings {
  net::Address address;
  std::shared_ptr<i::PortSelector> port_picker;
  std::string key;
  std::string method;
  std::shared_ptr<i::Dialer> dialer;
};

Result<i::OutboundProduct> BuildOutbound(
    const kivo::proxy::shadowsocks2022::Shadowsocks2022ClientConfig& config,
    const i::OutboundBuild& build, const i::Maker<OutboundSettings, i::Handler>& make);
// The client (client.h) of the settings.
Result<std::shared_ptr<i::Handler>> NewOutboundClient(OutboundSettings settings);
void RegisterOutbound(i::OutboundRegistry& registry,
                      i::Maker<OutboundSettings, i::Handler> make = NewOutboundClient);

}  // namespace quarl::shadowsocks2022
