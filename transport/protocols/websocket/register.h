#pragma once

// The WebSocket transport in the registry of transports. A config without a host is completed
// first: it speaks to the server name of its security layer.

#include "i/transport_build.h"

namespace quarl::websocket {

void RegisterTransport(i::TransportRegistry& registry);
// The listening side, in the registry of transport listeners.
void RegisterListener(i::TransportListenerRegistry& registry);

}  // namespace quarl::websocket
