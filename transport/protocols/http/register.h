#pragma once

// The HTTP/2 transport; not part of this build yet.

#include "i/transport_build.h"

namespace quarl::httptransport {

void RegisterTransport(i::TransportRegistry& registry);

}  // namespace quarl::httptransport
