#pragma once

// The gRPC tunnel transport in the registry of transports.

#include "i/transport_build.h"

namespace quarl::grpctransport {

void RegisterTransport(i::TransportRegistry& registry);

}  // namespace quarl::grpctransport
