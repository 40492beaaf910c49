#pragma once

// mKCP in the registry of transports.

#include "i/transport_build.h"

namespace quarl::kcp {

void RegisterTransport(i::TransportRegistry& registry);
// The listening side, in the registry of transport listeners.
void RegisterListener(i::TransportListenerRegistry& registry);

}  // namespace quarl::kcp
