#pragma once

// The AnyTLS client of an outbound handler, from its configuration message.

#include <cstdint>
#include <memory>
#include <string>

#include "common/clock/clock.h"
#include "common/net/address.h"
#include "i/outbound_maker.h"

namespace kivo::proxy::anytls {
class AnytlsClientConfig;
}  // namespace kivo::proxy::anytls

namespace quarl::anytls {

struct OutboundSettings {
  net::Address address;
  std::shared_ptr<i::PortSelector> port_picker;
  std::string password;
  clock::Duration idle_session_check_interval{};
  clock::Duration idle_session_timeout{};
  uint32_t min_idle_session = 0;
  bool disable_reuse = false;
  std::shared_ptr<i::Dialer> dialer;
};

Result<i::OutboundProduct> BuildOutbound(const kivo::proxy::anytls::AnytlsClientConfig& config,
                                         const i::OutboundBuild& build,
                                         const i::Maker<OutboundSettings, i::Handler>& make);
// The client (client.h) of the settings.
Result<std::shared_ptr<i::Handler>> NewOutboundClient(OutboundSettings settings);
void RegisterOutbound(i::OutboundRegistry& registry,
                      i::Maker<OutboundSettings, i::Handler> make = NewOutboundClient);

}  // namespace quarl::anytls
