#pragma once

// The TLS security layer in the registry of security layers.

#include "i/transport_build.h"

namespace quarl::tls {

void RegisterSecurity(i::SecurityRegistry& registry);
// The server side is registered by the own TLS 1.3 server's package (tls13::RegisterTlsListener),
// which chooses between libssl's server and its own.

}  // namespace quarl::tls
