#pragma once

// The split HTTP transport; not part of this build yet.

#include "i/transport_build.h"

namespace quarl::splithttp {

void RegisterTransport(i::TransportRegistry& registry);

}  // namespace quarl::splithttp
