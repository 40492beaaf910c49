#pragma once

// The WireGuard outbound of a handler, from its configuration message.

#include <memory>
#include <string>

#include "i/outbound_maker.h"
#include "kivo/proxy/wireguard/wireguard.pb.h"
#include "transport/domain/domain.h"

namespace quarl::wireguard {

struct OutboundSettings {
  std::string name;
  std::shared_ptr<const kivo::proxy::wireguard::DeviceConfig> conf;
  std::shared_ptr<i::IPResolver> dns_for_request_address;
  std::shared_ptr<i::IPResolver> dns_for_endpoint;
  domain::DomainStrategy strategy{};
  std::shared_ptr<i::Dialer> dialer;
};

// Builds the WireGuard handler (wireguard::New) from the settings.
Result<std::shared_ptr<i::Outbound>> MakeHandler(OutboundSettings settings);

// Without resolvers of the core, both resolve through the host's.
Result<i::OutboundProduct> BuildOutbound(const kivo::proxy::wireguard::DeviceConfig& config,
                                         const i::OutboundBuild& build,
                                         const i::Maker<OutboundSettings, i::Outbound>& make);
void RegisterOutbound(i::OutboundRegistry& registry,
                      i::Maker<OutboundSettings, i::Outbound> make = MakeHandler);

}  // namespace quarl::wireguard
