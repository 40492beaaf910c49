#pragma once

// The HTTP upgrade transport; not part of this build yet.

#include "i/transport_build.h"

namespace quarl::httpupgrade {

void RegisterTransport(i::TransportRegistry& registry);

}  // namespace quarl::httpupgrade
