#pragma once

// The XHTTP (split HTTP) transport.

#include "i/transport_build.h"

namespace quarl::splithttp {

void RegisterTransport(i::TransportRegistry& registry);
// The listening side, in the registry of transport listeners.
void RegisterListener(i::TransportListenerRegistry& registry);

}  // namespace quarl::splithttp
