#pragma once

// The mKCP transport; not part of this build yet.

#include "i/transport_build.h"

namespace quarl::kcp {

void RegisterTransport(i::TransportRegistry& registry);

}  // namespace quarl::kcp
