#pragma once

// The XHTTP (split HTTP) transport.

#include "i/transport_build.h"

namespace quarl::splithttp {

void RegisterTransport(i::TransportRegistry& registry);

}  // namespace quarl::splithttp
