#pragma once

// The HTTP proxy client of an outbound handler, from its configuration message.

#include <memory>
#include <string>

#include "common/net/address.h"
#include "i/outbound_maker.h"

namespace kivo::proxy::http {
class HttpClientConfig;
}  // namespace kivo::proxy::http

namespace quarl::http {

struct OutboundSettings {
  net::Address address;
  std::shared_ptr<i::PortSelector> port_picker;
  std::string username;
  std::string password;
  bool h1_skip_wait_for_reply = false;
  std::shared_ptr<i::Dialer> dialer;
};

Result<i::OutboundProduct> BuildOutbound(const kivo::proxy::http::HttpClientConfig& config,
                                         const i::OutboundBuild& build,
                                         const i::Maker<OutboundSettings, i::Handler>& make);
// No account when both the name and the password are empty.
Result<std::shared_ptr<i::Handler>> NewOutboundClient(OutboundSettings settings);
void RegisterOutbound(i::OutboundRegistry& registry,
                      i::Maker<OutboundSettings, i::Handler> make = NewOutboundClient);

}  // namespace quarl::http
