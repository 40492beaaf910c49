#pragma once

// The HTTP server of an inbound, from its configuration message.

#include "proxy/inbound_build.h"

namespace quarl::http {

// Adds the HTTP server's translation to `registry`. The server is made once the inbound's other
// servers are known: on a port shared with a server that demands a password, it demands the same
// users, since otherwise the port would be open to anyone who speaks HTTP.
void RegisterInbound(proxy::InboundRegistry& registry);

}  // namespace quarl::http
