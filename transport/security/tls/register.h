#pragma once

// The TLS security layer in the registry of security layers.

#include "i/transport_build.h"

namespace quarl::tls {

void RegisterSecurity(i::SecurityRegistry& registry);

}  // namespace quarl::tls
