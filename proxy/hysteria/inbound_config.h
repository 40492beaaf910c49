#pragma once

// The Hysteria 2 server of an inbound, from its configuration message. This build has no
// Hysteria 2 server: the settings are read and the inbound is refused once all of its settings
// have been read.

#include "proxy/inbound_build.h"

namespace quarl::hysteria {

// Adds the Hysteria 2 server's translation to `registry`.
void RegisterInbound(proxy::InboundRegistry& registry);

}  // namespace quarl::hysteria
