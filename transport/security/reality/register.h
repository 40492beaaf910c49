#pragma once

// The REALITY security layer; not part of this build yet. A configured one fails the build of
// the handler rather than letting it dial in the clear.

#include "i/transport_build.h"

namespace quarl::reality {

void RegisterSecurity(i::SecurityRegistry& registry);

}  // namespace quarl::reality
