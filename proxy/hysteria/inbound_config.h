#pragma once

// The Hysteria 2 server settings of an inbound: they make no server of a port; the inbound
// builder runs a Hysteria 2 inbound (inbound.h) over them.

#include "proxy/inbound_build.h"

namespace quarl::hysteria {

// Adds the Hysteria 2 server's translation to `registry`.
void RegisterInbound(proxy::InboundRegistry& registry);

}  // namespace quarl::hysteria
