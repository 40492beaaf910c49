#pragma once

// The Trojan client of an outbound handler, from its configuration message.

#include <memory>
#include <string>

#include "common/net/address.h"
#include "i/outbound_maker.h"

namespace kivo::proxy::trojan {
class TrojanClientConfig;
}  // namespace kivo::proxy::trojan

namespace quarl::trojan {

// The account is made from the password as the user's secret.
struct OutboundSettings {
  net::Address address;
  std::shared_ptr<i::PortSelector> port_picker;
  std::string password;
  std::shared_ptr<i::Dialer> dialer;
  bool vision = false;
};

Result<i::OutboundProduct> BuildOutbound(const kivo::proxy::trojan::TrojanClientConfig& config,
                                         const i::OutboundBuild& build,
                                         const i::Maker<OutboundSettings, i::Handler>& make);
// The client, its account made from the password.
Result<std::shared_ptr<i::Handler>> NewOutboundClient(OutboundSettings settings);
void RegisterOutbound(i::OutboundRegistry& registry,
                      i::Maker<OutboundSettings, i::Handler> make = NewOutboundClient);

}  // namespace quarl::trojan
