#pragma once

// The gRPC tunnel transport in the registry of transports.

#include "i/transport_build.h"

namespace quarl::grpctransport {

void RegisterTransport(i::TransportRegistry& registry);
// The listening side, in the registry of transport listeners.
void RegisterListener(i::TransportListenerRegistry& registry);

}  // namespace quarl::grpctransport
