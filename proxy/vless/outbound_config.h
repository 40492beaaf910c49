#pragma once

// The VLESS client of an outbound handler, from its configuration message.

#include <memory>
#include <string>

#include "common/net/address.h"
#include "common/protocol/id.h"
#include "i/outbound_maker.h"

namespace kivo::proxy::vless {
class VlessClientConfig;
}  // namespace kivo::proxy::vless

namespace quarl::vless {

struct OutboundSettings {
  net::Address address;
  std::shared_ptr<i::PortSelector> server_picker;
  protocol::ID id;
  std::string flow;
  std::string encryption;
  const i::TimeoutSetting* timeout_setting = nullptr;
  std::shared_ptr<i::Dialer> dialer;
};

// An id that is not a UUID: "invalid UUID: <id>".
Result<i::OutboundProduct> BuildOutbound(const kivo::proxy::vless::VlessClientConfig& config,
                                         const i::OutboundBuild& build,
                                         const i::Maker<OutboundSettings, i::Handler>& make);
// The client (vless::Handler) of the settings.
Result<std::shared_ptr<i::Handler>> NewOutboundClient(OutboundSettings settings);
void RegisterOutbound(i::OutboundRegistry& registry,
                      i::Maker<OutboundSettings, i::Handler> make = NewOutboundClient);

}  // namespace quarl::vless
