#pragma once

// The SOCKS server of an inbound, from its configuration message.

#include "proxy/inbound_build.h"

namespace quarl::socks {

// Adds the SOCKS server's translation to `registry`.
void RegisterInbound(proxy::InboundRegistry& registry);

}  // namespace quarl::socks
