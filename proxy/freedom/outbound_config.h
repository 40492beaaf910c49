#pragma once

// The direct outbound of a handler whose protocol message is the freedom one.

#include <memory>
#include <string>

#include <google/protobuf/any.pb.h>

#include "i/outbound_maker.h"

namespace kivo::proxy::freedom {
class FreedomConfig;
}  // namespace kivo::proxy::freedom

namespace quarl::freedom {

struct OutboundSettings {
  std::string tag;
  std::shared_ptr<i::Dialer> dialer;
  std::shared_ptr<i::PacketListener> packet_listener;
  std::shared_ptr<i::IPResolver> dns;
};

// UDP packets to a domain resolve as the streams of the same handler do (the dialers' resolver,
// else the core's, else the host's), so that a name a TCP flow reaches is reached over UDP too.
Result<i::OutboundProduct> BuildOutbound(const kivo::proxy::freedom::FreedomConfig& config,
                                         const i::OutboundBuild& build,
                                         const i::Maker<OutboundSettings, i::Outbound>& make);
Result<std::shared_ptr<i::Outbound>> NewOutbound(OutboundSettings settings);
void RegisterOutbound(i::OutboundRegistry& registry,
                      i::Maker<OutboundSettings, i::Outbound> make = NewOutbound);

// The protocol message of a direct handler with every option at its default.
google::protobuf::Any DefaultProtocol();

}  // namespace quarl::freedom
