#pragma once

// The REALITY security layer in the registry of security layers.

#include "i/transport_build.h"

namespace quarl::reality {

void RegisterSecurity(i::SecurityRegistry& registry);

}  // namespace quarl::reality
