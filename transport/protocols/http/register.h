#pragma once

// The HTTP/2 transport in the dialer factory.

#include "i/transport_build.h"

namespace quarl::httptransport {

void RegisterTransport(i::TransportRegistry& registry);
// The listening side, in the registry of transport listeners.
void RegisterListener(i::TransportListenerRegistry& registry);

}  // namespace quarl::httptransport
