#pragma once

// The REALITY security layer in the registry of security layers.

#include "i/transport_build.h"

namespace quarl::reality {

void RegisterSecurity(i::SecurityRegistry& registry);
// The server side, in the registry of security listeners.
void RegisterListener(i::SecurityListenerRegistry& registry);

}  // namespace quarl::reality
