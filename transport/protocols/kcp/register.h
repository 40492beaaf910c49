#pragma once

// mKCP in the registry of transports.

#include "i/transport_build.h"

namespace quarl::kcp {

void RegisterTransport(i::TransportRegistry& registry);

}  // namespace quarl::kcp
