#pragma once

// The gRPC transport; not part of this build yet.

#include "i/transport_build.h"

namespace quarl::grpctransport {

void RegisterTransport(i::TransportRegistry& registry);

}  // namespace quarl::grpctransport
