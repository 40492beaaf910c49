#pragma once

// The SOCKS client of an outbound handler, from its configuration message.

#include <memory>
#include <string>

#include "common/net/address.h"
#include "i/outbound_maker.h"

namespace kivo::proxy::socks {
class SocksClientConfig;
}  // namespace kivo::proxy::socks

namespace quarl::i {
class IPResolver;
class TimeoutSetting;
}  // namespace quarl::i

namespace quarl::socks {

struct OutboundSettings {
  net::Destination server_dest;
  std::string user;
  std::string secret;
  const i::TimeoutSetting* policy = nullptr;
  bool delay_auth_write = false;
  std::shared_ptr<i::IPResolver> dns;  // may be null
  std::shared_ptr<i::Dialer> dialer;
};

// The server is the handler's address on its port, or on the first range's start.
Result<i::OutboundProduct> BuildOutbound(const kivo::proxy::socks::SocksClientConfig& config,
                                         const i::OutboundBuild& build,
                                         const i::Maker<OutboundSettings, i::Handler>& make);
Result<std::shared_ptr<i::Handler>> NewOutboundClient(OutboundSettings settings);
void RegisterOutbound(i::OutboundRegistry& registry,
                      i::Maker<OutboundSettings, i::Handler> make = NewOutboundClient);

}  // namespace quarl::socks
