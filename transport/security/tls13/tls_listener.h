#pragma once

// The server side of TLS in the registry of security listeners. It lives beside the own TLS 1.3
// server because it chooses between the two servers: libssl for plain TLS, the own server for a
// listener with ECH keys, which libssl cannot serve.

#include "i/transport_build.h"

namespace quarl::tls13 {

void RegisterTlsListener(i::SecurityListenerRegistry& registry);

}  // namespace quarl::tls13
