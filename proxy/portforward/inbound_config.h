#pragma once

// The port-forward server of an inbound, from its configuration message.

#include "proxy/inbound_build.h"

namespace quarl::portforward {

// Adds the port-forward server's translation to `registry`.
void RegisterInbound(proxy::InboundRegistry& registry);

}  // namespace quarl::portforward
